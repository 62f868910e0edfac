/*
 * Drives engine runs and the model transport against a scripted endpoint, then checks what was
 * sent, what was saved and which events came out. A test gives an Endpoint its answers in advance,
 * takes a RunFixture for the session directory, control, sink and inputs, and makes a plan from
 * which the request is built; fixture.Run then brings config, plan and request together. Saved
 * state is read back through the real history code, so its digest and ownership checks take part.
 * The start-failure and transport tests also assert that refused calls left the endpoint without a
 * request.
 */
#include "services/server/internal/service/agentapp/engine/weave/engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/agentapp/engine/weave/model_client.h"
#include "services/server/internal/service/agentapp/engine/weave/test_support.h"

namespace pluvo::service::agentapp::engine::weave {
namespace {

using weavetest::Endpoint;
using weavetest::MCPServer;
using weavetest::RunFixture;

Json Body(const weavetest::endpoint::Received& received) { return Json::parse(received.body); }

// The snapshot the last checkpoint names.
HistorySnapshot LastSnapshot(RunFixture& fixture, const pluvo::agent::EngineBinding& binding) {
  auto checkpoints = fixture.control->Checkpoints();
  EXPECT_FALSE(checkpoints.empty());
  Result<CheckpointMetadata> metadata =
      DecodeCheckpointMetadata(checkpoints.back().metadata.text());
  EXPECT_TRUE(metadata.ok());
  Result<std::string> path =
      SnapshotPath(fixture.SessionDir(), binding.session_id, metadata->digest);
  // The expected ids are the fixture's account, project and session. ReadHistory recomputes the
  // digest and compares these ids, so a checkpoint that names the wrong snapshot fails here and
  // not in a later assertion.
  Result<HistorySnapshot> snapshot =
      ReadHistory(*path, metadata->digest, "acct-1", "p1", "s1", binding.session_id);
  EXPECT_TRUE(snapshot.ok()) << snapshot.error().Message();
  return snapshot.ok() ? *snapshot : HistorySnapshot{};
}

TEST(WeaveEngine, AFirstRunAnswersAndKeepsOnlyTheCheckpointedSnapshot) {
  Endpoint server({weavetest::Text("你好")});
  RunFixture fixture;
  CoordinatorRunPlan plan = fixture.Plan("run-1");
  int released = 0;
  // Counted rather than flagged, so that a second release fails the test just as a missing one
  // does.
  plan.release_files = [&released] { ++released; };
  pluvo::agent::RunRequest request = fixture.Request(plan);
  // The blanks around the value have to be trimmed before it is understood; it then reaches the
  // model request as effort "none", as checked below.
  request.options.reasoning = " off ";
  BackendConfig config = fixture.Config(server);
  std::vector<std::string> leases;
  // Taking and giving back write to one list, so a single comparison proves the order as well as
  // the counts. The returned function copies id because it runs after this call has ended.
  config.acquire_connection = [&leases](const std::string& id) -> Result<std::function<void()>> {
    leases.push_back("take " + id);
    return std::function<void()>([&leases, id] { leases.push_back("give " + id); });
  };
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result, fixture.Run(config, plan, request));
  EXPECT_EQ(leases, (std::vector<std::string>{"take official", "give official"}));
  ASSERT_TRUE(result.binding);
  // The 32 digits are 16 random bytes in hex. SnapshotPath refuses an engine session id of any
  // other length.
  EXPECT_TRUE(std::regex_match(result.binding->session_id, std::regex("weave-[0-9a-f]{32}")));
  EXPECT_EQ(result.binding->engine_id, "weave");
  EXPECT_EQ(result.binding->configuration_id, "weave-responses-v1");
  EXPECT_EQ(result.binding->instruction_digest, "sha256:prompt");
  EXPECT_EQ(result.binding->runtime_route, "quorvel");
  ASSERT_TRUE(result.final_message);
  EXPECT_EQ(result.final_message->content, "你好");
  EXPECT_EQ(result.final_message->phase, "final_answer");
  EXPECT_EQ(released, 1);

  ASSERT_EQ(server.Requests().size(), 1u);
  Json body = Body(server.Requests()[0]);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["reasoning"]["effort"], "none");
  EXPECT_EQ(body["reasoning"]["summary"], "auto");
  EXPECT_EQ(body["max_output_tokens"], 4096);
  // The instructions go out as the first input item but are not stored: the snapshot checked below
  // holds only the user turn and the reply.
  EXPECT_EQ(body["input"][0]["content"][0]["text"], "be brief\n\n");
  EXPECT_EQ(body["input"][1]["content"][0]["text"], "hello\n\n");

  // Three saves (the turn, the outstanding call, the reply); only the last one stays.
  auto checkpoints = fixture.control->Checkpoints();
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints.back().turn_id, "run-1");
  {
    // The counter belongs to the fixture's control and is read under its mutex; the inner block
    // drops the lock before the test goes on.
    std::lock_guard lock(fixture.control->mu);
    EXPECT_EQ(fixture.control->prompts_taken, 1) << "the message is taken once it is in history";
  }
  Json metadata = Json::parse(checkpoints.back().metadata.text());
  EXPECT_EQ(metadata["runtime"], "weave");
  EXPECT_EQ(metadata["provider"], "official");
  EXPECT_EQ(metadata["model"], "m1");
  // The three saves differ in content and therefore in digest. RunSnapshots deletes the ones a
  // newer checkpoint replaces, which leaves the file named after the last digest.
  EXPECT_EQ(fixture.Snapshots(),
            std::vector<std::string>{metadata["digest"].get<std::string>() + ".json"});
  HistorySnapshot snapshot = LastSnapshot(fixture, *result.binding);
  // The middle save marks the model call as outstanding. The flag has to be gone from the last
  // one, or RepairInterruptedHistory would add an interruption notice to a history that ended
  // normally.
  EXPECT_FALSE(snapshot.pending_model);
  ASSERT_EQ(snapshot.messages.size(), 2u);
  EXPECT_EQ(snapshot.messages[1]["role"], "assistant");
}

TEST(WeaveEngine, ASecondRunContinuesFromTheCheckpointedHistory) {
  Endpoint server({weavetest::Text("one"), weavetest::Text("two")});
  RunFixture fixture;
  CoordinatorRunPlan first = fixture.Plan("run-1");
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult one,
                             fixture.Run(fixture.Config(server), first, fixture.Request(first)));
  std::string first_snapshot = fixture.Snapshots().at(0);

  CoordinatorRunPlan second = fixture.Plan("run-2");
  // A continued run states its binding twice: here in the plan as stored state, and below in the
  // request.
  second.request.engine_binding =
      agentcontracts::AgentEngineBindingState{.configuration_id = one.binding->configuration_id,
                                              .engine_id = one.binding->engine_id,
                                              .session_id = one.binding->session_id,
                                              .instruction_digest = one.binding->instruction_digest,
                                              .runtime_route = one.binding->runtime_route};
  // The file name is 64 hex digits followed by ".json", so its first 64 characters are the digest.
  second.request.history_bootstrap_digest = first_snapshot.substr(0, 64);
  // InitialHistory derives the same path from session directory, engine session id and digest, and
  // goes on only if the two agree.
  second.request.history_bootstrap_path =
      fixture.SessionDir() + "/weave-v1/" + one.binding->session_id + "/" + first_snapshot;
  pluvo::agent::RunRequest request = fixture.Request(second);
  request.binding = one.binding;
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult two,
                             fixture.Run(fixture.Config(server), second, request));
  EXPECT_EQ(two.binding->session_id, one.binding->session_id);
  Json body = Body(server.Requests()[1]);
  // system, first turn, first reply, second turn
  ASSERT_EQ(body["input"].size(), 4u);
  // Item 2 is the first run's reply, which reaches the second run by way of the snapshot file.
  EXPECT_EQ(body["input"][2]["content"][0]["text"], "one");
  // The first run's last snapshot (its checkpoint) and the second run's last one remain.
  EXPECT_EQ(fixture.Snapshots().size(), 2u);

  // A bootstrap path that is not the one the digest gives is refused.
  CoordinatorRunPlan third = second;
  third.request.run_id = "run-3";
  third.request.history_bootstrap_path = "/elsewhere/" + first_snapshot;
  pluvo::agent::RunRequest moved = fixture.Request(third);
  moved.binding = one.binding;
  // Binding and digest are still right and the snapshot still lies at its derived path, so the
  // changed bootstrap path alone causes the refusal.
  Result<pluvo::agent::RunResult> refused = fixture.Run(fixture.Config(server), third, moved);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Weave 历史路径与当前账号会话不匹配");
}

TEST(WeaveEngine, ToolCallsRunOnTheRealServerAndTheReplyAfterThemIsFinal) {
  MCPServer mcp("docs", "secret-token");
  ASSERT_TRUE(mcp.ok());
  // One reply carries text at output index 0 and a call at index 1. The call makes a second model
  // request necessary, so the text counts as commentary and "done" becomes the final message.
  Endpoint server(
      {weavetest::Stream(
           weavetest::TextEvents(0, "let me read") +
           weavetest::ToolCallEvents(1, "call-1", "mcp__my_server__doc_read", R"({"text":"x"})") +
           weavetest::Completed()),
       weavetest::Text("done")});
  RunFixture fixture;
  CoordinatorRunPlan plan = fixture.Plan("run-1", "m1", &mcp);
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result,
                             fixture.Run(fixture.Config(server), plan, fixture.Request(plan)));
  ASSERT_TRUE(result.final_message);
  EXPECT_EQ(result.final_message->content, "done");
  auto completed = fixture.sink.OfKind(pluvo::agent::kEventMessageCompleted);
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].message->phase, "commentary");  // a reply with calls is never final
  EXPECT_EQ(completed[1].message->phase, "final_answer");
  ASSERT_EQ(server.Requests().size(), 2u);
  Json first = Body(server.Requests()[0]);
  // The server knows the tool as doc.read, as its answer below shows; the model is offered a name
  // with the server in front and an underscore in place of the dot.
  EXPECT_EQ(first["tools"][0]["name"], "mcp__my_server__doc_read");
  Json second = Body(server.Requests()[1]);
  Json output = second["input"].back();
  EXPECT_EQ(output["type"], "function_call_output");
  EXPECT_EQ(output["call_id"], "call-1");
  // The output field is a string that itself holds JSON, hence the second parse. The echoed
  // arguments show that the call's JSON reached the tool unchanged.
  EXPECT_EQ(Json::parse(output["output"].get<std::string>())["content"][0]["text"],
            R"(doc.read {"text":"x"})");
  EXPECT_EQ(fixture.Snapshots().size(), 1u);
}

TEST(WeaveEngine, The65thModelCallIsNotMade) {
  MCPServer mcp("docs", "secret-token");
  ASSERT_TRUE(mcp.ok());
  std::vector<weavetest::Answer> answers;
  // One answer more than the limit is scripted, so a 65th call would be answered and show up in
  // the request count, instead of failing for lack of an answer.
  for (int i = 0; i < 65; ++i) {
    answers.push_back(
        weavetest::ToolCall("call-" + std::to_string(i), "mcp__my_server__doc_read", "{}"));
  }
  Endpoint server(answers);
  RunFixture fixture;
  CoordinatorRunPlan plan = fixture.Plan("run-1", "m1", &mcp);
  Result<pluvo::agent::RunResult> result =
      fixture.Run(fixture.Config(server), plan, fixture.Request(plan));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), std::string(kStepLimitMessage));
  // The error carries a RunResult. Its binding is what a later run needs to continue the session,
  // and LastSnapshot uses it to find the saved history.
  const pluvo::agent::RunResult* failed = As<pluvo::agent::RunResult>(result.error());
  ASSERT_NE(failed, nullptr);
  ASSERT_TRUE(failed->binding);
  EXPECT_EQ(server.Requests().size(), 64u);
  // The history keeps the turn and all 64 replies with their results.
  HistorySnapshot snapshot = LastSnapshot(fixture, *failed->binding);
  // One user turn, then a reply and a tool result for each of the 64 steps: 1 + 64 * 2 = 129
  // messages.
  EXPECT_EQ(snapshot.messages.size(), 1u + 64u * 2u);
  EXPECT_EQ(fixture.Snapshots().size(), 1u);
}

TEST(WeaveEngine, SteeringInputDuringAFinalReplyKeepsTheRunGoing) {
  Endpoint server({weavetest::Text("first"), weavetest::Text("second")});
  RunFixture fixture;
  bool sent = false;
  fixture.sink.on_event = [&](const Context& ctx, const pluvo::agent::Event& event) {
    // A reply may arrive in several deltas, and sent lets only the first one submit. Waiting
    // inside the callback holds the reply up until the input is accepted, so the input is pending
    // before the reply completes. The acceptance therefore has to come from another thread than
    // the one blocked here.
    if (!sent && event.kind == pluvo::agent::kEventMessageDelta) {
      sent = true;
      auto delivery = fixture.inputs->Submit({.id = "input-1", .text = "and more"});
      if (!delivery.ok()) return delivery.error();
      (*delivery)->Wait(ctx);
      if (!(*delivery)->Outcome().first.accepted) return Error("input not accepted");
    }
    return Error();
  };
  CoordinatorRunPlan plan = fixture.Plan("run-1");
  PLUVO_ASSERT_OK_AND_ASSIGN(pluvo::agent::RunResult result,
                             fixture.Run(fixture.Config(server), plan, fixture.Request(plan)));
  ASSERT_EQ(server.Requests().size(), 2u);
  ASSERT_TRUE(result.final_message);
  EXPECT_EQ(result.final_message->content, "second");
  std::vector<std::string> seen;
  for (const auto& e : fixture.sink.OfKind(pluvo::agent::kEventMessageCompleted)) {
    seen.push_back(e.message->role.String() + ":" + e.message->phase.String() + ":" +
                   e.message->content);
  }
  // The first reply would have been final, but the waiting input turns it into commentary. The
  // input is then reported as a user message of its own before the next reply.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"assistant:commentary:first", "user:commentary:and more",
                                      "assistant:final_answer:second"}));
  Json body = Body(server.Requests()[1]);
  // Steering text is sent as it was submitted, without the trailing line breaks that the turn's
  // own message carries in the first test.
  EXPECT_EQ(body["input"].back()["content"][0]["text"], "and more");
}

TEST(WeaveEngine, RunsThatCannotStartFailWithTheirReason) {
  Endpoint server({weavetest::Text("never")});
  // The change function edits a fresh fixture, plan and request before the run. An empty message
  // means that only the failure is checked and not its text.
  struct Case {
    std::string name;
    std::function<void(RunFixture&, CoordinatorRunPlan&, pluvo::agent::RunRequest&)> change;
    std::string message;
    bool binding = false;  // the failing result carries the new binding
  };
  std::vector<Case> cases = {
      {"invalid reasoning", [](auto&, auto&, auto& r) { r.options.reasoning = "max"; },
       "推理强度无效", true},
      {"reasoning on a model without it",
       [](auto&, auto& p, auto& r) {
         // Plan and request move to the second model together, so that they still agree on the
         // model and the run gets as far as the reasoning check.
         p.request.model.value = "official/m2";
         r.options.model = "m2";
         r.options.reasoning = "low";
       },
       "所选模型不支持推理参数", true},
      {"invalid permission", [](auto&, auto&, auto& r) { r.options.permission = "root"; },
       "Weave Web 权限无效"},
      {"signed out", [](auto& f, auto&, auto&) { f.authorized = false; },
       "登录状态已失效，请重新登录"},
      {"another provider", [](auto&, auto&, auto& r) { r.options.values["provider"] = "x"; },
       "Weave 模型与已受理的官方连接不匹配"},
      {"a native connection",
       [](auto& f, auto&, auto&) { f.connections["official"].native_provider = "openai"; },
       "Weave 模型与已受理的官方连接不匹配"},
      {"other run id", [](auto&, auto&, auto& r) { r.run_id = pluvo::agent::RunID("run-x"); }, ""},
      {"other project", [](auto&, auto&, auto& r) { r.project_id = pluvo::agent::ProjectID("p2"); },
       "agent session project mismatch"},
      {"unexpected binding",
       [](auto&, auto&, auto& r) {
         // The plan is left as the fixture made it, so the binding appears in the request alone.
         r.binding = pluvo::agent::EngineBinding{.engine_id = "weave", .session_id = "x"};
       },
       "unexpected Weave binding"},
      {"no control", [](auto&, auto&, auto& r) { r.control.reset(); },
       "Weave run dependencies are incomplete"},
  };
  for (const Case& c : cases) {
    RunFixture fixture;
    CoordinatorRunPlan plan = fixture.Plan("run-1");
    pluvo::agent::RunRequest request = fixture.Request(plan);
    c.change(fixture, plan, request);
    Result<pluvo::agent::RunResult> result = fixture.Run(fixture.Config(server), plan, request);
    ASSERT_FALSE(result.ok()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().Message(), c.message) << c.name;
    }
    // Checked both ways: the two reasoning cases must hand back the new binding, and the others
    // must fail without a RunResult.
    EXPECT_EQ(As<pluvo::agent::RunResult>(result.error()) != nullptr, c.binding) << c.name;
  }
  // One endpoint serves the whole table, so this single check covers each case.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(WeaveEngine, AnUnreadableAttachmentFailsBeforeAnythingIsSaved) {
  Endpoint server({weavetest::Text("never")});
  RunFixture fixture;
  CoordinatorRunPlan plan = fixture.Plan("run-1");
  pluvo::agent::RunRequest request = fixture.Request(plan);
  // The test does not create gone.png, so reading the attachment's copy has to fail.
  request.attachments = {{.id = "a1",
                          .name = "x.png",
                          .mime_type = "image/png",
                          .size_bytes = 3,
                          .kind = "image",
                          .storage_key = fixture.workspace.path() + "/gone.png"}};
  Result<pluvo::agent::RunResult> result = fixture.Run(fixture.Config(server), plan, request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "附件读取副本不可用或已改变");
  // Unlike the reasoning cases above, this failure carries no RunResult and so no binding.
  EXPECT_EQ(As<pluvo::agent::RunResult>(result.error()), nullptr);
  EXPECT_TRUE(fixture.control->Checkpoints().empty());
  EXPECT_TRUE(fixture.Snapshots().empty());
  std::lock_guard lock(fixture.control->mu);
  EXPECT_EQ(fixture.control->prompts_taken, 0)
      << "a run that failed before its history took nothing";
}

TEST(WeaveModelTransport, OnlyTheAdmittedRouteAndModelReachTheAccount) {
  Endpoint server({weavetest::Text("x")});
  RunFixture fixture;
  CoordinatorRunPlan plan = fixture.Plan("run-1");
  auto transport = NewModelTransport(fixture.Config(server), plan, "m1");
  httpclient::Client client({.transport = transport});
  // The account travels in the context; the request itself does not name it.
  Context ctx = domain::WithAccount(Context::Background(), "acct-1");
  struct Case {
    std::string method, url, body, message;
  };
  const std::string url = std::string(kModelBaseURL) + "/responses";
  // Each row departs from the admitted request in one respect: method, query string, host, model
  // or a body that is not JSON. The last two share a message, because an unreadable body cannot
  // name the admitted model either.
  for (const Case& c : std::vector<Case>{
           {"GET", url, R"({"model":"m1"})", "model request outside admitted route"},
           {"POST", url + "?x=1", R"({"model":"m1"})", "model request outside admitted route"},
           {"POST", "https://example.com/v1/responses", R"({"model":"m1"})",
            "model request outside admitted route"},
           {"POST", url, R"({"model":"m2"})", "model selection changed"},
           {"POST", url, "not json", "model selection changed"},
       }) {
    Result<httpclient::Response> response =
        client.Do(ctx, {.method = c.method, .url = c.url, .body = c.body});
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_EQ(response.error().Message(), c.message) << c.method << " " << c.url << " " << c.body;
  }
  // The request is the same one that succeeds further down, so the withdrawn authorization is the
  // only difference. The transport already exists at this point, which shows that the check is
  // made per call.
  fixture.authorized = false;
  Result<httpclient::Response> expired =
      client.Do(ctx, {.method = "POST", .url = url, .body = R"({"model":"m1"})"});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Message(), "Web model authorization expired");
  // Covers the five rows and the expired call: none of the six got through.
  EXPECT_TRUE(server.Requests().empty());
  fixture.authorized = true;
  PLUVO_ASSERT_OK_AND_ASSIGN(
      httpclient::Response sent,
      client.Do(ctx, {.method = "POST", .url = url, .body = R"({"model":"m1"})"}));
  EXPECT_EQ(sent.status, 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].request_line, "POST /v1/responses HTTP/1.1");
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::weave
