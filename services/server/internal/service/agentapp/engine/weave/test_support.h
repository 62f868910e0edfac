// Helpers of the weave engine's tests: Responses answers for the loopback endpoint (streamed
// text, reasoning, tool calls, unfinished responses, API errors), the account request
// function that sends to it, a real MCP server over streamable HTTP (the MCP client's SDK
// test server), and a run fixture with its plan, control and recording sink.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/agent/run_input.h"
#include "packages/agent/testing/recording_control.h"
#include "packages/base/http_client.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/scripted_endpoint.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/agentapp/engine/weave/engine.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::service::agentapp::engine::weave::weavetest {

namespace endpoint = ::pluvo::testsupport::scripted;
using endpoint::Answer;
using endpoint::Endpoint;
namespace pluginapi = modelplugins::pluginapi;

// Builds one server-sent event. Without an indent dump() writes a single line and escapes newlines
// inside strings, so one data field is enough, and the empty line ends the event: {"a":1} becomes
// data: {"a":1} followed by two newlines.
inline std::string Event(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

// Any status other than "completed" selects the response.incomplete event, and the status is
// passed on unchanged inside the response. Completed("incomplete") therefore gives a response that
// ended, but early.
inline std::string Completed(std::string status = "completed") {
  return Event({{"type", status == "completed" ? "response.completed" : "response.incomplete"},
                {"response", {{"id", "resp_1"}, {"status", status}}}});
}

// Announces a message item, then sends the whole text as a single delta. Both events carry the
// same output_index, which ties the text to its item; for index 0 the item id is msg_0.
inline std::string TextEvents(int index, const std::string& text) {
  return Event({{"type", "response.output_item.added"},
                {"output_index", index},
                {"item", {{"type", "message"}, {"id", "msg_" + std::to_string(index)}}}}) +
         Event({{"type", "response.output_text.delta"}, {"output_index", index}, {"delta", text}});
}

// The item id is repeated in the done event, and only that event carries encrypted_content. A
// client that stops listening after the summary delta would miss it.
inline std::string ReasoningEvents(int index, const std::string& text) {
  return Event({{"type", "response.output_item.added"},
                {"output_index", index},
                {"item", {{"type", "reasoning"}, {"id", "rs_" + std::to_string(index)}}}}) +
         Event({{"type", "response.reasoning_summary_text.delta"},
                {"output_index", index},
                {"delta", text}}) +
         Event({{"type", "response.output_item.done"},
                {"output_index", index},
                {"item",
                 {{"type", "reasoning"},
                  {"id", "rs_" + std::to_string(index)},
                  {"encrypted_content", "sealed"}}}});
}

// The arguments are sent twice, once as a delta and once complete in the done event, so a client
// that simply appended both would end up with doubled JSON. Give several calls in one reply
// different indexes and call ids.
inline std::string ToolCallEvents(int index, const std::string& call_id, const std::string& name,
                                  const std::string& arguments) {
  return Event({{"type", "response.output_item.added"},
                {"output_index", index},
                {"item", {{"type", "function_call"}, {"call_id", call_id}, {"name", name}}}}) +
         Event({{"type", "response.function_call_arguments.delta"},
                {"output_index", index},
                {"delta", arguments}}) +
         Event({{"type", "response.output_item.done"},
                {"output_index", index},
                {"item",
                 {{"type", "function_call"},
                  {"call_id", call_id},
                  {"name", name},
                  {"arguments", arguments}}}});
}

// Adds no closing event of its own. Passing events without Completed() scripts a stream that
// breaks off before the response is finished; Text and ToolCall below append it.
inline Answer Stream(std::string events) { return endpoint::SSE(std::move(events)); }
inline Answer Text(const std::string& text) { return Stream(TextEvents(0, text) + Completed()); }
inline Answer ToolCall(const std::string& call_id, const std::string& name,
                       const std::string& arguments) {
  return Stream(ToolCallEvents(0, call_id, name, arguments) + Completed());
}
// The error message is always "refused", so tests tell cases apart by status and code. An empty
// retry_after leaves the header out; "2" adds the line Retry-After: 2 with its line ending.
inline Answer APIError(int status, const std::string& code, const std::string& retry_after = "") {
  nlohmann::json body = {{"error", {{"code", code}, {"message", "refused"}}}};
  return endpoint::Status(status, "application/json", body.dump(),
                          retry_after.empty() ? "" : "Retry-After: " + retry_after + "\r\n");
}

// The account request function of the tests: sends to the loopback endpoint.
inline auto SendTo(const Endpoint& server) {
  // The origin is copied into the function, which therefore holds no reference to the endpoint
  // object. The endpoint still has to be running when a request is sent.
  std::string base = server.Origin();
  return [base](const Context& ctx, std::string_view method, std::string_view path,
                std::string_view body, const httpclient::Headers& headers,
                const httpclient::StreamHandler& answer) -> Result<httpclient::Response> {
    httpclient::Client client;
    httpclient::Request request{.method = std::string(method),
                                .url = base + std::string(path),
                                .headers = headers,
                                .body = std::string(body),
                                .max_response_bytes = 0};
    return client.Stream(ctx, request, answer);
  };
}

// The SDK's MCP server over streamable HTTP on a loopback port.
class MCPServer {
 public:
  // A constructor cannot return an error, so a child that does not start or reports no port leaves
  // port_ empty. Tests check ok() before they use Origin() or URL().
  explicit MCPServer(const std::string& mode, const std::string& bearer = "") {
    std::vector<std::string> args = {"--npm", PLUVO_NPM_DIR, "--mode", mode, "--http"};
    if (!bearer.empty()) {
      args.push_back("--bearer");
      args.push_back(bearer);
    }
    Result<std::unique_ptr<Subprocess>> child =
        Subprocess::Start(Context::Background(),
                          {.path = std::string(PLUVO_MCP_CLIENT_TESTDATA) + "/sdk_tools_server.cjs",
                           .args = args,
                           .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"}});
    if (!child.ok()) return;
    child_ = std::move(*child);
    // The first line the child prints is taken as its port number, read with a limit of 64.
    // Waiting for it also means the server has reached that point before a test connects.
    Result<std::optional<std::string>> line = child_->ReadLine(64);
    if (line.ok() && *line) port_ = *std::move(*line);
  }
  bool ok() const { return !port_.empty(); }
  std::string Origin() const { return "http://127.0.0.1:" + port_; }
  std::string URL() const { return Origin() + "/mcp"; }

 private:
  std::unique_ptr<Subprocess> child_;
  std::string port_;
};

using agent::agenttest::RecordingControl;

// Answers approvals as the test scripts them.
class Answers : public pluvo::agent::InteractionSource {
 public:
  // Responses are handed out in the order they were pushed. They can be queued before the run
  // starts, since ApprovalID derives the id from the run id and the call id alone.
  void Push(pluvo::agent::InteractionResponse response) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(response));
    cv_.notify_all();
  }
  Result<pluvo::agent::InteractionResponse> Receive(const Context& ctx) override {
    std::unique_lock lock(mu_);
    // Cancelling a context does not signal this condition variable, so the wait wakes every 10 ms
    // to look at it. A response already in the queue is delivered even when the context is done,
    // because the check sits inside the loop for an empty queue.
    while (queue_.empty()) {
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    pluvo::agent::InteractionResponse out = queue_.front();
    queue_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pluvo::agent::InteractionResponse> queue_;
};

// Keeps published events in order for later checks. The mutex guards the list, so a test may read
// it while a run is still publishing.
class RecordingSink : public pluvo::agent::EventSink {
 public:
  Error Publish(const Context& ctx, pluvo::agent::Event event) override {
    // The hook runs before the event is stored and outside the lock. It may therefore call
    // Events() itself, and when it returns an error the event is refused and not recorded.
    if (on_event) {
      if (Error err = on_event(ctx, event)) return err;
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    return Error();
  }
  // Returns a copy made under the lock, so the caller can walk through it while further events
  // arrive.
  std::vector<pluvo::agent::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<pluvo::agent::Event> OfKind(std::string_view kind) {
    std::vector<pluvo::agent::Event> out;
    for (pluvo::agent::Event& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // Set this before the run starts: Publish reads it without taking the lock. It suits tests that
  // act at a given event, such as pushing an approval when one is requested, or that make
  // publishing fail.
  std::function<Error(const Context&, const pluvo::agent::Event&)> on_event;

 private:
  std::mutex mu_;
  std::vector<pluvo::agent::Event> events_;
};

// The two models differ on purpose for the tests: m1 takes images, supports reasoning and has a
// token limit, while m2 takes text only, has an empty name and leaves the other fields at their
// defaults.
inline pluginapi::AgentConnection OfficialConnection() {
  return pluginapi::AgentConnection{.id = "official",
                                    .label = "官方",
                                    .runtime_route = "quorvel",
                                    .api = "openai-responses",
                                    .models = {{.id = "m1",
                                                .name = "Model One",
                                                .input = {"text", "image"},
                                                .reasoning = true,
                                                .max_tokens = 4096},
                                               {.id = "m2", .name = "", .input = {"text"}}},
                                    .enabled = true};
}

// One run of the engine with its plan and request, over a fresh workspace.
class RunFixture {
 public:
  RunFixture() { connections["official"] = OfficialConnection(); }

  // Both the connections function and the authorize function of Plan capture this, so the fixture
  // has to outlive every config and plan made from it. The map is read at each call, so a change
  // made to connections after Config() is still seen.
  BackendConfig Config(const Endpoint& server) {
    return BackendConfig{
        .connections = [this](const Context&)
            -> Result<std::map<std::string, pluginapi::AgentConnection>> { return connections; },
        .open_model_request = SendTo(server)};
  }

  // A plan for run_id of session "s1" with model "official/<model>"; mcp, when given, is the
  // one required server "my server".
  CoordinatorRunPlan Plan(const std::string& run_id, const std::string& model = "m1",
                          const MCPServer* mcp = nullptr) {
    CoordinatorRunPlan plan;
    // The flag is read at each call, so a test can set authorized to false in the middle of a run
    // and see the next check fail. The account on the context has to be the owner given below.
    plan.authorize = [this](const Context& ctx) -> Error {
      if (domain::AccountID(ctx) != "acct-1") return Error("no account");
      return authorized ? Error() : Error("signed out");
    };
    plan.bind_context = [](const Context& ctx) { return ctx; };
    plan.request.owner_account_id = "acct-1";
    plan.request.session_id = "s1";
    plan.request.run_id = run_id;
    plan.request.project_id = "p1";
    plan.request.runtime_route = "quorvel";
    plan.request.workspace_dir = workspace.path();
    plan.request.model.value = "official/" + model;
    // OpenRunTools parses the bridge address even when the plan has no servers, so a well-formed
    // one is needed in both cases. With a server it is that server's own origin, because
    // OpenServer demands the same scheme and host.
    plan.request.bridge_url = mcp ? mcp->Origin() + "/" : "http://127.0.0.1:9/";
    if (mcp) {
      // The server label is what links the capability to the server entry below, not the name
      // "docs". The tools reach the model with the prefix mcp__my_server__, since the space is
      // replaced.
      plan.capabilities.capabilities = {{.id = pluvo::agent::CapabilityID("mcp-docs"),
                                         .kind = "mcp",
                                         .name = "docs",
                                         .labels = {{"server", "my server"}}}};
      plan.capabilities.mcp_servers = {{.name = "my server",
                                        .url = mcp->URL(),
                                        .bearer_token_env_var = "TOKEN",
                                        .startup_timeout = std::chrono::seconds(20),
                                        .tool_timeout = std::chrono::seconds(20),
                                        .required = true}};
      // OpenServer looks up bearer_token_env_var in this map, not in the environment of the
      // process. An MCPServer started with a bearer must be given the same value.
      plan.capabilities.environment = {{"TOKEN", "secret-token"}};
    }
    return plan;
  }

  // The ids are taken from the plan so that request and plan agree. The model is a separate
  // argument: a plan made for "m2" needs Request(plan, "m2").
  pluvo::agent::RunRequest Request(const CoordinatorRunPlan& plan,
                                   const std::string& model = "m1") {
    pluvo::agent::RunRequest request;
    request.project_id = pluvo::agent::ProjectID(plan.request.project_id);
    request.session_id = pluvo::agent::SessionID(plan.request.session_id);
    request.run_id = pluvo::agent::RunID(plan.request.run_id);
    request.prompt.segments = {
        {.id = pluvo::agent::PromptSegmentID("sys"), .role = "system", .content = "be brief"},
        {.id = pluvo::agent::PromptSegmentID("turn"), .role = "user", .content = "hello"}};
    request.prompt.digest = "sha256:prompt";
    request.capabilities = plan.capabilities.capabilities;
    // Under "ask" a tool that is neither read-only nor for interaction waits for an approval. A
    // test that expects such a call has to push a response to answers, or the run waits until its
    // context ends.
    request.options = {.model = model, .permission = "ask", .values = {{"provider", "official"}}};
    request.control = control;
    request.interactions = answers;
    request.inputs = inputs;
    return request;
  }

  // Registers the plan and runs it.
  Result<pluvo::agent::RunResult> Run(const BackendConfig& config, const CoordinatorRunPlan& plan,
                                      pluvo::agent::RunRequest request) {
    // The plan has to be registered before the engine runs, because the engine is given the
    // registry and not the plan. A refused registration is returned without starting anything.
    PLUVO_TRY(plans->Register(plan));
    auto engine = NewWritingEngine(config, plans);
    // The limit of 60 seconds turns a run that hangs, for example on an approval nobody answers,
    // into a failed test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    Result<pluvo::agent::RunResult> result = engine->Run(ctx, std::move(request), sink);
    cancel();
    return result;
  }

  // Every history snapshot of the session's engine sessions.
  std::vector<std::string> Snapshots() {
    // A session without a history directory gives an empty list, not an error. Directory iteration
    // has no defined order, so the names are sorted to make results comparable; only file names
    // are returned, without their directories.
    std::vector<std::string> out;
    std::string root = SessionDir() + "/weave-v1";
    if (!std::filesystem::exists(root)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Uses the same account and session ids as Plan(), so the two places have to change together.
  std::string SessionDir() {
    return ::pluvo::service::workspacepaths::AccountAgentSessionDir(workspace.path(), "acct-1",
                                                                    "s1");
  }

  // Declared first and therefore destroyed last, after the members that may still refer to the
  // directory.
  testsupport::TempDir workspace{"weave"};
  std::map<std::string, pluginapi::AgentConnection> connections;
  std::shared_ptr<CoordinatorRunPlanRegistry> plans =
      std::make_shared<CoordinatorRunPlanRegistry>();
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
  // Shared by every request of this fixture, like the control and the inputs, so a response left
  // over from one run is the first one the next run receives.
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<pluvo::agent::internal::RunInputMailbox> inputs =
      std::make_shared<pluvo::agent::internal::RunInputMailbox>();
  // Events add up over all runs of one fixture; a test with two runs has to tell them apart
  // itself.
  RecordingSink sink;
  bool authorized = true;
};

}  // namespace pluvo::service::agentapp::engine::weave::weavetest
