/*
 * Runs the engine end to end, against the installed pi or a scripted child, with a local chat
 * server playing the model for the real pi. The fixture lays out a private agent, work and
 * extension directory for each test, and its helpers build a config and a request that a test
 * alters before RunWith makes an Engine and runs it. What happened is read back from the returned
 * result, the events in sink_ and the checkpoints and closed dialogs in control_. Tests act on a
 * run in progress through sink_.on_event and answer its dialogs through interactions_. Checks that
 * no process is left behind count processes by the test's own agent directory, so that directory
 * must not be shared.
 */
#include "packages/agentpi/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/agent/run_input.h"
#include "packages/agentpi/testing/chat_server.h"
#include "packages/agentpi/warm_processes.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::agentpi {
namespace {

using agentpitest::ChatServer;
using ::testing::HasSubstr;

// Plays the coordinator's side of a run: it accepts checkpoints and dialog closes and keeps them
// in the order they came. Both calls report success, so no run in these tests ends because a
// checkpoint was turned down. The lists are public; tests read them directly once Run has
// returned.
class RecordingControl : public agent::RunControl {
 public:
  // Called after the close is recorded and mu is released, so the hook may cancel the run or read
  // this object without blocking on itself. It is read without the lock, so set it before the run
  // starts.
  std::function<void()> on_close;
  Error Checkpoint(const Context&, const agent::EngineCheckpoint& checkpoint) override {
    std::lock_guard<std::mutex> lock(mu);
    checkpoints.push_back(checkpoint);
    return Error();
  }
  Error CloseInteraction(const Context&, const agent::InteractionID& id,
                         std::string_view reason) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed.emplace_back(id.String(), std::string(reason));
    }
    if (on_close) on_close();
    return Error();
  }
  // Index 0 is the run's first checkpoint. The parse throws on metadata that is not JSON, so a
  // malformed checkpoint fails the test here rather than showing up as an empty object.
  std::vector<nlohmann::json> Metadata() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& c : checkpoints) out.push_back(nlohmann::json::parse(c.metadata.text()));
    return out;
  }
  std::mutex mu;
  std::vector<agent::EngineCheckpoint> checkpoints;
  std::vector<std::pair<std::string, std::string>> closed;
};

// A first in, first out queue of answers, filled by the test and drained by the run. An answer may
// be pushed before the run asks for it: it waits in the queue until the next Receive.
class QueuedInteractions : public agent::InteractionSource {
 public:
  void Push(agent::InteractionResponse response) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(response));
    }
    cv_.notify_all();
  }
  Result<agent::InteractionResponse> Receive(const Context& ctx) override {
    // The condition variable knows nothing of the context, so a cancel has to wake it. The
    // registration comes before the lock, so a callback run at once on this thread would still
    // find mu_ free; it is also destroyed after the lock is released, so a destructor that waits
    // for a running callback would not hold that callback up.
    CancelRegistration wake = ctx.AfterCancel([this] {
      { std::lock_guard<std::mutex> lock(mu_); }
      // The empty lock just above waits out a receiver that has tested ctx.Done() but is not
      // asleep yet. Without it a cancel landing in that gap would notify nobody, and Receive would
      // sleep on.
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
    // A queued answer wins over a cancelled context: the error is returned only when there is
    // nothing left to hand out.
    if (queue_.empty()) return ctx.Err();
    agent::InteractionResponse next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<agent::InteractionResponse> queue_;
};

// Accepts events and stores them in the order they are published, which the checks on retries and
// phases rely on.
class RecordingSink : public agent::EventSink {
 public:
  // Runs on the publishing thread, before the event is stored and without mu_ held. A hook can
  // therefore push an answer, submit input or cancel while the engine is still inside Publish, but
  // it must not block on something the engine has yet to do, and Events() does not hold its event
  // yet.
  std::function<void(const agent::Event&)> on_event;
  Error Publish(const Context&, agent::Event event) override {
    if (on_event) on_event(event);
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
    return Error();
  }
  // Returns a copy, so a caller can loop over the events without the lock while a run goes on
  // publishing.
  std::vector<agent::Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Tests that run several cases on one fixture call this between them; otherwise a search for
  // some event could be met by the case before.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<agent::Event> events_;
};

// Processes whose environment names this agent directory: the pi of one test and its group.
int ProcessesOf(const std::string& agent_dir) {
  int count = 0;
  // Relies on pi being started with this variable and on its children inheriting it; a child given
  // another environment would not be counted.
  const std::string needle = "PI_CODING_AGENT_DIR=" + agent_dir;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc whose names are all digits are processes; the others, such as
    // /proc/meminfo, are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open, or its environment may be unreadable.
    // The text is then empty and cannot match, so it is not counted. The same goes for a killed
    // child that its parent has not reaped yet, whose environ reads as empty.
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), {});
    // Variables in environ end with a zero byte, and adding the char '\0' puts a real one on the
    // needle. So the value must match whole: /tmp/x/agent does not count a process of
    // /tmp/x/agent2.
    if (all.find(needle + '\0') != std::string::npos) ++count;
  }
  return count;
}

// The start-up phases the runs under a context report, as they begin.
class PhaseLog {
 public:
  // Returns a context derived from parent whose observer writes to this log. The observer holds a
  // plain pointer to the log, so the log must outlive the runs made under that context.
  Context Observe(const Context& parent) {
    return WithStartupObserver(parent, [this](const StartupTiming& timing) {
      std::lock_guard lock(mu_);
      // Keeps a phase when it begins and drops its other states. Has() therefore tells that a
      // phase was entered, not that it succeeded, which is what lets a test see a bind that was
      // tried and refused.
      if (timing.state == "running") phases_.push_back(timing.phase);
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    phases_.clear();
  }
  bool Has(std::string_view phase) {
    std::lock_guard lock(mu_);
    return std::find(phases_.begin(), phases_.end(), phase) != phases_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> phases_;
};

// Fixed when the tests are built. RunWith also compares a config's executable with it to tell
// whether a test needs the real pi.
const std::string kPi = PLUVO_NPM_DIR "/node_modules/.bin/pi";

class PiEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(agent_dir_);
    std::filesystem::create_directories(work_dir_);
    std::filesystem::create_directories(dir_.Join("ext"));
    std::filesystem::copy_file(PLUVO_AGENTPI_EXTENSION "/index.ts", dir_.Join("ext/index.ts"));
    // Node looks for packages from the importing file's directory upward, so the copied extension
    // finds its imports through this link beside it.
    std::filesystem::create_directory_symlink(PLUVO_NPM_DIR "/node_modules",
                                              dir_.Join("ext/node_modules"));
    // pi retries quickly and the model SDK not at all, so each answer is one request.
    std::ofstream(agent_dir_ + "/settings.json")
        << R"({"retry":{"baseDelayMs":1,"provider":{"maxRetries":0}}})";
  }

  void UseServer(const ChatServer& server) { UseModel(server.BaseURL()); }
  // Writes a models file with one provider, loop, and one model, m1. MakeRequest selects them by
  // these names, so a change here needs the same change there. The file is written anew on each
  // call, so a later server replaces an earlier one; call this before RunWith.
  void UseModel(const std::string& base_url, const std::string& key = "k") {
    nlohmann::json models = {{"providers",
                              {{"loop",
                                {{"baseUrl", base_url},
                                 {"api", "openai-completions"},
                                 {"apiKey", key},
                                 {"models", {{{"id", "m1"}, {"input", {"text", "image"}}}}}}}}}};
    std::ofstream(agent_dir_ + "/models.json") << models.dump();
  }

  // In the order published. The dereference relies on events of this kind carrying their activity.
  std::vector<agent::ModelActivity> Activities() {
    std::vector<agent::ModelActivity> out;
    for (const agent::Event& e : sink_.Events()) {
      if (e.kind == agent::kEventModelActivity) out.push_back(*e.model_activity);
    }
    return out;
  }

  Config MakeConfig() {
    Config config;
    config.executable = kPi;
    config.extension_path = dir_.Join("ext/index.ts");
    config.agent_directory = agent_dir_;
    // Setting the optional here is what lets tests add variables with environment->push_back; on
    // an unset optional that would be undefined behaviour.
    config.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    config.start_timeout = std::chrono::seconds(15);
    std::string work = work_dir_;
    // Gives the same directory for whatever project is asked, and holds its own copy of the path,
    // so it does not depend on the fixture.
    config.workspace_resolver = std::make_shared<WorkspaceResolverFunc>(
        [work](const Context&, const agent::ProjectID&) -> Result<Workspace> {
          return Workspace{.working_directory = work};
        });
    return config;
  }

  // The identities are fixed, and names expected in the tests are derived from them: pi's session
  // is "pi-" and the digest of s1, a dialog's id contains the digest of r1. A test with several
  // runs in one session changes run_id, and one that wants another pi session changes session_id.
  agent::RunRequest MakeRequest(std::string text = "Say hello",
                                std::string instructions = "Be brief.") {
    agent::RunRequest request;
    request.project_id = agent::ProjectID("p1");
    request.session_id = agent::SessionID("s1");
    request.run_id = agent::RunID("r1");
    // The developer segment becomes pi's instructions and the user segment the prompt. The source
    // shows in what the model is sent: the instructions arrive as "[studio]", a newline and "Be
    // brief.".
    Result<agent::PromptPlan> plan =
        agent::PromptComposer{}.Compose({{.id = agent::PromptSegmentID("system"),
                                          .role = "developer",
                                          .source = "studio",
                                          .precedence = "product",
                                          .content = std::move(instructions)},
                                         {.id = agent::PromptSegmentID("turn"),
                                          .role = "user",
                                          .source = "user",
                                          .precedence = "turn",
                                          .content = std::move(text)}});
    EXPECT_TRUE(plan.ok());
    request.prompt = *plan;
    request.options.model = "m1";
    request.options.values["model_provider"] = "loop";
    // The request shares these objects with the fixture. A test that wants an empty record must
    // replace control_ before it calls MakeRequest, not after.
    request.control = control_;
    request.interactions = interactions_;
    return request;
  }

  // The Engine lives for this one call. Between two calls only files on disk, the fixture's
  // members and a shared config.warm carry anything over, so a pi kept from one run to the next is
  // held by the pool and not by the Engine.
  Result<agent::RunResult> RunWith(Config config, agent::RunRequest request,
                                   const Context& ctx = Context::Background()) {
    // The scripted child stands in for pi where its output must be malformed; the others
    // need the real one.
    if (config.executable == kPi && !std::filesystem::exists(kPi)) {
      // Marks the test as failed as well as returning an error. Many tests expect a run to fail,
      // and the error alone could pass for the failure they are looking for.
      ADD_FAILURE() << "pi is not installed at " << kPi << " (run scripts/setup)";
      return Error("pi is not installed");
    }
    Result<std::unique_ptr<Engine>> engine = Engine::New(std::move(config));
    if (!engine.ok()) return engine.error();
    return (*engine)->Run(ctx, std::move(request), sink_);
  }

  // Must stay ahead of agent_dir_ and work_dir_: members are initialised in the order they are
  // declared, and those two are joined from it.
  testsupport::TempDir dir_;
  std::string agent_dir_ = dir_.Join("agent");
  std::string work_dir_ = dir_.Join("work");
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
  std::shared_ptr<QueuedInteractions> interactions_ = std::make_shared<QueuedInteractions>();
  RecordingSink sink_;
};

TEST_F(PiEngineTest, APromptSucceedsAfterTwoCheckpointsWithTheFinalText) {
  ChatServer server({ChatServer::Text("Hello there")});
  UseServer(server);
  Result<agent::RunResult> result = RunWith(MakeConfig(), MakeRequest());
  PLUVO_ASSERT_OK(result);
  ASSERT_TRUE(result->final_message.has_value());
  EXPECT_EQ(result->final_message->content, "Hello there");
  EXPECT_EQ(result->final_message->phase, "final_answer");
  ASSERT_TRUE(result->binding.has_value());
  const std::string pi_session = "pi-" + internal::ShortDigest("s1");
  EXPECT_EQ(result->binding->session_id, pi_session);
  EXPECT_EQ(result->binding->engine_id, "pi");

  std::vector<nlohmann::json> metadata = control_->Metadata();
  ASSERT_EQ(metadata.size(), 3u) << "two before the prompt, one confirming the new history";
  // The second checkpoint already says the prompt was attempted although it is taken before the
  // prompt goes out. A run that dies between the two is so recorded as one whose prompt may have
  // reached pi.
  EXPECT_EQ(metadata[0]["promptAttempted"], false);
  EXPECT_EQ(metadata[1]["promptAttempted"], true);
  EXPECT_EQ(metadata[0]["historyReady"], false);
  EXPECT_EQ(metadata[2]["historyReady"], true);
  EXPECT_EQ(metadata[2]["sessionFile"], agent_dir_ + "/sessions/" + pi_session + ".jsonl");
  EXPECT_EQ(metadata[0]["model"], "m1");
  EXPECT_EQ(metadata[0]["provider"], "loop");
  EXPECT_EQ(metadata[0]["runtime"], "pi");
  EXPECT_EQ(control_->checkpoints[0].turn_id, "r1");

  // The instructions reached pi's system prompt and the instruction file is gone.
  ASSERT_FALSE(server.Requests().empty());
  // dump() escapes the newline, so the text looked for holds a backslash and an n, not a line
  // break.
  EXPECT_THAT(server.Requests()[0].dump(), HasSubstr("[studio]\\nBe brief."));
  // The instructions travel in a file in the agent directory with ".run-instructions-" in its
  // name. The run must remove it, or each run would leave a copy of its instructions behind.
  for (const auto& entry : std::filesystem::directory_iterator(agent_dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".run-instructions-"), std::string::npos);
  }
  bool delta = false;
  for (const agent::Event& e : sink_.Events()) {
    // One delta under this item id is enough. How many pieces the text comes in is left open, so
    // the check does not depend on timing.
    delta = delta || (e.kind == agent::kEventMessageDelta && e.message->item_id == "r1-pi-1");
  }
  EXPECT_TRUE(delta);
}

TEST_F(PiEngineTest, AToolApprovalAnswerReachesPi) {
  // The first model request is answered with the tool call, and the second, made once the command
  // has run, with the final text. That is why two requests are expected below.
  ChatServer server({ChatServer::ToolCall("call-1", "bash", {{"command", "echo approved-run"}}),
                     ChatServer::Text("done")});
  UseServer(server);
  // The answer is pushed while the engine is still publishing the question, so it may be queued
  // before the engine asks for it. The queue holds it until then.
  sink_.on_event = [&](const agent::Event& e) {
    if (e.kind != agent::kEventInteractionRequested) return;
    agent::InteractionResponse answer;
    answer.interaction_id = e.interaction->request->id;
    answer.action_id = "approve";
    interactions_->Push(answer);
  };
  Result<agent::RunResult> result = RunWith(MakeConfig(), MakeRequest("Run it"));
  PLUVO_ASSERT_OK(result);
  EXPECT_EQ(result->final_message->content, "done");

  std::optional<agent::InteractionRequest> asked;
  std::optional<agent::ToolEvent> completed;
  for (const agent::Event& e : sink_.Events()) {
    if (e.kind == agent::kEventInteractionRequested) asked = e.interaction->request;
    if (e.kind == agent::kEventToolCompleted) completed = e.tool;
  }
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->kind, agent::kInteractionApproval);
  // The title is user-facing Chinese, asking whether to run a terminal command.
  EXPECT_EQ(asked->title, "运行终端命令？");
  EXPECT_EQ(asked->labels.at("item_id"), "call-1");
  // The command is the second detail, so the order of the details matters here. at() throws if
  // there are fewer, where an index would read past the end.
  EXPECT_EQ(asked->details.at(1).value, "echo approved-run");
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->status, "succeeded");
  EXPECT_THAT(completed->output, HasSubstr("approved-run"));
  ASSERT_EQ(server.Requests().size(), 2u);
  // The command's output must go back to the model, not only into the event.
  EXPECT_THAT(server.Requests()[1].dump(), HasSubstr("approved-run"));
}

TEST_F(PiEngineTest, FailuresOfTheModelAndTheRuntimeEndTheRun) {
  struct Case {
    std::string name;
    ChatServer::Answer answer;
    bool required_mcp_down;
    std::string want;
    size_t requests;
    bool checkpointed;
    std::string commentary = "";  // kept as a commentary message
  };
  // A 503 is retried three times after the first request, so 4 requests; the server is given one
  // answer and goes on repeating it. An answer that ends with "length" is not retried, so 1, and
  // its text is kept. With a required MCP server down the run ends before its first checkpoint and
  // before anything is sent, so 0.
  const std::vector<Case> cases = {
      {"a model server answering only 503", ChatServer::Status(503), false,
       "Pi model request failed; check the selected model connection: 503 unavailable", 4, true},
      {"an answer cut by the output limit", ChatServer::Text("partial", "length"), false,
       "本次输出达到模型上限，内容未完成。已保留收到的内容，请缩短请求或调整模型后继续。", 1, true,
       "partial"},
      {"a required MCP server that does not answer", ChatServer::Text("unused"), true,
       "required Pi MCP servers are unavailable", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checkpoints pile up in a control, and the last case must show none, so each case gets a new
    // one. MakeRequest below picks it up.
    control_ = std::make_shared<RecordingControl>();
    ChatServer server({c.answer});
    UseServer(server);
    Config config = MakeConfig();
    if (c.required_mcp_down) {
      MCPServer down;
      down.name = "studio";
      // The case needs a local port where nothing listens, so that the server is unreachable.
      down.url = "http://127.0.0.1:1/mcp";
      down.required = true;
      config.mcp_servers = {down};
    }
    sink_.Clear();
    Result<agent::RunResult> result = RunWith(config, MakeRequest());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.want);
    EXPECT_EQ(server.Requests().size(), c.requests) << "pi's three retries, and no more";
    EXPECT_EQ(!control_->Metadata().empty(), c.checkpointed);
    if (!c.commentary.empty()) {
      bool kept = false;
      for (const agent::Event& e : sink_.Events()) {
        // The phase matters as much as the text: what was kept of a cut answer is marked
        // commentary, so it cannot be taken for the run's final answer.
        kept = kept || (e.kind == agent::kEventMessageCompleted &&
                        e.message->content == c.commentary && e.message->phase == "commentary");
      }
      EXPECT_TRUE(kept);
    }
  }
}

TEST_F(PiEngineTest, ACapturedRunRecordsPisModelRetries) {
  struct Case {
    std::string name;
    std::string capture_run;
    bool recorded;
  };
  // MakeRequest names the run r1, so a capture whose scope says r2 belongs to another run and must
  // be left alone. Both cases fail alike after four requests; they differ only in what is written.
  const std::vector<Case> cases = {{"a capture of this run", "r1", true},
                                   {"a capture of another run", "r2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string capture = dir_.Join("capture-" + c.capture_run);
    std::filesystem::create_directories(capture);
    std::ofstream(capture + "/capture.json")
        << nlohmann::json{{"schemaVersion", 1}, {"scope", {{"runId", c.capture_run}}}}.dump();
    ChatServer server({ChatServer::Status(503)});
    UseServer(server);
    Config config = MakeConfig();
    config.debug_capture = DebugCaptureConfig{capture};
    Result<agent::RunResult> result = RunWith(config, MakeRequest());
    ASSERT_FALSE(result.ok());
    ASSERT_EQ(server.Requests().size(), 4u);
    if (!c.recorded) {
      EXPECT_FALSE(std::filesystem::exists(capture + "/retries.json"));
      continue;
    }
    std::ifstream in(capture + "/retries.json");
    // The false turns exceptions off: an absent or broken file gives a discarded value, which the
    // is_object check below reports.
    nlohmann::json retries = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(retries.is_object());
    EXPECT_EQ(retries["runId"], "r1");
    EXPECT_EQ(retries["partial"], false);
    ASSERT_EQ(retries["entries"].size(), 3u);
    // Retry n repeats request n and becomes request n+1. Entry 0 has attempt 1 and goes from
    // request-1 to request-2; entry 2 has attempt 3 and goes from request-3 to request-4, the last
    // of the four the server counted.
    for (int i = 0; i < 3; ++i) {
      const nlohmann::json& entry = retries["entries"][i];
      EXPECT_EQ(entry["attempt"], i + 1);
      EXPECT_EQ(entry["retryOfRequestId"], "request-" + std::to_string(i + 1));
      EXPECT_EQ(entry["requestId"], "request-" + std::to_string(i + 2));
      EXPECT_EQ(entry["state"], "started");
      EXPECT_TRUE(entry["plannedDelayMs"].is_number_integer());
      EXPECT_TRUE(entry["waitMs"].is_number_integer());
    }
  }
}

// Each run is recorded into its own directory, also when the second goes on in the pi the
// first left.
TEST_F(PiEngineTest, TheCaptureWriterRecordsTheRunIntoItsDirectory) {
  ChatServer server({ChatServer::Text("Hello from the model"), ChatServer::Text("Again")});
  UseServer(server);
  std::shared_ptr<WarmProcesses> warm = WarmProcesses::New({});
  // Carries the binding the first run returned into the second, as a coordinator would, so that
  // both name the same pi session.
  std::optional<agent::EngineBinding> binding;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string capture = dir_.Join("capture-writer-" + std::to_string(run));
    std::filesystem::create_directories(capture);
    // The run id written here must be the one the request gets below. The bounds, 2 MiB for a body
    // and for the queue and 28 MiB for a run, are far above what one short request needs.
    std::ofstream(capture + "/capture.json") << nlohmann::json{
        {"captureBodies", true},
        {"flushMs", 100},
        {"maxBodyBytes", 2097152},
        {"maxQueueBytes", 2097152},
        {"maxRunBytes", 29360128},
        {"schemaVersion", 1},
        {"scope",
         {{"runId", "r" + std::to_string(run)}}}}.dump();
    Config config = MakeConfig();
    config.warm = warm;
    config.debug_capture = DebugCaptureConfig{
        .directory = capture, .writer_extension = PLUVO_AGENTPI_EXTENSION "/capture.ts"};
    // The number in the prompt ties a recorded body to its run: the second directory has to hold
    // the request that says "Say hello 2".
    const std::string prompt = "Say hello " + std::to_string(run);
    agent::RunRequest request = MakeRequest(prompt);
    request.run_id = agent::RunID("r" + std::to_string(run));
    request.binding = binding;
    Result<agent::RunResult> result = RunWith(config, request);
    PLUVO_ASSERT_OK(result);
    binding = result->binding;
    EXPECT_EQ(warm->Idle(), 1u);

    std::ifstream in(capture + "/summary.json");
    nlohmann::json summary = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["finished"], true);
    EXPECT_EQ(summary["partial"], false);
    ASSERT_EQ(summary["requests"].size(), 1u);
    const nlohmann::json& recorded = summary["requests"][0];
    // The id is request-1 in the second run too, although the same pi has served a request before:
    // the numbering starts again with the run.
    EXPECT_EQ(recorded["id"], "request-1");
    EXPECT_EQ(recorded["state"], "complete");
    EXPECT_EQ(recorded["status"], 200);
    EXPECT_TRUE(recorded["firstTextMs"].is_number());
    EXPECT_TRUE(recorded["durationMs"].is_number());
    // The request payload is a body of its own; the trace holds whole JSON lines.
    std::ifstream body_in(capture + "/bodies/request-1.json");
    nlohmann::json body = nlohmann::json::parse(body_in, nullptr, false);
    EXPECT_EQ(body["kind"], "provider-request");
    EXPECT_THAT(body["content"].dump(), HasSubstr(prompt));
    std::ifstream trace(capture + "/trace.jsonl");
    std::string line;
    std::vector<std::string> types;
    while (std::getline(trace, line)) {
      nlohmann::json step = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(step.is_object()) << line;
      types.push_back(step["type"]);
    }
    ASSERT_FALSE(types.empty());
    // The first and last steps are fixed by type, so a trace that starts late or stops before the
    // run's end fails here even if its lines all parse.
    EXPECT_EQ(types.front(), "provider_request");
    EXPECT_EQ(types.back(), "run_end");
  }
}

TEST_F(PiEngineTest, TheManagedMCPServersToolsReachTheModelWithTheirOutcome) {
  struct Case {
    std::string name;
    std::string tool;
    std::string status;
    std::string text;  // the tool's output, which the next model request carries
  };
  // The backslashes in the raw strings are part of the text looked for. In the event's output and
  // in the dumped request message alike, the quotes of the echoed arguments stand escaped.
  const std::vector<Case> cases = {
      {"a tool that answers", "studio_echo", "succeeded", R"(echoed {\"text\":\"ping\"})"},
      {"a tool whose result is an error", "studio_fail", "failed",
       R"(cannot do {\"text\":\"ping\"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ChatServer server(
        {ChatServer::ToolCall("call-2", c.tool, {{"text", "ping"}}), ChatServer::Text("done")});
    UseServer(server);
    Config config = MakeConfig();
    MCPServer echo;
    echo.name = "studio";
    echo.command = "/usr/bin/node";
    echo.args = {PLUVO_AGENTPI_TESTDATA "/mcp_echo_server.cjs", PLUVO_NPM_DIR};
    // With required set, a run whose server does not come up fails instead of going on without its
    // tools, so a broken server cannot look like a model that made no call.
    echo.required = true;
    config.mcp_servers = {echo};
    sink_.Clear();
    agent::RunRequest request = MakeRequest("Echo ping");
    // A session of its own for each case gives each a pi session of its own, so the second case
    // does not go on from the first one's history.
    request.session_id = agent::SessionID("s-tool-" + std::to_string(i));
    Result<agent::RunResult> result = RunWith(config, request);
    PLUVO_ASSERT_OK(result) << "a failed tool ends no run the model then answered";
    EXPECT_EQ(result->final_message->content, "done");
    std::optional<agent::ToolEvent> completed;
    for (const agent::Event& e : sink_.Events()) {
      if (e.kind == agent::kEventToolCompleted) completed = e.tool;
    }
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->name, c.tool);
    EXPECT_EQ(completed->status, c.status);
    EXPECT_THAT(completed->output, HasSubstr(c.text));
    // The tool was offered to the model by the extension, and its outcome went back.
    const std::vector<nlohmann::json> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].dump(), HasSubstr(c.tool));
    std::string tool_message;
    // Only messages of the tool role are searched, which shows that the outcome was handed back as
    // a tool result and not merely mentioned somewhere in the request.
    for (const nlohmann::json& m : requests[1]["messages"]) {
      if (m["role"] == "tool") tool_message = m.dump();
    }
    EXPECT_THAT(tool_message, HasSubstr(c.text));
  }
}

TEST_F(PiEngineTest, ACancelLeavesNoProcessOfTheGroupWhereverTheModelIs) {
  struct Case {
    std::string name;
    ChatServer::Answer answer;
    std::string_view cancel_on;  // the event kind that cancels
  };
  // The cancel lands at two different points: while text is streaming, and while pi still waits
  // for the start of a response. The second has no delta to react to, so it cancels on the first
  // model activity.
  const std::vector<Case> cases = {
      {"mid-stream", ChatServer::Hang("Thinking about it"), agent::kEventMessageDelta},
      {"before the model's head", ChatServer::NoHead(), agent::kEventModelActivity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server({c.answer});
    UseServer(server);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // May call cancel more than once, as further events of the same kind can arrive before the run
    // stops; cancelling again has to be harmless.
    sink_.on_event = [&, cancel = cancel](const agent::Event& e) {
      if (e.kind == c.cancel_on) cancel();
    };
    const auto started = std::chrono::steady_clock::now();
    Result<agent::RunResult> result = RunWith(MakeConfig(), MakeRequest(), ctx);
    const auto took = std::chrono::steady_clock::now() - started;
    // The hook refers to locals of this iteration, so it is taken off before they go out of scope.
    sink_.on_event = nullptr;
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), ErrCanceled())) << result.error().Message();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the model's idle limit played no part";
    // Polled, since a killed process can stay visible in /proc for a moment after Run has
    // returned.
    PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 0);
  }
}

// The failure category of the run's last failed model activity.
std::string FailedCategory(const std::vector<agent::ModelActivity>& activities) {
  // Later failures overwrite earlier ones. The result stays empty when no activity failed, which
  // matches none of the expected categories.
  std::string category;
  for (const agent::ModelActivity& a : activities) {
    if (a.phase == "failed") category = a.failure_category;
  }
  return category;
}

TEST_F(PiEngineTest, AnAnswerThatIsNotTheProtocolFailsTheTurnNamingWhatCameBack) {
  // The key has neither an "sk-" prefix nor the word Bearer before it in the page, so it can be
  // masked only because it is the configured key. The token in the same page is masked for the
  // opposite reason: it is unknown but follows Bearer.
  const std::string key = "key-0123456789abcdef";
  const std::string prefix = "Pi model request failed; check the selected model connection: ";
  struct Case {
    std::string name;
    ChatServer::Answer answer;
    std::string want;
    std::vector<std::string> hidden;
  };
  // The quoted start of the sign-in page is 200 characters, counted after masking: 53 up to and
  // including the blank that replaces the control character, then 147 of the 300 a's. TAIL comes
  // after those and is cut off. Masking has to come before the cut, or part of a secret at the
  // edge could stay unrecognised.
  const std::vector<Case> cases = {
      {"a sign-in page",
       ChatServer::Raw("text/html",
                       "<!DOCTYPE html>\n<html>Sign in with Bearer tok-abcdef123456 or " + key +
                           "\x01" + std::string(300, 'a') + "TAIL</html>"),
       prefix +
           "model answer is not an event stream (HTTP 200, content type text/html): the "
           "body begins \"<!DOCTYPE html> <html>Sign in with Bearer *** or *** " +
           std::string(147, 'a') + "\"",
       {"tok-abcdef123456", key, "TAIL", "\x01"}},
      {"an event whose data is broken JSON",
       ChatServer::Raw("text/event-stream", "data: {\"choices\":[{\"delta\":\n\n"),
       prefix + "model answer has an event that is not JSON (HTTP 200, content type "
                "text/event-stream): \"{\"choices\":[{\"delta\":\"",
       {}},
      {"an empty body",
       ChatServer::Raw("text/event-stream", ""),
       prefix + "model answer is not an event stream (HTTP 200, content type text/event-stream): "
                "the body is empty",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server({c.answer});
    UseModel(server.BaseURL(), key);
    sink_.Clear();
    Result<agent::RunResult> result = RunWith(MakeConfig(), MakeRequest());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.want);
    for (const std::string& hidden : c.hidden) {
      EXPECT_THAT(result.error().Message(), ::testing::Not(HasSubstr(hidden)));
    }
    EXPECT_EQ(server.Requests().size(), 1u) << "not retried: the answer says what it is";
    // An answer in the wrong format is "protocol", where a silent model gives "timeout" and a
    // broken stream "connection".
    EXPECT_EQ(FailedCategory(Activities()), "protocol");
  }
}

TEST_F(PiEngineTest, ASilentModelFailsTheTurnAfterTheIdleLimit) {
  struct Case {
    std::string name;
    ChatServer::Answer answer;
    std::string kept;  // the commentary received before the silence
  };
  const std::vector<Case> cases = {
      {"no head", ChatServer::NoHead(), ""},
      {"a head and then nothing", ChatServer::Silent(), ""},
      {"silent in mid-stream", ChatServer::Hang("Thinking"), "Thinking"},
      // Comments keep the connection open but say nothing: they do not renew the limit.
      {"keep-alive comments only", ChatServer::KeepAlive({}, std::chrono::milliseconds(200)), ""},
      {"keep-alive comments in mid-stream",
       ChatServer::KeepAlive(ChatServer::Text("Thinking"), std::chrono::milliseconds(200)),
       "Thinking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server({c.answer});
    UseServer(server);
    Config config = MakeConfig();
    // Short enough to keep the five cases quick, and it shows in the expected message, which says
    // "1 second" in the singular.
    config.model_idle_timeout = std::chrono::seconds(1);
    sink_.Clear();
    const auto started = std::chrono::steady_clock::now();
    Result<agent::RunResult> result = RunWith(config, MakeRequest());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(),
              "Pi model request failed; check the selected model connection: the model sent "
              "nothing for 1 second");
    EXPECT_EQ(server.Requests().size(), 1u) << "a silent model is not asked again";
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(FailedCategory(Activities()), "timeout");
    bool kept = false;
    for (const agent::Event& e : sink_.Events()) {
      kept = kept || (e.kind == agent::kEventMessageCompleted && e.message->content == c.kept);
    }
    // For the cases that expect nothing this also rules out a completed message with empty
    // content: it would equal the empty kept text and set the flag.
    EXPECT_EQ(kept, !c.kept.empty());
  }
}

// A stream that closes before its end marker is cut, not a short answer: the turn fails,
// saying what never came, and what was streamed stays as the failed answer.
TEST_F(PiEngineTest, AStreamCutBeforeItsEndFailsTheTurnWithItsTextKept) {
  // The text is Chinese, several bytes to a character, and must come back unchanged in the failed
  // answer.
  ChatServer server({ChatServer::Cut("灯笼亮起，人群")});
  UseServer(server);
  sink_.Clear();
  Result<agent::RunResult> result = RunWith(MakeConfig(), MakeRequest());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "Pi model request failed; check the selected model connection: the model's answer "
            "stopped before its end (data: [DONE] never came)");
  EXPECT_EQ(server.Requests().size(), 1u) << "a cut answer is not asked again";
  EXPECT_EQ(FailedCategory(Activities()), "connection");
  bool kept = false;
  for (const agent::Event& e : sink_.Events()) {
    kept =
        kept || (e.kind == agent::kEventMessageCompleted && e.message->content == "灯笼亮起，人群");
  }
  EXPECT_TRUE(kept);
}

// Checks that what is announced, what is sent and how long it takes agree. A failing model gets
// one request and three retries whether it answers with an error or refuses the connection.
TEST_F(PiEngineTest, AFailingModelIsTriedAsOftenAsAnnouncedWithinTenSeconds) {
  struct Case {
    std::string name;
    std::optional<ChatServer::Answer> answer;  // none: a refused connection
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a server answering 500", ChatServer::Status(500, "upstream exploded"),
       "500 upstream exploded"},
      {"a refused connection", std::nullopt, "Connection error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A settings file of the user's own, whose other keys stay.
    std::ofstream(agent_dir_ + "/settings.json")
        << R"({"theme":"dark","retry":{"baseDelayMs":30000,"provider":{"timeoutMs":5000}}})";
    // Stays empty in the refused case, where there is no server to count requests and only the
    // announced retries can be checked.
    std::optional<ChatServer> server;
    testsupport::RefusingPort refused;
    if (c.answer) {
      server.emplace(std::vector<ChatServer::Answer>{*c.answer});
      UseServer(*server);
    } else {
      UseModel(refused.URL("/v1"));
    }
    sink_.Clear();
    // From the first model request on: pi's own start is no part of the failure.
    std::optional<std::chrono::steady_clock::time_point> asked;
    // Keeps the time of the first activity and ignores later ones, so the ten seconds cover the
    // attempts and the waits between them.
    sink_.on_event = [&](const agent::Event& e) {
      if (e.kind == agent::kEventModelActivity && !asked) asked = std::chrono::steady_clock::now();
    };
    Result<agent::RunResult> result = RunWith(MakeConfig(), MakeRequest());
    const auto ended = std::chrono::steady_clock::now();
    sink_.on_event = nullptr;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(),
              "Pi model request failed; check the selected model connection: " + c.detail);
    ASSERT_TRUE(asked.has_value());
    EXPECT_LT(ended - *asked, std::chrono::seconds(10));
    if (server) {
      EXPECT_EQ(server->Requests().size(), 4u) << "one request and three retries";
    }
    std::vector<int> announced;
    for (const agent::ModelActivity& a : Activities()) {
      if (a.phase != "retry_waiting") continue;
      announced.push_back(a.attempt);
      EXPECT_EQ(a.max_attempts, 3);
    }
    // The attempts are announced in order and counted from 1, each out of 3. With the first
    // request, which is not announced as a retry, that makes the four the server sees.
    EXPECT_THAT(announced, ::testing::ElementsAre(1, 2, 3));

    std::ifstream in(agent_dir_ + "/settings.json");
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["retry"]["maxRetries"], 3);
    // The run sets the retry count and the delay in the user's file, here 30000 to 1000, and
    // leaves the theme and the provider's timeoutMs as they were. A single wait of 30 seconds
    // would already break the ten-second bound above.
    EXPECT_EQ(settings["retry"]["baseDelayMs"], 1000);
    EXPECT_EQ(settings["retry"]["provider"]["maxRetries"], 0);
    EXPECT_EQ(settings["retry"]["provider"]["timeoutMs"], 5000);
  }
}

TEST_F(PiEngineTest, ModelActivityCarriesTheTimeSinceItsRequestBegan) {
  ChatServer server(
      {ChatServer::Delayed(ChatServer::Text("Hello"), std::chrono::milliseconds(300))});
  UseServer(server);
  PLUVO_ASSERT_OK(RunWith(MakeConfig(), MakeRequest()));
  std::map<std::string, agent::ModelActivity> by_phase;
  // The last activity of each phase wins. The count checks come first because operator[] would
  // insert a missing phase with default values, and a comparison could then pass on those.
  for (const agent::ModelActivity& a : Activities()) by_phase[a.phase] = a;
  ASSERT_TRUE(by_phase.count("waiting") && by_phase.count("replying") &&
              by_phase.count("completed"));
  // The server holds its answer back for 300 ms. "waiting" must be reported before that, not
  // together with the reply, while "replying" cannot come sooner.
  EXPECT_LT(by_phase["waiting"].elapsed_ms, 300);
  EXPECT_GE(by_phase["replying"].elapsed_ms, 300) << "the model's head came 300 ms late";
  EXPECT_GE(by_phase["completed"].elapsed_ms, by_phase["replying"].elapsed_ms);
  for (const auto& [phase, a] : by_phase) {
    // A phase begins no earlier than its request, so its own time cannot exceed the request's.
    EXPECT_LE(a.phase_elapsed_ms, a.elapsed_ms) << phase;
  }
}

TEST_F(PiEngineTest, RequestsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::function<void(agent::RunRequest&, Config&)> change;
    std::string want;
  };
  // Each case spoils one thing in an otherwise good request or its options, so the message tells
  // which check refused it.
  const std::vector<Case> cases = {
      {"no run id", [](agent::RunRequest& r, Config&) { r.run_id = agent::RunID(); },
       "Pi requires explicit session and run identities"},
      {"no control", [](agent::RunRequest& r, Config&) { r.control = nullptr; },
       "Pi requires synchronous run checkpoints"},
      {"another engine's session",
       [](agent::RunRequest& r, Config&) {
         r.binding = agent::EngineBinding{.engine_id = "weave", .session_id = "w"};
       },
       "session is owned by another engine; explicit history continuation is required"},
      {"workspace-write unauthorised",
       [](agent::RunRequest& r, Config&) { r.options.permission = "workspace-write"; },
       "workspace-write is reserved for authorized utility callers"},
      {"no provider", [](agent::RunRequest& r, Config&) { r.options.values.clear(); },
       "select an explicit Pi provider and model before running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent::RunRequest request = MakeRequest();
    Config config = MakeConfig();
    // This path also differs from kPi, so RunWith does not ask for an installed pi. Had the engine
    // got as far as starting it, the error would be another one than the case wants.
    config.executable = "/nonexistent/pi";  // nothing may start
    c.change(request, config);
    Result<agent::RunResult> result = RunWith(config, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.want);
  }
  for (const auto& entry : std::filesystem::directory_iterator(agent_dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".run-instructions-"), std::string::npos)
        << "the instruction file made before the provider check is removed";
  }
}

TEST_F(PiEngineTest, ABadSelectionAnswerLeavesTheDialogOpenForAnother) {
  Config config = MakeConfig();
  // The scripted child takes its behaviour from SCRIPTED_PI_MODE and logs the lines it receives,
  // one JSON value each, to SCRIPTED_PI_LOG. Reading that log is how a test tells what really
  // reached pi and what the engine held back.
  config.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py";
  config.environment->push_back("SCRIPTED_PI_MODE=rpc");
  config.environment->push_back("SCRIPTED_PI_LOG=" + dir_.Join("lines.jsonl"));
  sink_.on_event = [&](const agent::Event& e) {
    if (e.kind != agent::kEventInteractionRequested) return;
    const agent::InteractionRequest& asked = *e.interaction->request;
    // The dialog's id joins the digest of the run id and pi's own request id, q1, so the same q1
    // in another run gives another id.
    EXPECT_EQ(asked.id.String(), "pi-" + internal::ShortDigest("r1") + "q1");
    EXPECT_EQ(asked.actions.size(), 4u);
    // Both answers are queued at once. select-7 names no option and is refused, and the dialog
    // must stay open for select-1, which picks b, as options count from 0.
    for (const std::string action : {"select-7", "select-1"}) {
      agent::InteractionResponse answer;
      answer.interaction_id = asked.id;
      answer.action_id = action;
      interactions_->Push(answer);
    }
  };
  // A dialog closed by the bad answer would leave the good one unanswered until the limit.
  auto [limited, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<agent::RunResult> result = RunWith(config, MakeRequest(), limited);
  PLUVO_ASSERT_OK(result);
  EXPECT_EQ(result->final_message->content, "chose b");
  std::ifstream lines(dir_.Join("lines.jsonl"));
  int answers = 0;
  for (std::string line; std::getline(lines, line);) {
    answers += nlohmann::json::parse(line)["type"] == "extension_ui_response";
  }
  EXPECT_EQ(answers, 1) << "the index beyond the options never reached pi";
  EXPECT_TRUE(control_->closed.empty());
}

TEST_F(PiEngineTest, SteeringInputReachesPiMarkedAndIsPublishedWhenPiTakesItIn) {
  Config config = MakeConfig();
  config.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py";
  config.environment->push_back("SCRIPTED_PI_MODE=rpc");
  config.environment->push_back("SCRIPTED_PI_LOG=" + dir_.Join("lines.jsonl"));
  const std::string file = dir_.Join("notes.txt");
  // Reports whatever attachment it is asked about as a file. That kind is what steering refuses;
  // the path is never created, so the refusal cannot depend on its contents.
  config.attachment_resolver = std::make_shared<AttachmentResolverFunc>(
      [file](const Context&, const agent::Attachment&) -> Result<ResolvedAttachment> {
        return ResolvedAttachment{.kind = std::string(kAttachmentFile), .path = file};
      });
  auto inputs = std::make_shared<agent::internal::RunInputMailbox>();
  agent::RunRequest request = MakeRequest();
  request.inputs = inputs;
  std::shared_ptr<agent::RunInputDelivery> text_input, file_input;
  std::thread answer;
  std::optional<agent::InteractionID> dialog;
  // The steps hang on each other. The dialog opens and the first input is submitted; once pi takes
  // it in, its user message is published and the second is submitted; when that one is settled the
  // dialog is answered and the run can end. Keeping the dialog open that long keeps the run alive
  // for both inputs.
  sink_.on_event = [&](const agent::Event& e) {
    if (e.kind == agent::kEventInteractionRequested) {
      dialog = e.interaction->request->id;
      text_input = *inputs->Submit({.id = "in-1", .text = "also this"});
    }
    if (e.kind == agent::kEventMessageCompleted && e.message->role == "user") {
      agent::Attachment a;
      a.id = "att";
      file_input = *inputs->Submit({.id = "in-2", .text = "and a file", .attachments = {a}});
      // Needs a thread of its own: this hook runs inside Publish, and waiting here would hold up
      // the engine that has to settle the delivery. The delivery is captured by value, so the
      // thread shares its ownership.
      answer = std::thread([&, delivery = file_input] {
        (void)delivery->Wait(Context::Background());
        agent::InteractionResponse pick;
        pick.interaction_id = *dialog;
        pick.action_id = "select-0";
        interactions_->Push(pick);
      });
    }
  };
  auto [limited, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<agent::RunResult> result = RunWith(config, request, limited);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program. If the hook never got that far there is
  // no thread to join.
  if (answer.joinable()) answer.join();
  PLUVO_ASSERT_OK(result);
  EXPECT_EQ(result->final_message->content, "chose a");

  ASSERT_TRUE(text_input && file_input);
  EXPECT_EQ(text_input->Outcome().first,
            (agent::RunInputResult{.attempted = true, .accepted = true}));
  auto [file_result, file_err] = file_input->Outcome();
  // The refusal settles this one input and leaves the run going, as the final answer above shows.
  EXPECT_FALSE(file_result.accepted);
  EXPECT_EQ(file_err.Message(), "file attachments require a new run");

  std::vector<std::string> steered;
  std::ifstream lines(dir_.Join("lines.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json command = nlohmann::json::parse(line);
    if (command["type"] == "steer") steered.push_back(command["message"]);
  }
  // Exactly one steer line: the first input, its id in a marker line ahead of the text. The
  // refused file input sent nothing to pi.
  EXPECT_THAT(steered, ::testing::ElementsAre("[pluvo-input:in-1]\nalso this"));
  bool echoed = false;
  for (const agent::Event& e : sink_.Events()) {
    // The published message has the input's own id and its text without the marker, so the marker
    // stays between the engine and pi.
    echoed = echoed || (e.kind == agent::kEventMessageCompleted && e.message->item_id == "in-1" &&
                        e.message->role == "user" && e.message->content == "also this");
  }
  EXPECT_TRUE(echoed);
}

TEST_F(PiEngineTest, ACancelWhileSteeringIsPendingKillsTheGroupAtOnce) {
  Config config = MakeConfig();
  config.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py";
  config.environment->push_back("SCRIPTED_PI_MODE=rpc-stubborn");
  config.environment->push_back("SCRIPTED_PI_LOG=" + dir_.Join("lines.jsonl"));
  // A graceful stop of this child would take two interrupt limits: abort unanswered, then
  // an end of input it ignores.
  config.interrupt_timeout = std::chrono::seconds(10);
  auto inputs = std::make_shared<agent::internal::RunInputMailbox>();
  agent::RunRequest request = MakeRequest();
  request.inputs = inputs;
  std::shared_ptr<agent::RunInputDelivery> input;
  std::thread canceller;
  auto [ctx, cancel] = WithCancel(Context::Background());
  sink_.on_event = [&, cancel = cancel](const agent::Event& e) {
    if (e.kind != agent::kEventInteractionRequested) return;
    input = *inputs->Submit({.id = "in-1", .text = "wait"});
    // Waits for the delivery on another thread and then cancels. The hook has to return first,
    // because it is called from Publish and the run cannot handle the input while it is blocked
    // there.
    canceller = std::thread([input, cancel] {
      (void)input->Wait(Context::Background());
      cancel();
    });
  };
  const auto started = std::chrono::steady_clock::now();
  Result<agent::RunResult> result = RunWith(config, request, ctx);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), ErrCanceled())) << result.error().Message();
  // A graceful stop would need up to two limits of 10 seconds, so ending within one shows that the
  // group was killed straight away.
  EXPECT_LT(took, std::chrono::seconds(10)) << "no graceful stop was tried";
  PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 0);
}

TEST_F(PiEngineTest, AnExpiredDialogIsClosedWithoutAnsweringPi) {
  Config config = MakeConfig();
  config.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py";
  config.environment->push_back("SCRIPTED_PI_MODE=rpc-timeout");
  config.environment->push_back("SCRIPTED_PI_LOG=" + dir_.Join("lines.jsonl"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ends the run: nobody answers the dialog here, so the test cancels as soon as the expiry has
  // been reported. The failed result below comes from this cancel.
  control_->on_close = [cancel = cancel] { cancel(); };
  Result<agent::RunResult> result = RunWith(config, MakeRequest(), ctx);
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(control_->closed.size(), 1u);
  EXPECT_EQ(control_->closed[0].first, "pi-" + internal::ShortDigest("r1") + "q1");
  EXPECT_EQ(control_->closed[0].second, "Pi request expired");
  std::ifstream lines(dir_.Join("lines.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Expiry is told to the coordinator alone; no answer may be made up and sent to pi for a
    // dialog that ran out.
    EXPECT_NE(nlohmann::json::parse(line)["type"], "extension_ui_response");
  }
}

// An answer whose updates pass the client's line bound stops the run with a refusal that
// names the bound in both languages, after the deltas that arrived were published.
TEST_F(PiEngineTest, AnAnswerAboveTheLineBoundIsRefusedWithTheBound) {
  // 3 MiB in 12 pieces of 256 KiB. A line with one piece fits under the 1 MiB bound, so deltas get
  // through first, but a line with the whole answer cannot fit.
  ChatServer server({ChatServer::Streamed(std::string(3u << 20, 'a'), 256 * 1024)});
  UseServer(server);
  Config config = MakeConfig();
  config.max_message_bytes = 1u << 20;
  Result<agent::RunResult> result = RunWith(config, MakeRequest());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), kErrMessageTooLarge)) << result.error().Message();
  EXPECT_NE(result.error().Message().find("超过 1 MiB 的上限"), std::string::npos);
  EXPECT_NE(result.error().Message().find("passed the 1 MiB bound"), std::string::npos);
  size_t streamed = 0;
  for (const agent::Event& e : sink_.Events()) {
    if (e.kind == agent::kEventMessageDelta && e.message) streamed += e.message->delta.size();
  }
  EXPECT_GT(streamed, 0u) << "the deltas before the refusal were not published";
}

// pi sends every update of an answer with the whole message so far, twice; the managed
// extension leaves each with only what it adds. So an answer of 160 KB in 1 KB pieces under
// a 256 KB line bound completes whole, where its later updates would have carried 320 KB,
// and the deltas published join to the answer.
TEST_F(PiEngineTest, EachUpdateOfALongAnswerCarriesOnlyWhatItAdds) {
  std::string text;
  // Numbered lines make every stretch of the text different, so a piece that is lost, repeated or
  // out of order changes the joined result. A single repeated character would hide a swap.
  for (int i = 0; text.size() < (160u << 10); ++i) text += "line " + std::to_string(i) + " of the answer\n";
  text += "end.";
  ChatServer server({ChatServer::Streamed(text, 1024)});
  UseServer(server);
  Config config = MakeConfig();
  config.max_message_bytes = 256u << 10;
  Result<agent::RunResult> result = RunWith(config, MakeRequest());
  PLUVO_ASSERT_OK(result);
  ASSERT_TRUE(result->final_message.has_value());
  // Compared inside EXPECT_TRUE, so a failure prints a short note and not two texts of 160 KB.
  EXPECT_TRUE(result->final_message->content == text) << "the final answer differs";
  std::string streamed;
  for (const agent::Event& e : sink_.Events()) {
    if (e.kind == agent::kEventMessageDelta && e.message) streamed += e.message->delta;
  }
  EXPECT_TRUE(streamed == text) << "the deltas join to " << streamed.size() << " bytes";
}

TEST_F(PiEngineTest, AnEmptyLineFromPiFailsTheRun) {
  Config config = MakeConfig();
  config.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py";
  config.environment->push_back("SCRIPTED_PI_MODE=rpc-empty-line");
  config.environment->push_back("SCRIPTED_PI_LOG=" + dir_.Join("lines.jsonl"));
  Result<agent::RunResult> result = RunWith(config, MakeRequest());
  ASSERT_FALSE(result.ok());
  // An empty line is not a JSON value and is treated like any other malformed line: the run fails
  // instead of skipping it and reading on.
  EXPECT_EQ(result.error().Message(), "Pi emitted invalid JSONL");
}

}  // namespace
}  // namespace pluvo::agentpi

namespace pluvo::agentpi {
namespace {

TEST_F(PiEngineTest, AKeptPiTakesTheSessionsNextRunOnlyWhenWhatItWasStartedWithHolds) {
  // The answers are used up in order across the whole test: one for step 1, two for step 2 with
  // its tool call, one each for steps 3 to 5, and the hanging one for the cancelled run. A step
  // that made one request too many would take the next step's answer.
  ChatServer server({ChatServer::Text("one"),
                     ChatServer::ToolCall("call-2", "studio_echo", {{"text", "ping"}}),
                     ChatServer::Text("two"), ChatServer::Text("three"), ChatServer::Text("four"),
                     ChatServer::Text("five"), ChatServer::Hang("Thinking about it")});
  UseServer(server);
  // There is room for two, so the count of 1 after each step is not forced by the bound: a pi that
  // was not taken has to be closed because another replaced it for the session.
  std::shared_ptr<WarmProcesses> warm =
      WarmProcesses::New({.max_idle = 2, .idle_timeout = std::chrono::minutes(1)});
  MCPServer echo;
  echo.name = "studio";
  echo.command = "/usr/bin/node";
  echo.args = {PLUVO_AGENTPI_TESTDATA "/mcp_echo_server.cjs", PLUVO_NPM_DIR};
  echo.required = true;

  PhaseLog phases;
  const Context observed = phases.Observe(Context::Background());
  std::optional<agent::EngineBinding> binding;
  struct Step {
    std::string name;
    std::string instructions = "Be brief.";
    bool with_servers = true;
    bool touch_history = false;
    bool kept;     // the run went on in the pi the last one left
    bool refused;  // the kept pi was tried and could not take the run
    std::string answer;
  };
  const std::vector<Step> steps = {
      {.name = "the session's first run starts pi",
       .kept = false,
       .refused = false,
       .answer = "one"},
      {.name = "the next run goes on in it, with its own servers and run variables",
       .kept = true,
       .refused = false,
       .answer = "two"},
      {.name = "other instructions start a pi of their own",
       .instructions = "Be terse.",
       .kept = false,
       .refused = false,
       .answer = "three"},
      {.name = "a history touched since starts afresh",
       .instructions = "Be terse.",
       .touch_history = true,
       .kept = false,
       .refused = false,
       .answer = "four"},
      {.name = "servers offering other tools start afresh",
       .instructions = "Be terse.",
       .with_servers = false,
       .kept = false,
       .refused = true,
       .answer = "five"},
  };
  const std::string session_file =
      agent_dir_ + "/sessions/pi-" + internal::ShortDigest("s1") + ".jsonl";
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    if (step.touch_history) {
      // Sets both times of the session file to one second after the epoch. The contents stay the
      // same, so it is the changed time alone that must make the kept pi unfit.
      const timespec times[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, session_file.c_str(), times, 0), 0);
    }
    Config config = MakeConfig();
    config.warm = warm;
    // Naming ECHO_RUN as a run variable keeps its value out of the comparison with the kept pi. It
    // differs in each step, yet step 2 goes on in the pi of step 1, which must then pass on the
    // new value, run-2.
    config.run_environment_names = {"ECHO_RUN"};
    config.environment->push_back("ECHO_RUN=run-" + std::to_string(i + 1));
    if (step.with_servers) config.mcp_servers = {echo};
    agent::RunRequest request = MakeRequest("Step " + std::to_string(i + 1), step.instructions);
    request.run_id = agent::RunID("r" + std::to_string(i + 1));
    request.binding = binding;
    phases.Clear();
    sink_.Clear();
    Result<agent::RunResult> result = RunWith(config, request, observed);
    PLUVO_ASSERT_OK(result);
    EXPECT_EQ(result->final_message->content, step.answer);
    binding = result->binding;
    const auto has = [&](std::string_view phase) { return phases.Has(phase); };
    // The two phases tell three outcomes apart. A kept pi that took the run gives a bind and no
    // spawn; one that was tried and refused gives both; one ruled out beforehand, by other
    // instructions or a touched history, gives a spawn and no bind. A difference in the servers'
    // tools shows only once the bind is tried.
    EXPECT_EQ(has("process_spawn"), !step.kept);
    EXPECT_EQ(has("warm_bind"), step.kept || step.refused);
    EXPECT_EQ(warm->Idle(), 1u) << "the run left its pi for the next";
    if (step.answer == "two") {
      std::optional<agent::ToolEvent> completed;
      for (const agent::Event& e : sink_.Events()) {
        if (e.kind == agent::kEventToolCompleted) completed = e.tool;
      }
      ASSERT_TRUE(completed.has_value());
      EXPECT_THAT(completed->output, HasSubstr("in run-2")) << "the run's own variables";
      // Requests are numbered per run, as in a pi of the run's own.
      std::vector<agent::ModelActivity> activities = Activities();
      ASSERT_FALSE(activities.empty());
      EXPECT_EQ(activities.front().request_id, "request-1");
    }
  }

  // A cancelled run leaves nothing kept and no process behind.
  auto [ctx, cancel] = WithCancel(observed);
  sink_.on_event = [cancel = cancel](const agent::Event& e) {
    if (e.kind == agent::kEventMessageDelta) cancel();
  };
  Config config = MakeConfig();
  config.warm = warm;
  agent::RunRequest request = MakeRequest("Step 6", "Be terse.");
  request.run_id = agent::RunID("r6");
  request.binding = binding;
  Result<agent::RunResult> cancelled = RunWith(config, request, ctx);
  sink_.on_event = nullptr;
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled())) << cancelled.error().Message();
  // Step 5 left one pi in the pool, so a count of 0 means that one is gone as well: the session
  // keeps neither it nor the cancelled run's.
  EXPECT_EQ(warm->Idle(), 0u);
  PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 0);
}

TEST_F(PiEngineTest, KeptPisAreBoundedInNumberAndIdleTime) {
  ChatServer server({ChatServer::Text("a"), ChatServer::Text("b"), ChatServer::Text("c")});
  UseServer(server);
  // Two sessions each leave a pi while there is room for one, so keeping the second closes the
  // first. The later checks then only wait: the last pi must end after 2 idle seconds without
  // another run to prompt it.
  std::shared_ptr<WarmProcesses> warm =
      WarmProcesses::New({.max_idle = 1, .idle_timeout = std::chrono::seconds(2)});
  for (const char* session : {"s1", "s2"}) {
    Config config = MakeConfig();
    config.warm = warm;
    agent::RunRequest request = MakeRequest();
    request.session_id = agent::SessionID(session);
    PLUVO_ASSERT_OK(RunWith(config, request));
  }
  EXPECT_EQ(warm->Idle(), 1u) << "the longest idle was closed to stay within the bound";
  PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 1);
  PLUVO_EXPECT_EVENTUALLY(warm->Idle() == 0u) << "nothing waits past the idle time";
  PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 0);
}

// A pi started ahead of a session's first run is taken by that run, which hands it its servers
// and variables as it would a kept pi; a run it does not fit starts its own and the one started
// ahead is closed. A session's start is not repeated while one is kept or starting.
TEST_F(PiEngineTest, APiStartedAheadServesTheSessionsFirstRunWhenItFits) {
  ChatServer server({ChatServer::ToolCall("call-1", "studio_echo", {{"text", "ping"}}),
                     ChatServer::Text("one"), ChatServer::Text("two")});
  UseServer(server);
  MCPServer echo;
  echo.name = "studio";
  echo.command = "/usr/bin/node";
  echo.args = {PLUVO_AGENTPI_TESTDATA "/mcp_echo_server.cjs", PLUVO_NPM_DIR};
  echo.required = true;
  PhaseLog phases;
  const Context observed = phases.Observe(Context::Background());
  struct Case {
    std::string name;
    std::string session;
    std::string run_instructions;
    bool taken;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {.name = "the first run takes it, with its servers and run variables",
       .session = "s1",
       .run_instructions = "Be brief.",
       .taken = true,
       .answer = "one"},
      {.name = "other instructions since start a pi of their own",
       .session = "s2",
       .run_instructions = "Be terse.",
       .taken = false,
       .answer = "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool for each case, so the second case's count is not raised by the pi the first one left.
    std::shared_ptr<WarmProcesses> warm =
        WarmProcesses::New({.max_idle = 2, .idle_timeout = std::chrono::minutes(1)});
    // Started as the server starts it: none of the run's servers or variables.
    Config ahead = MakeConfig();
    ahead.run_environment_names = {"ECHO_RUN"};
    PLUVO_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Engine> made, Engine::New(ahead));
    // The pool calls the start at a time of its own, so the start function shares ownership of the
    // engine instead of referring to a local.
    std::shared_ptr<Engine> engine = std::move(made);
    const agent::RunRequest first = MakeRequest("Step 1", "Be brief.");
    const StartAheadRequest likely{.session_id = agent::SessionID(c.session),
                                   .project_id = first.project_id,
                                   .prompt = first.prompt,
                                   .options = first.options};
    auto start = [engine, likely](const Context& ctx) {
      return engine->StartProcessAhead(ctx, likely);
    };
    // Must be the name the run itself will arrive at. A start kept under any other key would not
    // be found, and the run would start a second pi.
    const std::string pi_session = PiSessionName(likely.session_id, std::nullopt);
    ASSERT_TRUE(warm->StartAhead(pi_session, start));
    EXPECT_FALSE(warm->StartAhead(pi_session, start)) << "one start per session";

    Config config = MakeConfig();
    config.warm = warm;
    config.run_environment_names = {"ECHO_RUN"};
    config.environment->push_back("ECHO_RUN=run-1");
    config.mcp_servers = {echo};
    agent::RunRequest request = MakeRequest("Step 1", c.run_instructions);
    request.session_id = agent::SessionID(c.session);
    phases.Clear();
    sink_.Clear();
    // The run waits for a start still under way rather than starting a second pi.
    Result<agent::RunResult> result = RunWith(config, request, observed);
    PLUVO_ASSERT_OK(result);
    EXPECT_EQ(result->final_message->content, c.answer);
    const auto has = [&](std::string_view phase) { return phases.Has(phase); };
    // The start ahead does not run under the observed context, so the log holds the run's own
    // phases alone. A run that took the waiting pi shows a bind, no spawn and no wait for MCP
    // servers; the other shows the reverse.
    EXPECT_EQ(has("warm_bind"), c.taken);
    EXPECT_EQ(has("process_spawn"), !c.taken);
    EXPECT_EQ(has("mcp_ready_wait"), !c.taken);
    if (c.taken) {
      std::optional<agent::ToolEvent> completed;
      for (const agent::Event& e : sink_.Events()) {
        if (e.kind == agent::kEventToolCompleted) completed = e.tool;
      }
      ASSERT_TRUE(completed.has_value()) << "the run's servers became the pi's tools";
      EXPECT_THAT(completed->output, HasSubstr("in run-1")) << "the run's own variables";
      EXPECT_EQ(completed->status, "succeeded");
    }
    EXPECT_EQ(warm->Idle(), 1u) << "the run left its pi for the next";
    // With the session's one kept pi gone nothing is left: no other pi (and none of the
    // servers' processes, which share its environment) stays.
    warm->Discard(pi_session);
    PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 0);
  }
}

// A pi started ahead that no run takes ends after the idle time, the starts under way count
// against the bound, and a session deleted while its pi starts keeps none.
TEST_F(PiEngineTest, PisStartedAheadAreBoundedAndEndWhenUnused) {
  ChatServer server({ChatServer::Text("unused")});
  UseServer(server);
  std::shared_ptr<WarmProcesses> warm =
      WarmProcesses::New({.max_idle = 1, .idle_timeout = std::chrono::seconds(1)});
  PLUVO_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Engine> made, Engine::New(MakeConfig()));
  std::shared_ptr<Engine> engine = std::move(made);
  const agent::RunRequest first = MakeRequest();
  const StartAheadRequest likely{.session_id = agent::SessionID("s3"),
                                 .project_id = first.project_id,
                                 .prompt = first.prompt,
                                 .options = first.options};
  // Each start below waits for the test's word, so that it is under way while the test acts.
  std::promise<void> go;
  // share() gives a future that can be copied along with the function and waited on through a
  // const copy, which a plain future does not allow.
  ASSERT_TRUE(
      warm->StartAhead("s3", [engine, likely, ready = go.get_future().share()](const Context& ctx) {
        ready.wait();
        return engine->StartProcessAhead(ctx, likely);
      }));
  // Nothing is idle yet, but the start for s3 is under way and takes the single place, so this one
  // is turned down.
  EXPECT_FALSE(warm->StartAhead("s4", [engine, likely](const Context& ctx) {
    return engine->StartProcessAhead(ctx, likely);
  })) << "the bound counts starts under way";
  go.set_value();
  PLUVO_EXPECT_EVENTUALLY(ProcessesOf(agent_dir_) == 1);
  PLUVO_EXPECT_EVENTUALLY(warm->Idle() == 0u && ProcessesOf(agent_dir_) == 0)
      << "nothing waits past the idle time";

  // A session deleted while its pi is still starting keeps none.
  std::promise<void> discarded;
  ASSERT_TRUE(warm->StartAhead(
      "s5", [engine, likely, ready = discarded.get_future().share()](const Context& ctx) {
        ready.wait();
        return engine->StartProcessAhead(ctx, likely);
      }));
  // Comes before the start is let go, so the pi is made only after its session was discarded. It
  // must then be closed on arrival instead of being kept.
  warm->Discard("s5");
  discarded.set_value();
  // The call is its own probe: it returns false while the discarded start still holds the place
  // and true once that is free. Its start function returns an error, so the successful try
  // launches no process and leaves nothing in the pool.
  PLUVO_EXPECT_EVENTUALLY(warm->StartAhead("s6", [](const Context&) -> Result<WarmProcess> {
    return Error("not started");
  })) << "the slot of the discarded start is free again";
  PLUVO_EXPECT_EVENTUALLY(warm->Idle() == 0u && ProcessesOf(agent_dir_) == 0);
}

// Kept pi and pi starting ahead share one bound: the start for a newly opened session
// displaces the longest idle one and begins only once that one has gone.
TEST_F(PiEngineTest, KeptAndStartingPisShareOneBound) {
  ChatServer server({ChatServer::Text("unused")});
  UseServer(server);
  std::shared_ptr<WarmProcesses> warm =
      WarmProcesses::New({.max_idle = 2, .idle_timeout = std::chrono::minutes(1)});
  PLUVO_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Engine> made, Engine::New(MakeConfig()));
  std::shared_ptr<Engine> engine = std::move(made);
  const agent::RunRequest base = MakeRequest();
  auto likely = [&](const std::string& session) {
    return StartAheadRequest{.session_id = agent::SessionID(session),
                             .project_id = base.project_id,
                             .prompt = base.prompt,
                             .options = base.options};
  };
  // Waits for each pi to be kept before starting the next, so s1 has certainly been idle longer
  // than s2 and is the one to be displaced. The plain session id serves as the key here because no
  // run has to find these.
  for (const std::string session : {"s1", "s2"}) {
    ASSERT_TRUE(warm->StartAhead(session, [engine, request = likely(session)](const Context& ctx) {
      return engine->StartProcessAhead(ctx, request);
    }));
    PLUVO_ASSERT_EVENTUALLY(warm->Idle() == (session == "s1" ? 1u : 2u));
  }
  ASSERT_EQ(ProcessesOf(agent_dir_), 2);
  // -1 means the start has not run yet, as a process count cannot be negative. The counter is
  // shared with the start function, which may still be held by the pool when the test ends.
  auto alive_at_start = std::make_shared<std::atomic<int>>(-1);
  ASSERT_TRUE(warm->StartAhead(
      "s3", [engine, request = likely("s3"), alive_at_start, dir = agent_dir_](const Context& ctx) {
        alive_at_start->store(ProcessesOf(dir));
        return engine->StartProcessAhead(ctx, request);
      }));
  PLUVO_ASSERT_EVENTUALLY(alive_at_start->load() >= 0);
  // Two pi were kept and two is the bound, so one must be gone before the third begins: 1 is seen.
  // A 2 would mean three pi alive together for a while.
  EXPECT_EQ(alive_at_start->load(), 1) << "the start began beside both kept pi";
  // Settles at two again, the pi that was not displaced and the new one, in the pool's count and
  // in real processes alike.
  PLUVO_EXPECT_EVENTUALLY(warm->Idle() == 2u && ProcessesOf(agent_dir_) == 2);
}

}  // namespace
}  // namespace pluvo::agentpi
