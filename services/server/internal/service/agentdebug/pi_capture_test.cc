// Captures of real pi runs through the coordinator pi engine: what the store keeps of a run,
// in timing and detailed mode, and how the capture writer keeps to its room.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/prompt_plan.h"
#include "services/server/internal/service/agentapp/engine/pi/coordinator_engine_test_support.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"
#include "services/server/internal/service/agentapp/engine/run_diagnostics.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::service::agentdebug {
namespace {

namespace fs = std::filesystem;
using agentapp::engine::CoordinatorRunPlan;
using agentapp::engine::pi::ProcessConfigResolver;
using agentpi::agentpitest::ChatServer;
using ::testing::HasSubstr;
using ::testing::Not;

using agentapp::engine::pi::coordinatortest::Cap;

// Adds nothing to its base, which supplies the directories, plan registry, sink and engine helpers
// used below. The class gives these tests a suite name of their own.
class PiCaptureTest : public agentapp::engine::pi::coordinatortest::CoordinatorPiEngineTest {};

// The diagnostics store with less room for the capture writer than a run needs.
class NarrowCapture : public agentapp::engine::RunDiagnosticsStore {
 public:
  NarrowCapture(std::shared_ptr<agentdebug::Store> store, int64_t max_run_bytes)
      : store_(std::move(store)), max_run_bytes_(max_run_bytes) {}
  // Lets the real store begin the capture, then lowers the byte limit in the contract file it
  // left. This must happen before returning, while the run has not yet gone on to use the capture.
  Result<agentapp::engine::StartupCapture> StartStartup(
      std::string_view project, std::string_view session, std::string_view run,
      const agentapp::engine::DiagnosticsInfo& info) override {
    PLUVO_ASSIGN_OR_RETURN(agentapp::engine::StartupCapture capture,
                           store_->StartStartup(project, session, run, info));
    const std::string path = capture.capture_dir + "/capture.json";
    nlohmann::json contract = nlohmann::json::parse(std::ifstream(path), nullptr, false);
    // Only this member changes; the rest of the contract is written back with the values the store
    // gave it.
    contract["maxRunBytes"] = max_run_bytes_;
    std::ofstream(path, std::ios::trunc) << contract.dump();
    return capture;
  }
  // Passes straight through, so prompts are stored just as without the wrapper.
  Error AttachPrompt(std::string_view project, std::string_view session, std::string_view run,
                     const std::vector<pluvo::agent::PromptSegment>& segments,
                     std::string_view digest, int64_t total_bytes,
                     const agentapp::engine::DiagnosticsInfo& info,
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
    // Binary mode keeps the byte counts exact, which the room test adds up.
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), run_dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Both modes make the same run, and the key may appear in no captured file of either. What differs
// is whether the request bodies are kept.
TEST_F(PiCaptureTest, ACapturedRunEndsCompleteWithoutItsKeyInTheClear) {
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
    // The scripted replies decide the shape of the run: the first makes pi read the notes file,
    // the second ends the run. That gives two model requests and one tool call.
    ChatServer server(
        {ChatServer::ToolCall("call-1", "read", {{"path", notes}}), ChatServer::Text("done")});
    PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server, {}, key));
    // Each case has its own root, session and run, so the file checks of the second cannot meet
    // what the first left behind.
    const std::string root = dir_.Join(c.detailed ? "debug-detailed" : "debug-timing");
    // Detailed capture takes two steps, permission when the store is made and the setting turned
    // on by Update. The timing case takes neither.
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
    // The registry outlives the loop's turns, so the plan of the case before is removed first.
    plans_->Clear();
    ASSERT_TRUE(plans_->Register(plan).ok());
    pluvo::agent::RunRequest request = Request({Cap("studio.read"), Cap("studio.write")});
    // The plan, this request and the scope read below must carry the same ids, or the trace looked
    // up would not be that of this run.
    request.session_id = pluvo::agent::SessionID(session);
    request.run_id = pluvo::agent::RunID(run);
    PI_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result,
                            router->Run(Context::Background(), std::move(request), sink_));
    ASSERT_TRUE(result.final_message.has_value());
    EXPECT_EQ(result.final_message->content, "done");
    ASSERT_EQ(server.Requests().size(), 2u);
    // This shows that the key really went to the model. Without it, finding no key in the capture
    // would prove nothing.
    ASSERT_THAT(server.Requests()[1].dump(), HasSubstr(key));

    const agentdebug::Scope scope{"p1", session, run};
    PI_ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json trace, store->Trace(scope, false));
    EXPECT_EQ(trace["manifest"]["state"], "complete");
    // A reason belongs to a capture that was cut short, as in the next test, so a complete one
    // must have none.
    EXPECT_FALSE(trace["manifest"].contains("reason"));
    const nlohmann::ordered_json& summary = trace["summary"];
    EXPECT_EQ(summary["finished"], true);
    EXPECT_EQ(summary["partial"], false);
    ASSERT_EQ(summary["requests"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // Request ids count from one, so index 0 is request-1. The same id names the body file.
      EXPECT_EQ(summary["requests"][i]["id"], "request-" + std::to_string(i + 1));
      EXPECT_EQ(summary["requests"][i]["state"], "complete");
      EXPECT_EQ(summary["requests"][i]["status"], 200);
    }
    ASSERT_EQ(summary["tools"].size(), 1u);
    EXPECT_EQ(summary["tools"][0]["name"], "read");
    EXPECT_EQ(summary["tools"][0]["state"], "complete");
    // The last line can be the run's end only if this page reaches the end of the events, which a
    // run this short allows.
    PI_ASSERT_OK_AND_ASSIGN(agentdebug::EventsPage steps, store->Events(scope, 0, 200));
    ASSERT_FALSE(steps.lines.empty());
    EXPECT_EQ(nlohmann::json::parse(steps.lines.front())["type"], "provider_request");
    EXPECT_EQ(nlohmann::json::parse(steps.lines.back())["type"], "run_end");

    // The request bodies are kept in detailed mode only, and the key nowhere.
    const std::map<std::string, std::string> files = CaptureFiles(root + "/runs/" + scope.Key());
    EXPECT_EQ(files.count("bodies/request-1.json"), c.detailed ? 1u : 0u);
    EXPECT_EQ(files.count("bodies/request-2.json"), c.detailed ? 1u : 0u);
    if (c.detailed) {
      // The second body is the one that carries the file's text. Only the key is replaced, and the
      // words around it stay readable.
      EXPECT_THAT(files.at("bodies/request-2.json"), HasSubstr("The deploy key is [redacted]"));
    }
    for (const auto& [name, bytes] : files) {
      EXPECT_THAT(bytes, Not(HasSubstr(key))) << name;
      // Looking for the scheme word too catches an authorization header kept with its value
      // altered.
      EXPECT_THAT(bytes, Not(HasSubstr("Bearer"))) << name;
    }
  }
}

// A capture out of room must not harm the run, and it must still say what happened. The body is
// given up, while the summary and a reason are kept.
TEST_F(PiCaptureTest, TheCaptureWriterStaysWithinItsRoom) {
  ChatServer server({ChatServer::Text("Hello")});
  PI_ASSERT_OK_AND_ASSIGN(ProcessConfigResolver resolve, Resolver(server));
  const std::string root = dir_.Join("debug");
  auto store = agentdebug::Store::New(root);
  agentdebug::Settings settings;
  ASSERT_TRUE(store->Update(true, 1, &settings).ok());
  constexpr int64_t kRoom = 6000;  // less than one request body of pi
  // The wrapper shares the store that is read below, so the trace comes from the capture whose
  // limit was lowered.
  PI_ASSERT_OK_AND_ASSIGN(std::shared_ptr<pluvo::agent::Engine> router,
                          Router(resolve, nullptr, std::make_shared<NarrowCapture>(store, kRoom)));
  ASSERT_TRUE(plans_->Register(Plan()).ok());
  Result<pluvo::agent::RunResult> result =
      router->Run(Context::Background(), Request({Cap("studio.read"), Cap("studio.write")}), sink_);
  ASSERT_TRUE(result.ok()) << result.error().Message();

  const agentdebug::Scope scope{"p1", "s1", "r1"};
  PI_ASSERT_OK_AND_ASSIGN(nlohmann::ordered_json trace, store->Trace(scope, false));
  EXPECT_EQ(trace["manifest"]["state"], "partial");
  // The reason tells a capture that ran out of room from one that broke off. The run itself is
  // still recorded as finished, with its one request.
  EXPECT_EQ(trace["manifest"]["reason"], "capture_limit");
  EXPECT_EQ(trace["summary"]["finished"], true);
  EXPECT_EQ(trace["summary"]["requests"].size(), 1u);
  const std::map<std::string, std::string> files = CaptureFiles(root + "/runs/" + scope.Key());
  // A body that does not fit is left out whole, not stored in part.
  EXPECT_EQ(files.count("bodies/request-1.json"), 0u);
  ASSERT_EQ(files.count("summary.json"), 1u);
  int64_t written = 0;  // by the writer; the store's own files are outside its room
  for (const auto& [name, bytes] : files) {
    if (name == "summary.json" || name == "trace.jsonl" ||
        (name.rfind("bodies/", 0) == 0 && name != "bodies/product.json")) {
      written += static_cast<int64_t>(bytes.size());
    }
  }
  // The summary counts too, so the writer must keep enough of the 6,000 bytes free to write it at
  // the end.
  EXPECT_LE(written, kRoom);
}

}  // namespace
}  // namespace pluvo::service::agentdebug
