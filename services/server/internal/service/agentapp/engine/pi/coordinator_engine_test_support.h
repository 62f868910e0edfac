// The coordinator pi engine's test fixture: a bundle laid out around the real pi of the
// build tree, pi's model configuration pointed at a loopback chat-completions server, and the
// router the agent module builds from the pi backend, optionally over a diagnostics store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/prompt_plan.h"
#include "packages/agent/testing/recording_control.h"
#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine.h"
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/agentapp/engine/run_diagnostics.h"

namespace pluvo::service::agentapp::engine::pi::coordinatortest {

namespace fs = std::filesystem;
using agent::agenttest::RecordingControl;
using agentpi::agentpitest::ChatServer;

// Takes each event and drops it with a success result, so a run under test cannot fail because of
// its sink.
class NullSink : public pluvo::agent::EventSink {
 public:
  Error Publish(const Context&, pluvo::agent::Event) override { return Error(); }
};

// Writes pi's model configuration for the loopback server into the pi home, as the model
// connection service does; a given key travels in a credential variable of pi's environment.
class LoopModels : public PiRuntimeConfigPreparer {
 public:
  // With a key given, models.json holds this variable's name and config.env holds the key itself,
  // so the key is never written to the file.
  static constexpr const char* kKeyVariable = "QUORVEL_PI_MODEL_KEY_LOOP";
  // An empty key is not an error: models.json then carries the literal "k" and no credential
  // variable is set.
  LoopModels(std::string home, std::string base_url, std::string key = "")
      : home_(std::move(home)), base_url_(std::move(base_url)), key_(std::move(key)) {}
  // Ignores the arguments it is given and rewrites both files on every call. Each ofstream is a
  // temporary that closes at the end of its statement, so the files are complete before the
  // configuration is returned.
  Result<RuntimeConfig> PrepareRuntimeConfig(const Context&, std::string_view,
                                             std::string_view) override {
    fs::create_directories(home_);
    // nlohmann makes an object of a brace list whose items are all pairs starting with a string,
    // and an array of other lists. So "models" is an array of one object and "input" an array of
    // two strings; a brace level more or less changes the shape.
    nlohmann::json models = {{"providers",
                              {{"loop",
                                {{"baseUrl", base_url_},
                                 {"api", "openai-completions"},
                                 {"apiKey", key_.empty() ? "k" : kKeyVariable},
                                 {"models", {{{"id", "m1"}, {"input", {"text", "image"}}}}}}}}}};
    std::ofstream(home_ + "/models.json") << models.dump();
    // The short base delay and the zero provider retries keep a test with a failing server from
    // waiting long.
    std::ofstream(home_ + "/settings.json")
        << R"({"retry":{"baseDelayMs":1,"provider":{"maxRetries":0}}})";
    RuntimeConfig config;
    config.pi_home = home_;
    // Points pi at the directory just written, so it reads these files and not those of the user
    // running the tests.
    config.env = {{"PI_CODING_AGENT_DIR", home_}};
    if (!key_.empty()) config.env[kKeyVariable] = key_;
    modelplugins::pluginapi::AgentConnection loop;
    // The id must equal the provider key written to models.json and the part before the slash in
    // Plan's "loop/m1".
    loop.id = "loop";
    loop.enabled = true;
    loop.runtime_route = "official";
    loop.models = {{.id = "m1"}};
    config.connections = {{"loop", loop}};
    return config;
  }

 private:
  std::string home_, base_url_, key_;
};

// The id is also used as the name, and it is read twice, so it is copied and not moved.
inline pluvo::agent::Capability Cap(std::string id) {
  return {.id = pluvo::agent::CapabilityID(id), .kind = "tool", .name = id};
}

class CoordinatorPiEngineTest : public ::testing::Test {
 protected:
  // The bundle must be in place before Resolver looks for the executable and extension in it. The
  // work directory is made here because Plan names it as the run's working directory.
  void SetUp() override {
    LayOutPiBundle(dir_.Join("tools"));
    fs::create_directories(work_);
  }

  // Fails when the laid-out bundle lacks the executable or the extension. The server's URL is read
  // once, here, so the server must already have its address.
  Result<ProcessConfigResolver> Resolver(const ChatServer& server,
                                         std::chrono::milliseconds model_idle_timeout = {},
                                         std::string model_key = "") {
    PLUVO_ASSIGN_OR_RETURN(std::string exe, ResolvePiExecutable(dir_.Join("tools")));
    PLUVO_ASSIGN_OR_RETURN(std::string ext, ResolvePiExtension(dir_.Join("tools"), false));
    ProcessConfigOptions options;
    options.executable = exe;
    options.extension_path = ext;
    options.bridge_url = DefaultBridgeURL("0.0.0.0", 0);
    options.models =
        std::make_shared<LoopModels>(dir_.Join("home"), server.BaseURL(), std::move(model_key));
    options.model_idle_timeout = model_idle_timeout;
    // The closure takes a copy of the path and not the fixture. The fixed PATH and HOME keep the
    // developer's own environment out of the base environment.
    std::string home = dir_.path();
    options.base_environment = [home] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home};
    };
    return NewProcessConfig(std::move(options));
  }

  // The session, run and project ids are the same as in Request, so that a plan and a request made
  // by these helpers describe one run. The blanks around the route are deliberate input: the
  // connection's own route is "official" without them.
  CoordinatorRunPlan Plan() {
    CoordinatorRunPlan plan;
    plan.request.session_id = "s1";
    plan.request.run_id = "r1";
    plan.request.project_id = "p1";
    plan.request.working_dir = work_;
    plan.request.workspace_dir = dir_.path();
    plan.request.project_dir = dir_.Join("project");
    plan.request.model.value = "loop/m1";
    plan.request.runtime_route = " official ";
    plan.capabilities.capabilities = {Cap("studio.read"), Cap("studio.write")};
    return plan;
  }

  // Takes its capabilities from the caller, so a test can ask for other ones than the two Plan
  // grants. The control is the fixture's own object, which the test can inspect after the run.
  pluvo::agent::RunRequest Request(std::vector<pluvo::agent::Capability> caps) {
    pluvo::agent::RunRequest request;
    request.project_id = pluvo::agent::ProjectID("p1");
    request.session_id = pluvo::agent::SessionID("s1");
    request.run_id = pluvo::agent::RunID("r1");
    Result<pluvo::agent::PromptPlan> plan =
        pluvo::agent::PromptComposer{}.Compose({{.id = pluvo::agent::PromptSegmentID("turn"),
                                                 .role = "user",
                                                 .source = "user",
                                                 .precedence = "turn",
                                                 .content = "Say hello"}});
    EXPECT_TRUE(plan.ok());
    request.prompt = *plan;
    request.capabilities = std::move(caps);
    request.control = control_;
    return request;
  }

  // The router the agent module builds from the pi backend.
  Result<std::shared_ptr<pluvo::agent::Engine>> Router(
      ProcessConfigResolver resolve,
      std::function<void(CoordinatorPiEngineConfig&)> tweak = nullptr,
      std::shared_ptr<RunDiagnosticsStore> debug = nullptr) {
    Backend backend;
    backend.id = "pi";
    // The factory holds copies of the resolver and the tweak, so it does not depend on Router's
    // arguments staying alive.
    backend.new_engine =
        [resolve,
         tweak](const EngineDependencies& deps) -> Result<std::shared_ptr<pluvo::agent::Engine>> {
      CoordinatorPiEngineConfig config{.debug_info = deps.debug_info,
                                       .debug = deps.debug,
                                       .run_plans = deps.run_plans,
                                       .process_config = resolve};
      // Runs after the dependencies and the resolver are filled in, so a tweak can replace any of
      // them before the engine takes the configuration.
      if (tweak) tweak(config);
      PLUVO_ASSIGN_OR_RETURN(auto engine, NewCoordinatorPiEngine(std::move(config)));
      return std::shared_ptr<pluvo::agent::Engine>(engine);
    };
    return backend.CreateEngine({.debug = std::move(debug), .run_plans = plans_});
  }

  testsupport::TempDir dir_{"pi-coordinator"};
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // declaration.
  std::string work_ = dir_.Join("work");
  // Shared with the engine that Router makes, so a test registers its plans here.
  std::shared_ptr<CoordinatorRunPlanRegistry> plans_ =
      std::make_shared<CoordinatorRunPlanRegistry>();
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
  NullSink sink_;
};

}  // namespace pluvo::service::agentapp::engine::pi::coordinatortest
