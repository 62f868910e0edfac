/*
 * Drives Client against a scripted tool process, where the request id picks how the process
 * behaves, and checks the exact error text or the JSON that comes back. The recording and
 * streaming hosts stand at the other end of host callbacks, with switches that make them fail,
 * throw or block. Together the tests cover the request line, the environment, size limits,
 * callbacks, progress reports, cancellation and deadlines. Results are compared as parsed JSON, so
 * key order and spacing do not matter.
 */
#include "packages/modelplugins/toolrpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::modelplugins::toolrpc {
namespace {

namespace api = pluginapi;

const std::string kTool = std::string(PLUVO_TOOLRPC_TESTDATA) + "/tool.py";

// The mode is sent as the request's id. No host is set, so a test that needs callbacks adds one to
// the returned request.
api::ToolRequest ToolCall(const std::string& mode, std::string arguments = "{}") {
  return {.id = mode,
          .arguments = json::Raw(std::move(arguments)),
          .scope = {.session_id = "s1", .run_id = "r1"}};
}

// Success becomes "(ok)", so a request that should have failed gives a readable mismatch instead
// of a call to error() on a good result.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.ok() ? "(ok)" : result.error().Message();
}

nlohmann::json Parsed(const std::string& text) { return nlohmann::json::parse(text); }

// A host that answers every call with its output (or error) and records what it was asked;
// with events set it streams them first, when it is called as a streaming host.
class RecordingHost : public api::ToolHost {
 public:
  // Runs on a callback thread. The call is recorded before any switch acts, so it is listed even
  // when the host then blocks, throws or fails.
  Result<json::Raw> Call(const Context& ctx, std::string_view method,
                         const json::Raw& input) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(method) + " " + input.text());
    }
    // Wait returns when the request's context ends; the lock is already released, so Calls() still
    // works while this blocks.
    if (slow_) ctx.Wait();
    if (throws_) throw std::runtime_error("host broke");
    if (error_) return error_;
    return output_;
  }

  // This and the other setters take no lock, so they must be called before the request starts.
  void Answer(std::string output) { output_ = json::Raw(std::move(output)); }
  void Fail(Error err) { error_ = std::move(err); }
  void Throw() { throws_ = true; }
  void Slow() { slow_ = true; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  json::Raw output_{"{\"ok\":true}"};
  Error error_;
  bool throws_ = false;
  bool slow_ = false;
};

// Derives from both interfaces, which is what lets the client find the streaming one through a
// dynamic_cast on the ToolHost.
class StreamingHost : public RecordingHost, public api::StreamingToolHost {
 public:
  Result<json::Raw> CallWithEvents(const Context& ctx, std::string_view method,
                                   const json::Raw& input,
                                   const api::ToolEventFunc& emit) override {
    // Both events go out before Call yields the output, so the process reads them ahead of the
    // final host reply.
    for (const char* event : {"{\"n\":1}", "{\"n\":2}"}) PLUVO_TRY(emit(json::Raw(event)));
    return Call(ctx, method, input);
  }
};

// Each error text tells which check refused the process. "Did not complete" comes after the output
// has ended, from a missing final reply or an exit status that is not clean. "Invalid plugin
// response" comes from Accept, for example when a line follows the final reply. A progress line
// fails because Execute passes an empty progress function, and control_reply gets through Exchange
// but is turned down by Execute.
TEST(ToolRPCClientTest, MisbehavingProcessesFail) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent", "plugin execution did not complete"},
      {"exit_after_reply", "plugin execution did not complete"},
      {"blank_line", "invalid plugin response"},
      {"late_line", "invalid plugin response"},
      {"wrong_protocol", "invalid plugin response"},
      {"result_and_control", "plugin operation failed"},
      {"neither", "plugin operation failed"},
      {"reported_error", "plugin operation failed"},
      {"no_such_mode", "plugin operation failed"},
      {"progress", "invalid control progress"},
      {"control_reply", "invalid tool result"},
      // Without a host on the request a callback has nowhere to go.
      {"host_call", "invalid host callback"},
  };
  const Client client{.executable = kTool};
  for (const Case& c : cases) {
    Result<api::ToolResult> result = client.Execute(Context::Background(), ToolCall(c.mode));
    EXPECT_EQ(ErrorText(result), c.error) << c.mode;
  }
}

TEST(ToolRPCClientTest, RequestLineArgumentsAndEnvironment) {
  const Client client{.executable = kTool, .args = {"--manage"}};
  api::ToolRequest request = ToolCall("echo", R"({"query": [1, 2]})");
  request.values = {{"endpoint", "http://127.0.0.1:8188"}};
  Result<api::ToolResult> echoed = client.Execute(Context::Background(), request);
  PLUVO_ASSERT_OK(echoed);
  const nlohmann::json line = Parsed(echoed->text);
  // The expected line has no "host" key, as the request carries no host.
  EXPECT_EQ(line, Parsed(R"({"protocol": 1, "method": "tools.call",
      "input": {"id": "echo", "arguments": {"query": [1, 2]},
                "scope": {"sessionId": "s1", "runId": "r1"},
                "values": {"endpoint": "http://127.0.0.1:8188"}}})"));
  EXPECT_EQ(Parsed(echoed->data.text()), Parsed(R"({"argv": ["--manage"]})"));

  ::setenv("HTTPS_PROXY", "http://proxy.local:3128", 1);
  ::setenv("QUORVEL_SECRETS_KEY", "never-passed", 1);
  Result<api::ToolResult> env = client.Execute(Context::Background(), ToolCall("environment"));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("QUORVEL_SECRETS_KEY");
  // Checked after both variables are unset, so a failure that returns here leaves nothing behind
  // for later tests.
  PLUVO_ASSERT_OK(env);
  const nlohmann::json data = Parsed(env->data.text());
  // The working directory is the one holding the executable, not that of the test.
  EXPECT_EQ(data["cwd"], PLUVO_TOOLRPC_TESTDATA);
  EXPECT_EQ(data["env"]["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(data["env"]["LANG"], "C.UTF-8");
  // Passed on because its name is in kPassedVariables; the two names checked below are not in that
  // list, so they must be absent even if the parent has them.
  EXPECT_EQ(data["env"]["HTTPS_PROXY"], "http://proxy.local:3128");
  EXPECT_FALSE(data["env"].contains("QUORVEL_SECRETS_KEY"));
  EXPECT_FALSE(data["env"].contains("HOME"));
}

TEST(ToolRPCClientTest, RequestsThatNeverStart) {
  // With its quotes the argument is 2097154 bytes, which already puts the request line over the
  // limit.
  std::string huge = "\"" + std::string(2097152, 'a') + "\"";
  Result<api::ToolResult> large =
      Client{.executable = kTool}.Execute(Context::Background(), ToolCall("echo", huge));
  EXPECT_EQ(ErrorText(large), "plugin request exceeds limits");
  // Here the line is fine and the start itself fails, which gives a different text from the size
  // refusal above.
  Result<api::ToolResult> missing =
      Client{.executable = "/nonexistent/tool"}.Execute(Context::Background(), ToolCall("echo"));
  EXPECT_EQ(ErrorText(missing), "plugin executable unavailable");
}

TEST(ToolRPCClientTest, HostCallbacks) {
  const Client client{.executable = kTool};
  {
    auto host = std::make_shared<RecordingHost>();
    host->Answer(R"({"bytes":3})");
    api::ToolRequest request = ToolCall("host_call");
    request.host = host;
    Result<api::ToolResult> result = client.Execute(Context::Background(), request);
    PLUVO_ASSERT_OK(result);
    EXPECT_EQ(Parsed(result->text), Parsed(R"({"protocol": 1, "output": {"bytes": 3}})"));
    // The recorded text still has the space after the colon: the input reaches the host as the
    // process wrote it, not serialised again.
    EXPECT_THAT(host->Calls(), ::testing::ElementsAre(R"(files@1/read {"path": "a"})"));
  }
  // A failing, throwing or oversized host answer reaches the process only as the fixed
  // error text.
  const std::vector<std::function<void(RecordingHost&)>> failures = {
      [](RecordingHost& h) { h.Fail(Error("disk path /secret/x unreadable")); },
      [](RecordingHost& h) { h.Throw(); },
      [](RecordingHost& h) { h.Answer("\"" + std::string(2097152, 'b') + "\""); },
  };
  // The request itself succeeds in all three cases: a host failure is an answer to the process,
  // which may carry on and send its final reply.
  for (size_t i = 0; i < failures.size(); ++i) {
    auto host = std::make_shared<RecordingHost>();
    failures[i](*host);
    api::ToolRequest request = ToolCall("host_call");
    request.host = host;
    Result<api::ToolResult> result = client.Execute(Context::Background(), request);
    PLUVO_ASSERT_OK(result) << i;
    EXPECT_EQ(Parsed(result->text), Parsed(R"({"protocol": 1, "error": "host_operation_failed"})"))
        << i;
  }
}

TEST(ToolRPCClientTest, HostReplyThatCannotBeSentEndsTheRequest) {
  // The output fits its own bound, but its reply line does not.
  auto host = std::make_shared<RecordingHost>();
  // 2097150 letters and two quotes make 2097152 bytes, two fewer than the oversized answer in the
  // test above. Wrapped in a reply the line is too long, so Send fails, the process is killed and
  // reading ends without a final reply.
  host->Answer("\"" + std::string(2097150, 'c') + "\"");
  api::ToolRequest request = ToolCall("host_call");
  request.host = host;
  Result<api::ToolResult> result =
      Client{.executable = kTool}.Execute(Context::Background(), request);
  EXPECT_EQ(ErrorText(result), "plugin execution did not complete");
}

TEST(ToolRPCClientTest, HostEventsOnlyFromStreamingHosts) {
  const Client client{.executable = kTool};
  auto streaming = std::make_shared<StreamingHost>();
  api::ToolRequest request = ToolCall("host_events");
  request.host = streaming;
  Result<api::ToolResult> streamed = client.Execute(Context::Background(), request);
  PLUVO_ASSERT_OK(streamed);
  EXPECT_EQ(Parsed(streamed->data.text()), Parsed(R"({"events": [{"n": 1}, {"n": 2}]})"));
  EXPECT_EQ(Parsed(streamed->text), Parsed(R"({"protocol": 1, "output": {"ok": true}})"));

  // The process asks for events here too, but this host lacks the streaming interface, so a plain
  // Call answers and the event list stays empty.
  request.host = std::make_shared<RecordingHost>();
  Result<api::ToolResult> plain = client.Execute(Context::Background(), request);
  PLUVO_ASSERT_OK(plain);
  EXPECT_EQ(Parsed(plain->data.text()), Parsed(R"({"events": []})"));
}

// The second host call is refused because the callback slot is taken, and the early final reply
// because a callback is still running.
TEST(ToolRPCClientTest, OneHostCallbackAtATime) {
  const Client client{.executable = kTool};
  struct Case {
    std::string mode;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"two_host_calls", "invalid host callback"},
                                         {"reply_during_call", "plugin operation failed"}}) {
    auto host = std::make_shared<RecordingHost>();
    // Without this the first callback could finish before the next line is read, and the outcome
    // would depend on timing. The failing request cancels its own context, which releases the
    // host.
    host->Slow();  // held until the request's context ends
    api::ToolRequest request = ToolCall(c.mode);
    request.host = host;
    EXPECT_EQ(ErrorText(client.Execute(Context::Background(), request)), c.error) << c.mode;
  }
}

// Signal 0 sends nothing and only probes for the pid. It still succeeds for a zombie, so the third
// field of the stat file is read as well: "4321 (python3) Z" counts as gone.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state == "Z";  // killed, waiting only for its new parent to reap it
}

// The pid watched here belongs to a child of the tool process, so killing the tool alone would not
// be enough.
TEST(ToolRPCClientTest, CancelKillsTheProcessGroup) {
  testsupport::TempDir dir;
  const std::string pid_file = dir.Join("child.pid");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<api::ToolResult> result = Error("not run");
  std::thread call([&, ctx = ctx] {
    result = Client{.executable = kTool}.Execute(
        ctx, ToolCall("spawn_and_wait", R"({"pidFile": ")" + pid_file + "\"}"));
  });
  pid_t child = 0;
  // The file may be absent or still empty at first; the read then fails and is tried again.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> child);
  }));
  cancel();
  call.join();
  EXPECT_TRUE(Is(result.error(), ErrCanceled())) << ErrorText(result);
  // Polled, because the child may take a moment to disappear after Execute has returned.
  EXPECT_TRUE(testsupport::Eventually([&] { return ProcessGone(child); }));
}

// The reader waits for the end of output even after a final reply, so only the caller's deadline
// ends this request, and its error is the one returned.
TEST(ToolRPCClientTest, OutputNeverClosedHoldsUntilTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  Result<api::ToolResult> result =
      Client{.executable = kTool}.Execute(ctx, ToolCall("hold_output"));
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded())) << ErrorText(result);
}

TEST(ToolRPCClientTest, ManagementCalls) {
  const Client client{.executable = kTool};
  std::vector<api::ControlProgress> reports;
  api::ControlRequest request{.id = "refresh", .arguments = json::Raw(R"({"all":true})")};
  // Called on the thread that runs Control, between two reads of the process's output, so reports
  // needs no lock.
  request.progress = [&](const api::ControlProgress& p) {
    reports.push_back(p);
    return Error();
  };
  Result<api::ControlResult> done = client.Control(Context::Background(), request);
  PLUVO_ASSERT_OK(done);
  EXPECT_EQ(Parsed(done->data.text()), Parsed(R"({"refreshed": true})"));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].completed, 3);
  EXPECT_EQ(reports[2].unit, "count");

  // This mode answers with a tool result, which is a valid final reply but the wrong kind for
  // Control.
  request.id = "echo";
  request.values = {{"root", "/data"}};
  request.progress = nullptr;
  EXPECT_EQ(ErrorText(client.Control(Context::Background(), request)), "invalid control result");

  request.id = "bad_progress";
  // The sink accepts everything, so the refusal must come from the checks made before it is
  // called.
  request.progress = [](const api::ControlProgress&) { return Error(); };
  EXPECT_EQ(ErrorText(client.Control(Context::Background(), request)), "invalid control progress");

  request.id = "refresh";
  // An error from the sink ends the request and reaches the caller with its text unchanged.
  request.progress = [](const api::ControlProgress&) { return Error("progress sink closed"); };
  EXPECT_EQ(ErrorText(client.Control(Context::Background(), request)), "progress sink closed");

  // With no sink the first progress line is itself an error, although the same mode succeeds
  // above.
  request.progress = nullptr;
  EXPECT_EQ(ErrorText(client.Control(Context::Background(), request)), "invalid control progress");
}

TEST(ToolRPCClientTest, ManagementRequestLine) {
  api::ControlRequest request{.id = "echo_control",
                              .arguments = json::Raw(R"({"a":1})"),
                              .values = {{"root", "/data"}},
                              .host = std::make_shared<RecordingHost>()};
  Result<api::ControlResult> done =
      Client{.executable = kTool}.Control(Context::Background(), request);
  PLUVO_ASSERT_OK(done);
  // "input" holds only default values, since Control fills in "control" alone. The host appears as
  // a plain true: the process learns that callbacks are possible, nothing more.
  EXPECT_EQ(Parsed(done->data.text()), Parsed(R"({"protocol": 1, "method": "management.call",
      "input": {"id": "", "arguments": null, "scope": {"sessionId": "", "runId": ""}},
      "control": {"id": "echo_control", "arguments": {"a": 1}, "values": {"root": "/data"}},
      "host": true})"));
}

}  // namespace
}  // namespace pluvo::modelplugins::toolrpc
