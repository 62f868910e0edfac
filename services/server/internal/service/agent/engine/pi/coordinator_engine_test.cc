/*
 * Drives the pi engine from a registered run plan, through the router and a pi process, to a
 * scripted chat server, and checks the result, the checkpoints, the requests and the capture
 * files. The fixture lays out pi's files in a temporary directory, builds a process configuration
 * that points at the server, and shares one plan registry with the engine. A plan must be
 * registered before the router runs, with the same ids and the same capabilities as the request.
 * The tests at the end call the plan check, the environment merge and the checkpoint wrapper
 * directly, with no process.
 */
#include "services/server/internal/service/agent/engine/pi/coordinator_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "packages/agent/prompt_plan.h"
#include "packages/agent/testing/recording_control.h"
#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/service/agent/engine/backend.h"
#include "services/server/internal/service/agent/engine/pi/bundle.h"
#include "services/server/internal/service/agent/engine/pi/session_preparer.h"
#include "services/server/internal/service/agent/engine/pi/test_support.h"
#include "services/server/internal/service/agentdebug/store.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agent::engine::pi {
namespace {

namespace fs = std::filesystem;
using agentpi::agentpitest::ChatServer;
using ::pluvo::agent::agenttest::RecordingControl;
using ::testing::HasSubstr;
using ::testing::Not;

// Drops every event and reports no error. The tests judge a run by its result, its checkpoints and
// what the server received, so events need not be kept.
class NullSink : public pluvo::agent::EventSink {
 public:
  Error Publish(const Context&, pluvo::agent::Event) override { return Error(); }
};

// Writes pi's model configuration for the loopback server into the pi home, as the model
// connection service does; a given key travels in a credential variable of pi's environment.
class LoopModels : public PiRuntimeConfigPreparer {
 public:
  static constexpr const char* kKeyVariable = "QUORVEL_PI_MODEL_KEY_LOOP";
  LoopModels(std::string home, std::string base_url, std::string key = "")
      : home_(std::move(home)), base_url_(std::move(base_url)), key_(std::move(key)) {}
  Result<RuntimeConfig> PrepareRuntimeConfig(const Context&, std::string_view,
                                             std::string_view) override {
    fs::create_directories(home_);
    // With a key set, the file holds the name of the variable and not the key; the key itself goes
    // into config.env below. Without one the entry is just "k".
    nlohmann::json models = {{"providers",
                              {{"loop",
                                {{"baseUrl", base_url_},
                                 {"api", "openai-completions"},
                                 {"apiKey", key_.empty() ? "k" : kKeyVariable},
                                 {"models", {{{"id", "m1"}, {"input", {"text", "image"}}}}}}}}}};
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the configuration is returned and pi can read it.
    std::ofstream(home_ + "/models.json") << models.dump();
    // Keeps the wait between retries short and turns the provider's own retries off, so that a
    // failing request ends a test quickly.
    std::ofstream(home_ + "/settings.json")
        << R"({"retry":{"baseDelayMs":1,"provider":{"maxRetries":0}}})";
    RuntimeConfig config;
    config.pi_home = home_;
    config.env = {{"PI_CODING_AGENT_DIR", home_}};
    if (!key_.empty()) config.env[kKeyVariable] = key_;
    // The id, route and model must agree with Plan(), whose model "loop/m1" and route "official"
    // refer to this connection.
    modelplugins::pluginapi::AgentConnection loop;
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

// The diagnostics store with less room for the capture writer than a run needs.
class NarrowCapture : public RunDiagnosticsStore {
 public:
  NarrowCapture(std::shared_ptr<agentdebug::Store> store, int64_t max_run_bytes)
      : store_(std::move(store)), max_run_bytes_(max_run_bytes) {}
  // Lets the real store open the capture and then lowers the limit in the capture.json it wrote.
  // This has to happen before the capture is returned, since the run goes on with the directory as
  // it finds it. The rest of the file is kept.
  Result<StartupCapture> StartStartup(std::string_view project, std::string_view session,
                                      std::string_view run, const DiagnosticsInfo& info) override {
    PLUVO_ASSIGN_OR_RETURN(StartupCapture capture,
                           store_->StartStartup(project, session, run, info));
    const std::string path = capture.capture_dir + "/capture.json";
    nlohmann::json contract = nlohmann::json::parse(std::ifstream(path), nullptr, false);
    contract["maxRunBytes"] = max_run_bytes_;
    std::ofstream(path, std::ios::trunc) << contract.dump();
    return capture;
  }
  Error AttachPrompt(std::string_view project, std::string_view session, std::string_view run,
                     const std::vector<pluvo::agent::PromptSegment>& segments,
                     std::string_view digest, int64_t total_bytes, const DiagnosticsInfo& info,
                     const std::vector<std::string>& secrets) override {
    return store_->AttachPrompt(project, session, run, segments, digest, total_bytes, info,
                                secrets);
  }

 private:
  std::shared_ptr<agentdebug::Store> store_;
  int64_t max_run_bytes_;
};

// Every regular file below a run's capture directory, by its path relative to it.
std::map<std::string, std::string> CaptureFiles(const std::string& run_dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(run_dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // Paths relative to the run let a test ask for "bodies/request-1.json" whatever root the store
    // was given. The contents are kept whole, so every file can be searched for the key.
    out[fs::relative(e.path(), run_dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

pluvo::agent::Capability Cap(std::string id) {
  return {.id = pluvo::agent::CapabilityID(id), .kind = "tool", .name = id};
}

class CoordinatorPiEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutPiBundle(dir_.Join("tools"));
    fs::create_directories(work_);
  }

  // Finds the executable and the extension in the tools directory that SetUp laid out, so it
  // cannot be called before SetUp. An empty key means that no credential variable is set.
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
    std::string home = dir_.path();
    // A small fixed environment keeps the variables of the machine running the test out of pi and
    // puts its home in the temporary directory. The path is captured by value because the callback
    // is used after this function has returned.
    options.base_environment = [home] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home};
    };
    return NewProcessConfig(std::move(options));
  }

  // The ids and the capabilities, including their order, repeat what Request() is normally given.
  // The engine compares the two before it starts pi, so a change here needs the same change there.
  CoordinatorRunPlan Plan() {
    CoordinatorRunPlan plan;
    plan.request.session_id = "s1";
    plan.request.run_id = "r1";
    plan.request.project_id = "p1";
    plan.request.working_dir = work_;
    plan.request.workspace_dir = dir_.path();
    plan.request.project_dir = dir_.Join("project");
    plan.request.model.value = "loop/m1";
    // Padded on purpose: the result and the checkpoints must show the trimmed "official".
    plan.request.runtime_route = " official ";
    plan.capabilities.capabilities = {Cap("studio.read"), Cap("studio.write")};
    return plan;
  }

  // The capabilities come from the caller, so that a test can send a set or an order that differs
  // from the plan's. The prompt is a single user segment.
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
    // Collects the checkpoints the engine writes, for the test to read after the run.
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
    backend.new_engine =
        [resolve,
         tweak](const EngineDependencies& deps) -> Result<std::shared_ptr<pluvo::agent::Engine>> {
      CoordinatorPiEngineConfig config{.debug_info = deps.debug_info,
                                       .debug = deps.debug,
                                       .run_plans = deps.run_plans,
                                       .process_config = resolve};
      // Runs once the usual fields are filled in and before the engine is built, so a test can
      // replace any of them.
      if (tweak) tweak(config);
      PLUVO_ASSIGN_OR_RETURN(auto engine, NewCoordinatorPiEngine(std::move(config)));
      return std::shared_ptr<pluvo::agent::Engine>(engine);
    };
    // The registry is the fixture's own, so plans that a test registers later are seen by this
    // engine. The store may be null, which gives a run without a capture.
    return backend.CreateEngine({.debug = std::move(debug), .run_plans = plans_});
  }

  // Must stay ahead of work_: members are initialised in the order they are declared, and work_ is
  // built from this directory.
  testsupport::TempDir dir_{"pi-coordinator"};
  std::string work_ = dir_.Join("work");
  std::shared_ptr<CoordinatorRunPlanRegistry> plans_ =
      std::make_shared<CoordinatorRunPlanRegistry>();
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
  NullSink sink_;
};

TEST_F(CoordinatorPiEngineTest, ARunThroughTheRouterReachesRealPiAndSucceeds) {
  ChatServer server({ChatServer::Text("Hello from pi")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  std::vector<std::string> connections;
  bool connection_released = false;
  PI_ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<pluvo::agent::Engine> router,
      Router(resolve, [&](CoordinatorPiEngineConfig& config) {
        // Hands out a callback that gives the connection back. Recording the id on the way in and
        // the release on the way out shows both halves of the engine's use of it.
        config.acquire_connection = [&](const std::string& id) -> Result<std::function<void()>> {
          connections.push_back(id);
          return std::function<void()>([&] { connection_released = true; });
        };
      }));
  CoordinatorRunPlan plan = Plan();
  bool released = false;
  plan.release_files = [&released] { released = true; };
  plan.request.resources = {{.id = "doc-1", .kind = "document", .name = "Brief"}};
  ASSERT_TRUE(plans_->Register(plan).ok());

  // A TIFF attachment, which the model cannot read, goes to pi as a JPEG preview.
  const std::string tiff = dir_.Join("scan.tiff");
  const std::string bytes = TinyTIFF();
  std::ofstream(tiff, std::ios::binary) << bytes;
  pluvo::agent::RunRequest request = Request({Cap("studio.read"), Cap("studio.write")});
  request.attachments = {{.id = "att-1",
                          .name = "scan.tiff",
                          .mime_type = "image/tiff",
                          .size_bytes = static_cast<int64_t>(bytes.size()),
                          .kind = "image",
                          .storage_key = tiff}};
  PI_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result,
                          router->Run(Context::Background(), std::move(request), sink_));
  ASSERT_TRUE(result.final_message.has_value());
  EXPECT_EQ(result.final_message->content, "Hello from pi");
  ASSERT_TRUE(result.binding.has_value());
  EXPECT_EQ(result.binding->engine_id, "pi");
  EXPECT_EQ(result.binding->runtime_route, "official");
  // The plan's files and the connection must both have been given up by the time Run returns;
  // otherwise they would stay held after the run is over.
  EXPECT_TRUE(released);
  // One entry means that the connection was taken once. Its id is the part of "loop/m1" before the
  // slash.
  EXPECT_EQ(connections, std::vector<std::string>{"loop"});
  EXPECT_TRUE(connection_released);

  // The recorded checkpoints are guarded by this mutex, so it is held while they are read.
  std::lock_guard lock(control_->mu);
  ASSERT_FALSE(control_->checkpoints.empty());
  for (const auto& checkpoint : control_->checkpoints) {
    EXPECT_EQ(checkpoint.binding.runtime_route, "official");
    nlohmann::json meta = nlohmann::json::parse(checkpoint.metadata.text());
    // The resource set on the plan must be in every checkpoint. The history entry is absent
    // because this plan has no prepared history.
    EXPECT_EQ(meta["productResources"][0]["id"], "doc-1");
    EXPECT_FALSE(meta.contains("historyBootstrap"));
  }
  // pi ran with the run's temporary directory inside the project's session directory.
  EXPECT_TRUE(fs::is_directory(PiEngineTemporaryDir(plan.request)));
  // The single text reply ends the run, so one request is all the server sees, and the picture in
  // it is the JPEG, not the TIFF.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_THAT(server.Requests()[0].dump(), HasSubstr("data:image/jpeg;base64,"));
  // The run gave the preview's lease back: a cache cleanup may take the directory.
  const std::string previews = PiEngineTemporaryDir(plan.request) + "/agent-visual-inputs";
  EXPECT_TRUE(fs::is_directory(previews));
  EXPECT_TRUE(platform::filecache::TryCleanup(previews).ok());
}

// The limit of one second comes back in the error as "1 second", which shows that the configured
// value was the one applied. The server has then seen one request, so the silent one was not sent
// again.
TEST_F(CoordinatorPiEngineTest, ASilentModelFailsTheRunAfterTheConfiguredIdleLimit) {
  ChatServer server({ChatServer::Silent()});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server, std::chrono::seconds(1)));
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router, Router(resolve));
  ASSERT_TRUE(plans_->Register(Plan()).ok());
  Result<pluvo::agent::RunResult> result =
      router->Run(Context::Background(), Request({Cap("studio.read"), Cap("studio.write")}), sink_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "模型请求失败，请检查所选连接 / Model request failed; check the selected connection: "
            "the model sent nothing for 1 second");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CoordinatorPiEngineTest, ACapturedRunEndsCompleteWithoutItsKeyInTheClear) {
  // The model's key is in pi's environment, and the file the model has read holds it too,
  // so the second request to the model carries it.
  const std::string key = "sk-loop-7f3a9c2e5b1d4068aa";
  const std::string notes = work_ + "/notes.txt";
  std::ofstream(notes) << "The deploy key is " << key << "\n";
  struct Case {
    std::string name;
    bool detailed;
  } cases[] = {{"a timing capture", false}, {"a detailed capture", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first reply makes pi read the notes file and the second ends the run. This is why two
    // requests and one tool call are expected below.
    ChatServer server(
        {ChatServer::ToolCall("call-1", "read", {{"path", notes}}), ChatServer::Text("done")});
    PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server, {}, key));
    // Each case has its own directory, session and run, so the second cannot pick up files of the
    // first.
    const std::string root = dir_.Join(c.detailed ? "debug-detailed" : "debug-timing");
    // The detailed case is allowed here and then switched on through Update; the timing case does
    // neither.
    auto store = agentdebug::Store::New(root, {.detailed_capture_allowed = c.detailed});
    if (c.detailed) {
      agentdebug::Settings settings;
      ASSERT_TRUE(store->Update(true, 1, &settings).ok());
    }
    PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router,
                            Router(resolve, nullptr, store));
    const std::string session = c.detailed ? "s-detailed" : "s-timing";
    const std::string run = c.detailed ? "r-detailed" : "r-timing";
    CoordinatorRunPlan plan = Plan();
    plan.request.session_id = session;
    plan.request.run_id = run;
    // Removes the previous case's plan, so the registry holds only the one registered next.
    plans_->Clear();
    ASSERT_TRUE(plans_->Register(plan).ok());
    pluvo::agent::RunRequest request = Request({Cap("studio.read"), Cap("studio.write")});
    request.session_id = pluvo::agent::SessionID(session);
    request.run_id = pluvo::agent::RunID(run);
    PI_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result,
                            router->Run(Context::Background(), std::move(request), sink_));
    ASSERT_TRUE(result.final_message.has_value());
    EXPECT_EQ(result.final_message->content, "done");
    ASSERT_EQ(server.Requests().size(), 2u);
    // Without this the search for the key below would prove nothing: the key must really have been
    // sent for its absence from the files to mean that it was taken out.
    ASSERT_THAT(server.Requests()[1].dump(), HasSubstr(key));

    const agentdebug::Scope scope{"p1", session, run};
    PI_ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json trace, store->Trace(scope, false));
    // A complete state with no reason is the opposite of what the limited capture in the next test
    // reports.
    EXPECT_EQ(trace["manifest"]["state"], "complete");
    EXPECT_FALSE(trace["manifest"].contains("reason"));
    const nlohmann::ordered_json& summary = trace["summary"];
    EXPECT_EQ(summary["finished"], true);
    EXPECT_EQ(summary["partial"], false);
    ASSERT_EQ(summary["requests"].size(), 2u);
    // The ids count from 1, so index 0 is request-1 and index 1 is request-2.
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(summary["requests"][i]["id"], "request-" + std::to_string(i + 1));
      EXPECT_EQ(summary["requests"][i]["state"], "complete");
      EXPECT_EQ(summary["requests"][i]["status"], 200);
    }
    ASSERT_EQ(summary["tools"].size(), 1u);
    EXPECT_EQ(summary["tools"][0]["name"], "read");
    EXPECT_EQ(summary["tools"][0]["state"], "complete");
    PI_ASSERT_OK_AND_ASSIGN(agentdebug::EventsPage steps, store->Events(scope, 0, 200));
    ASSERT_FALSE(steps.lines.empty());
    // The first and the last line frame the log: it opens with a request to the model and is
    // closed by the end of the run, so nothing was cut off at the tail.
    EXPECT_EQ(nlohmann::json::parse(steps.lines.front())["type"], "provider_request");
    EXPECT_EQ(nlohmann::json::parse(steps.lines.back())["type"], "run_end");

    // The request bodies are kept in detailed mode only, and the key nowhere.
    const std::map<std::string, std::string> files = CaptureFiles(root + "/runs/" + scope.Key());
    EXPECT_EQ(files.count("bodies/request-1.json"), c.detailed ? 1u : 0u);
    EXPECT_EQ(files.count("bodies/request-2.json"), c.detailed ? 1u : 0u);
    // The text around the key is still there, so just the key was replaced, not the whole line or
    // body.
    if (c.detailed) {
      EXPECT_THAT(files.at("bodies/request-2.json"), HasSubstr("The deploy key is [redacted]"));
    }
    // Every file is searched, not only the bodies, since the key could also end up in the trace or
    // the summary. The word "Bearer" would show that an authorization header had been written,
    // even one whose key was masked.
    for (const auto& [name, bytes] : files) {
      EXPECT_THAT(bytes, Not(HasSubstr(key))) << name;
      EXPECT_THAT(bytes, Not(HasSubstr("Bearer"))) << name;
    }
  }
}

// A capture that runs out of room must not disturb the run: the run still succeeds, and only the
// capture is marked as partial, with the limit as the reason.
TEST_F(CoordinatorPiEngineTest, TheCaptureWriterStaysWithinItsRoom) {
  ChatServer server({ChatServer::Text("Hello")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  const std::string root = dir_.Join("debug");
  auto store = agentdebug::Store::New(root);
  agentdebug::Settings settings;
  ASSERT_TRUE(store->Update(true, 1, &settings).ok());
  constexpr int64_t kRoom = 6000;  // less than one request body of pi
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router,
                          Router(resolve, nullptr, std::make_shared<NarrowCapture>(store, kRoom)));
  ASSERT_TRUE(plans_->Register(Plan()).ok());
  Result<pluvo::agent::RunResult> result =
      router->Run(Context::Background(), Request({Cap("studio.read"), Cap("studio.write")}), sink_);
  ASSERT_TRUE(result.ok()) << result.error().Message();

  const agentdebug::Scope scope{"p1", "s1", "r1"};
  PI_ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json trace, store->Trace(scope, false));
  EXPECT_EQ(trace["manifest"]["state"], "partial");
  EXPECT_EQ(trace["manifest"]["reason"], "capture_limit");
  EXPECT_EQ(trace["summary"]["finished"], true);
  // The request is still counted in the summary although its body did not fit and has no file.
  EXPECT_EQ(trace["summary"]["requests"].size(), 1u);
  const std::map<std::string, std::string> files = CaptureFiles(root + "/runs/" + scope.Key());
  EXPECT_EQ(files.count("bodies/request-1.json"), 0u);
  // The summary has to be written even after the limit was reached, and it counts towards the room
  // like the rest.
  ASSERT_EQ(files.count("summary.json"), 1u);
  int64_t written = 0;  // by the writer; the store's own files are outside its room
  for (const auto& [name, bytes] : files) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // For example, bodies/request-1.json would be counted, while bodies/product.json belongs to
    // the store and is left out.
    if (name == "summary.json" || name == "trace.jsonl" ||
        (name.rfind("bodies/", 0) == 0 && name != "bodies/product.json")) {
      written += static_cast<int64_t>(bytes.size());
    }
  }
  EXPECT_LE(written, kRoom);
}

// Each case spoils one thing, in the plan, the engine's configuration or the request's
// capabilities, and a null hook leaves that part as it is. The exact message shows which step
// stopped the run.
TEST_F(CoordinatorPiEngineTest, RunsThatMayNotStartFailBeforePiStarts) {
  ChatServer server({ChatServer::Text("unused")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  // The same order as in Plan(). The first case passes the same two the other way round and is
  // refused, so the comparison goes by position and not by membership.
  const std::vector<pluvo::agent::Capability> ordered = {Cap("studio.read"), Cap("studio.write")};
  struct Case {
    std::string name;
    std::function<void(CoordinatorRunPlan&)> plan;
    std::function<void(CoordinatorPiEngineConfig&)> engine;
    std::vector<pluvo::agent::Capability> capabilities;
    std::string error;
  } cases[] = {
      {"capabilities in another order",
       nullptr,
       nullptr,
       {Cap("studio.write"), Cap("studio.read")},
       "validating Coordinator Pi Run plan: capability set mismatch"},
      {"an account run without authorization",
       [](CoordinatorRunPlan& p) { p.request.owner_account_id = "acct"; }, nullptr, ordered,
       "run authorization unavailable"},
      {"a refused account run",
       [](CoordinatorRunPlan& p) {
         p.request.owner_account_id = "acct";
         // Looks for the owner in the context it is given. If the engine did not put the account
         // there, the message would be "no account" instead of the one expected.
         p.authorize = [](const Context& ctx) {
           return domain::AccountID(ctx) == "acct" ? Error("account suspended")
                                                   : Error("no account");
         };
       },
       nullptr, ordered, "account suspended"},
      {"a failing process configuration", nullptr,
       [](CoordinatorPiEngineConfig& c) {
         c.process_config = [](const Context&,
                               const contracts::AgentRunRequest&) -> Result<PiEngineProcessConfig> {
           return Error("bundled Pi runtime is unavailable");
         };
       },
       ordered, "resolving Pi process config: bundled Pi runtime is unavailable"},
      {"an empty executable", nullptr,
       [resolve](CoordinatorPiEngineConfig& c) {
         // Calls the working resolver and blanks one field of its answer, so nothing else is wrong
         // with the configuration. Two spaces in place of an empty string show that blanks count
         // as empty.
         c.process_config =
             [resolve](const Context& ctx,
                       const contracts::AgentRunRequest& r) -> Result<PiEngineProcessConfig> {
           PLUVO_ASSIGN_OR_RETURN(PiEngineProcessConfig config, resolve(ctx, r));
           config.executable = "  ";
           return config;
         };
       },
       ordered, "resolving Pi process config: executable is empty"},
      {"a bad capability variable",
       [](CoordinatorRunPlan& p) {
         // The hyphen makes the name invalid; the merge test below refuses such names with the
         // same message.
         p.capabilities.environment = {{"BAD-NAME", "x"}};
       },
       nullptr, ordered, "resolving Pi process environment: invalid environment variable name"},
  };
  for (const Case& c : cases) {
    PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router,
                            Router(resolve, c.engine));
    CoordinatorRunPlan plan = Plan();
    if (c.plan) c.plan(plan);
    // Every case registers under the same ids, s1 and r1, so the plan of the case before is
    // removed first.
    plans_->Clear();
    ASSERT_TRUE(plans_->Register(plan).ok()) << c.name;
    Result<pluvo::agent::RunResult> result =
        router->Run(Context::Background(), Request(c.capabilities), sink_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().Message(), c.error) << c.name;
  }
  // All the cases share the one server, so a single check at the end shows that none of them
  // reached the model.
  EXPECT_TRUE(server.Requests().empty());
  // Each of these two calls leaves out one dependency, which is refused when the engine is created
  // and not at its first run.
  EXPECT_EQ(NewCoordinatorPiEngine({.process_config = resolve}).error().Message(),
            "creating Coordinator Pi engine: Run plan registry is nil");
  EXPECT_EQ(NewCoordinatorPiEngine({.run_plans = plans_}).error().Message(),
            "creating Coordinator Pi engine: process config provider is nil");
}

// Covers both sides of a prepared history: preparing an unchanged session again gives the same
// file, and the engine compares that file with its digest before it starts pi.
TEST_F(CoordinatorPiEngineTest, APreparedHistoryIsSharedAndAnEditedOneFailsTheRun) {
  // A weave session with two turns moves to pi.
  pluvo::agent::Session session;
  session.id = pluvo::agent::SessionID("s1");
  session.project_id = pluvo::agent::ProjectID("p1");
  session.status = "active";
  session.revision = 4;
  session.engine_binding = pluvo::agent::EngineBinding{
      .engine_id = "weave", .session_id = "w-1", .instruction_digest = "d1"};
  chat::AgentChatStateResponse chat;
  chat.project_id = "p1";
  chat.session_id = "s1";
  chat.messages = {{.id = "m1", .turn_id = "t1", .role = "user", .content = " Hi ", .status = ""},
                   {.id = "m2",
                    .turn_id = "t1",
                    .role = "assistant",
                    .content = "thinking",
                    .phase = "commentary",
                    .status = "complete"},
                   {.id = "m3",
                    .turn_id = "t1",
                    .role = "assistant",
                    .content = "Hello",
                    .phase = "final_answer",
                    .status = "complete"}};
  const std::string sessions = dir_.Join("sessions");
  SessionPreparationDependencies deps;
  // This callback and the two below capture copies, so the preparer can call them at any time, and
  // each call gets the same session and the same chat.
  deps.session_directory = [sessions](std::string_view,
                                      std::string_view id) -> Result<std::string> {
    return sessions + "/" + std::string(id);
  };
  deps.load_chat = [chat](std::string_view,
                          std::string_view) -> Result<chat::AgentChatStateResponse> {
    return chat;
  };
  deps.load_session = [session](const Context&, std::string_view,
                                std::string_view) -> Result<pluvo::agent::Session> {
    return session;
  };
  auto preparer = NewPiSessionPreparer(deps);
  // Two preparations of one unchanged session have to agree on path and digest, so that a repeated
  // attempt uses the history already there.
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation first, preparer->Prepare(Context(), session));
  PI_ASSERT_OK_AND_ASSIGN(SessionPreparation second, preparer->Prepare(Context(), session));
  PI_ASSERT_OK_AND_ASSIGN(RunHistory a, first.prepare_run(Context()));
  PI_ASSERT_OK_AND_ASSIGN(RunHistory b, second.prepare_run(Context()));
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_TRUE(a.allow_missing);
  std::vector<std::string> files;
  // Reads the directory itself, because equal paths alone would not show a leftover temporary file
  // or a second copy. The one name left is derived from the session.
  for (const auto& e : fs::directory_iterator(fs::path(a.path).parent_path())) {
    files.push_back(e.path().filename());
  }
  EXPECT_EQ(files, std::vector<std::string>{PiPreparationID(session) + ".json"});
  // Of the three messages two remain: m2 is commentary and is dropped, and the blanks around "Hi"
  // are trimmed.
  EXPECT_THAT(a.bootstrap,
              HasSubstr(R"({"messages":[{"role":"user","content":"Hi"},)"
                        R"({"role":"assistant","content":"Hello"}],"truncated":false})"));
  // The session is to move from weave to pi. Its new engine session id is the same id that names
  // the history file, so the two belong together.
  ASSERT_TRUE(first.rebind.has_value());
  EXPECT_EQ(first.rebind->next.engine_id, "pi");
  EXPECT_EQ(first.rebind->next.session_id, PiPreparationID(session));
  EXPECT_EQ(preparer->PreparedEngine(session), "pi");

  ChatServer server({ChatServer::Text("unused")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router, Router(resolve));
  CoordinatorRunPlan plan = Plan();
  // Text, path and digest go into the plan together; the digest is what the file is measured
  // against when the run starts.
  plan.request.history_bootstrap = a.bootstrap;
  plan.request.history_bootstrap_path = a.path;
  plan.request.history_bootstrap_digest = a.digest;
  ASSERT_TRUE(plans_->Register(plan).ok());
  ::chmod(a.path.c_str(), 0600);
  // One added space is enough to count as a change, since the digest covers the bytes. The owner's
  // write permission is set just before so that the file can be opened for appending.
  std::ofstream(a.path, std::ios::app) << " ";
  Result<pluvo::agent::RunResult> result =
      router->Run(Context::Background(), Request({Cap("studio.read"), Cap("studio.write")}), sink_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "prepared history snapshot changed");
  EXPECT_TRUE(server.Requests().empty());
}

// Plan and request agree at first and each case breaks one point. The order shows where a case
// breaks two rules: the blank run id also differs from the plan's "r1", yet the message asks for
// the ids and does not speak of a mismatch.
TEST(CoordinatorPiPlanTest, PlanChecksInOrder) {
  CoordinatorRunPlan base;
  base.request.session_id = "s1";
  base.request.run_id = "r1";
  base.request.working_dir = "/work";
  pluvo::agent::RunRequest request;
  request.project_id = pluvo::agent::ProjectID("global");
  request.session_id = pluvo::agent::SessionID("s1");
  request.run_id = pluvo::agent::RunID("r1");
  EXPECT_TRUE(ValidateCoordinatorPiRunPlan(request, base).ok()) << "empty project is global";
  struct Case {
    std::string name;
    // Gets both sides, because a rule can be broken from either. With no binding at the start, one
    // added to the plan alone reads as changed, and one added to the request alone as unexpected.
    std::function<void(CoordinatorRunPlan&, pluvo::agent::RunRequest&)> change;
    std::string error;
  } cases[] = {
      {"blank run", [](auto&, auto& r) { r.run_id = pluvo::agent::RunID(" "); },
       "session and run ids are required"},
      {"other session", [](auto& p, auto&) { p.request.session_id = "s2"; }, "identity mismatch"},
      {"binding lost",
       [](auto& p, auto&) { p.request.engine_binding = contracts::AgentEngineBindingState{}; },
       "engine binding changed"},
      {"binding appeared",
       [](auto&, auto& r) { r.binding = pluvo::agent::EngineBinding{.engine_id = "pi"}; },
       "unexpected engine binding"},
      {"project", [](auto& p, auto&) { p.request.project_id = "p9"; }, "project scope mismatch"},
      {"relative dir", [](auto& p, auto&) { p.request.working_dir = "work"; },
       "working directory must be absolute"},
      {"empty dir", [](auto& p, auto&) { p.request.working_dir = " "; },
       "working directory must be absolute"},
      {"extra capability", [](auto&, auto& r) { r.capabilities = {Cap("a")}; },
       "capability set mismatch"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that a change made by one does not carry over to the next.
    CoordinatorRunPlan plan = base;
    pluvo::agent::RunRequest r = request;
    c.change(plan, r);
    EXPECT_EQ(ValidateCoordinatorPiRunPlan(r, plan).Message(),
              "validating Coordinator Pi Run plan: " + c.error)
        << c.name;
  }
}

TEST(CoordinatorPiPlanTest, EnvironmentMerge) {
  // An override takes the place of the first entry of that name and later duplicates go, so the
  // two PATH entries become one PATH=/c in front. "X", which has no equals sign, is kept as it is.
  // New names follow at the end in sorted order, A before B.
  PI_ASSERT_OK_AND_ASSIGN(std::vector<std::string> merged,
                          MergePiEngineEnvironment({"PATH=/a", "X", "HOME=/h", "PATH=/b"},
                                                   {{"PATH", "/c"}, {"B", "1"}, {"A", "2"}}));
  EXPECT_EQ(merged, (std::vector<std::string>{"PATH=/c", "X", "HOME=/h", "A=2", "B=1"}));
  // A leading digit, a hyphen and an empty name are all refused.
  for (std::string bad : {"1A", "A-B", ""}) {
    EXPECT_EQ(MergePiEngineEnvironment({}, {{bad, "v"}}).error().Message(),
              "invalid environment variable name")
        << bad;
  }
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "x". Environment entries are C strings, so a NUL would silently cut the value short.
  EXPECT_EQ(MergePiEngineEnvironment({}, {{"A", std::string("x\0y", 3)}}).error().Message(),
            "environment variable A contains a NUL byte");
}

TEST(CoordinatorPiPlanTest, ACheckpointWithoutResourcesOrHistoryOnlyGetsTheRoute) {
  auto inner = std::make_shared<RecordingControl>();
  auto plain = NewRoutedRunControl(inner, "custom", {}, "", "");
  pluvo::agent::EngineCheckpoint checkpoint;
  checkpoint.binding = {.engine_id = "pi", .session_id = "x", .runtime_route = "old"};
  // The double space and the order of the keys are deliberate: both would be lost if the metadata
  // were parsed and written again.
  checkpoint.metadata = json::Raw(R"({"z":1,  "a":2})");
  ASSERT_TRUE(plain->Checkpoint(Context(), checkpoint).ok());
  // A path and a digest have to be added to the metadata, so here it is rewritten.
  auto history = NewRoutedRunControl(inner, "custom", {}, "/h.json", "abc");
  ASSERT_TRUE(history->Checkpoint(Context(), checkpoint).ok());
  ASSERT_EQ(inner->checkpoints.size(), 2u);
  EXPECT_EQ(inner->checkpoints[0].binding.runtime_route, "custom");
  // With neither resources nor history the text is passed on byte for byte, and only the route
  // changes, from "old" to "custom".
  EXPECT_EQ(inner->checkpoints[0].metadata.text(), R"({"z":1,  "a":2})");
  // The rewritten text has its keys in sorted order and the extra space is gone, while the
  // existing entries a and z keep their values.
  EXPECT_EQ(inner->checkpoints[1].metadata.text(),
            R"({"a":2,"historyBootstrap":{"path":"/h.json","sha256":"abc"},"z":1})");
}

}  // namespace
}  // namespace pluvo::service::agent::engine::pi
