/*
 * Tests tool naming and reply checks on plain values without a server, and opening and executing
 * tools against a test MCP server. For the latter, Open binds the server's tools from a plan,
 * Execute sends one call under a given permission, and the tests compare the returned JSON and the
 * events recorded by the fixture's sink. The sink keeps its events for the whole test, so expected
 * event counts depend on the calls made before. Messages are compared as whole strings, so
 * rewording one in the engine means changing the matching case here.
 */
#include "services/server/internal/service/agentapp/engine/weave/tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "services/server/internal/service/agentapp/engine/weave/test_support.h"

namespace pluvo::service::agentapp::engine::weave {
namespace {

using weavetest::MCPServer;
using weavetest::RunFixture;

// Puts the text block first and then one block per call, in the given order. An empty text adds no
// block, but a blank one such as "  \n" does, which the blank-text case below relies on. Arguments
// stay an unparsed string, so a case can carry JSON that is not an object.
Json Reply(std::vector<ToolCall> calls, std::string text = "") {
  Json reply = Json::object();
  reply["role"] = "assistant";
  reply["content_blocks"] = Json::array();
  if (!text.empty()) {
    reply["content_blocks"].push_back(
        {{"type", "assistant_gen_text"}, {"assistant_gen_text", {{"text", text}}}});
  }
  for (const ToolCall& c : calls) {
    reply["content_blocks"].push_back(
        {{"type", "function_tool_call"},
         {"function_tool_call",
          {{"call_id", c.call_id}, {"name", c.name}, {"arguments", c.arguments}}}});
  }
  return reply;
}

TEST(WeaveToolNames, ServerAndToolNamesBecomeFunctionNames) {
  EXPECT_EQ(ModelToolName("my server", "doc.read"), "mcp__my_server__doc_read");
  // A hyphen is kept, whereas the space and the dot above turn into underscores.
  EXPECT_EQ(ModelToolName("a-b", "c_d"), "mcp__a-b__c_d");
  const std::string tool(59, 't');  // "mcp__s__" + 59 = 67 characters
  const std::string name = ModelToolName("s", tool);
  ASSERT_EQ(name.size(), 64u);
  // A name over the limit keeps its first 47 characters, here "mcp__s__" and 39 of the 59 t's,
  // followed by "_" and 16 hex digits: 47 + 1 + 16 = 64, which is kMaxToolNameChars.
  EXPECT_EQ(name.substr(0, 48), ("mcp__s__" + tool).substr(0, 47) + "_");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 48), std::string::npos);
  // Both long names start with the same 47 characters, so only the hex part can tell them apart;
  // it has to depend on the characters that were cut off.
  EXPECT_NE(ModelToolName("s", tool + "x"), name);
}

TEST(WeaveToolCalls, RepliesAreCheckedBeforeAnyToolRuns) {
  RunTools tools;
  // A default BoundTool has a null session, which is enough here because validation never calls
  // the tool.
  tools.tools["mcp__s__t"] = BoundTool{};
  HistorySnapshot snapshot;
  // Puts the call id "old" into the history, so a later reply using it is refused although the id
  // occurs only once in that reply.
  snapshot.messages.push_back(Reply({{"old", "mcp__s__t", "{}"}}));
  std::vector<ToolCall> many;
  // One call more than kMaxToolCallsPerReply (32), with distinct ids c0 to c32 and a bound name,
  // so that nothing but the count is wrong.
  for (int i = 0; i < 33; ++i) many.push_back({"c" + std::to_string(i), "mcp__s__t", "{}"});
  struct Case {
    std::string name;
    Json reply;
    std::string message;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"one call with an empty object", Reply({{"c1", "mcp__s__t", "{}"}}), ""},
           {"text only", Reply({}, "hi"), ""},
           {"33 calls", Reply(many), "模型单步工具调用数量过多"},
           {"repeated id", Reply({{"c1", "mcp__s__t", "{}"}, {"c1", "mcp__s__t", "{}"}}),
            "模型工具调用无效或身份重复；没有执行新工具"},
           {"id of the history", Reply({{"old", "mcp__s__t", "{}"}}),
            "模型工具调用无效或身份重复；没有执行新工具"},
           {"unbound tool", Reply({{"c1", "mcp__s__x", "{}"}}),
            "模型工具调用无效或身份重复；没有执行新工具"},
           {"array arguments", Reply({{"c1", "mcp__s__t", "[1]"}}), "模型工具参数必须是 JSON 对象"},
           {"null arguments", Reply({{"c1", "mcp__s__t", "null"}}), "模型工具参数必须是 JSON 对象"},
           {"blank text", Reply({}, "  \n"), "模型没有返回可见回复"},
       }) {
    // An accepted reply gives an Error with an empty message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(ValidateToolCalls(snapshot, c.reply, tools).Message(), c.message) << c.name;
  }
}

class WeaveRunToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mcp.ok()) << "MCP test server did not start"; }

  // Builds a new plan and request for each call, always as run-1 of acct-1; the tools and the
  // fixture carry over from one call to the next.
  Result<std::string> Execute(std::unique_ptr<RunTools>& tools, std::string_view permission,
                              const ToolCall& call, std::function<bool()> pending = nullptr) {
    CoordinatorRunPlan plan = fixture.Plan("run-1", "m1", &mcp);
    pluvo::agent::RunRequest request = fixture.Request(plan);
    Context ctx = domain::WithAccount(Context::Background(), "acct-1");
    return ExecuteTool(ctx, permission, *tools, call, fixture.sink, pending, request);
  }

  // Reports a failure with EXPECT and returns null, because a gtest ASSERT cannot be used in a
  // function that returns a value. Callers must check the pointer before using it.
  std::unique_ptr<RunTools> Open() {
    Result<std::unique_ptr<RunTools>> tools = OpenRunTools(
        domain::WithAccount(Context::Background(), "acct-1"), fixture.Plan("run-1", "m1", &mcp));
    EXPECT_TRUE(tools.ok()) << tools.error().Message();
    return tools.ok() ? std::move(*tools) : nullptr;
  }

  // Tests hold the RunTools in a local variable, so its sessions are closed while this server
  // object still exists.
  MCPServer mcp{"docs", "secret-token"};
  RunFixture fixture;
};

TEST_F(WeaveRunToolsTest, ToolsOfTheServerAreOfferedAndCalledUnderTheirPermission) {
  std::unique_ptr<RunTools> tools = Open();
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->definitions.size(), 2u);
  EXPECT_EQ(tools->definitions[0].name, "mcp__my_server__doc_read");
  EXPECT_EQ(tools->definitions[1].name, "mcp__my_server__doc_write");
  EXPECT_TRUE(tools->tools.at("mcp__my_server__doc_read").read_only);
  EXPECT_FALSE(tools->tools.at("mcp__my_server__doc_write").read_only);

  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::string read,
      Execute(tools, "read-only", {"c1", "mcp__my_server__doc_read", R"({"text":"a"})"}));
  // The reply names "doc.read", which shows that the call reached the server under the native name
  // and not the model-facing one.
  EXPECT_EQ(Json::parse(read)["content"][0]["text"], R"(doc.read {"text":"a"})");
  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::string refused,
      Execute(tools, "read-only", {"c2", "mcp__my_server__doc_write", R"({"text":"b"})"}));
  // A refusal is an ok Result whose JSON has isError set, so it can go back to the model as the
  // answer to its call.
  EXPECT_EQ(Json::parse(refused)["content"][0]["text"], "本轮仅允许只读工具");
  EXPECT_EQ(Json::parse(refused)["isError"], true);
  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::string full,
      Execute(tools, "full-access", {"c3", "mcp__my_server__doc_write", R"({"text":"c"})"}));
  EXPECT_EQ(Json::parse(full)["content"][0]["text"], R"(doc.write {"text":"c"})");
  EXPECT_TRUE(fixture.sink.OfKind(pluvo::agent::kEventInteractionRequested).empty());

  auto completed = fixture.sink.OfKind(pluvo::agent::kEventToolCompleted);
  // The refused call c2 has a completed event as well, with status "failed", which makes three.
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0].tool->status, "succeeded");
  EXPECT_EQ(completed[1].tool->status, "failed");
  EXPECT_EQ(completed[0].tool->capability_id.String(), "mcp-docs");
  EXPECT_EQ(fixture.sink.OfKind(pluvo::agent::kEventToolStarted)[0].tool->status, "running");
}

TEST_F(WeaveRunToolsTest, UnderAskAWriteToolRunsOnlyAfterApproval) {
  std::unique_ptr<RunTools> tools = Open();
  ASSERT_TRUE(tools);
  std::string action = "approve";
  // The lambda captures action by reference, so assigning it later changes the next answer. The
  // answer is pushed from inside the callback because Execute does not return until the approval
  // is decided.
  fixture.sink.on_event = [&](const Context&, const pluvo::agent::Event& event) {
    if (event.kind == pluvo::agent::kEventInteractionRequested) {
      fixture.answers->Push(
          {.interaction_id = event.interaction->request->id, .action_id = action});
    }
    return Error();
  };
  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::string approved,
      Execute(tools, "ask", {"c1", "mcp__my_server__doc_write", R"({"text":"a"})"}));
  EXPECT_EQ(Json::parse(approved)["content"][0]["text"], R"(doc.write {"text":"a"})");
  auto asked = fixture.sink.OfKind(pluvo::agent::kEventInteractionRequested);
  ASSERT_EQ(asked.size(), 1u);
  const pluvo::agent::InteractionRequest& request = *asked[0].interaction->request;
  // The id follows from the run id and the call id, so it can be recomputed here from "run-1", set
  // in Execute, and "c1".
  EXPECT_EQ(request.id.String(), ApprovalID("run-1", "c1"));
  EXPECT_EQ(request.id.String().size(), std::string("weave-approval-").size() + 32);
  EXPECT_EQ(request.labels.at("item_id"), "c1");
  // The user sees the arguments re-indented by two spaces: {"text":"a"} becomes three lines.
  EXPECT_EQ(request.details[1].value, "{\n  \"text\": \"a\"\n}");
  EXPECT_TRUE(request.confirm_delivery);

  action = "reject";
  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::string rejected,
      Execute(tools, "ask", {"c2", "mcp__my_server__doc_write", R"({"text":"b"})"}));
  EXPECT_EQ(Json::parse(rejected)["content"][0]["text"], "用户未批准此工具调用");

  // Read-only tools need no approval; steering input that arrives while the user decides
  // keeps the approved tool from running.
  PLUVO_ASSERT_OK(Execute(tools, "ask", {"c3", "mcp__my_server__doc_read", R"({})"}));
  EXPECT_EQ(fixture.sink.OfKind(pluvo::agent::kEventInteractionRequested).size(), 2u);
  action = "approve";
  // The first check for steering input gives 0 > 0, false, and the next gives 1 > 0, true, as if a
  // message had come in between the two.
  int asks = 0;
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string late,
                             Execute(tools, "ask", {"c4", "mcp__my_server__doc_write", R"({})"},
                                     [&] { return asks++ > 0; }));
  EXPECT_EQ(Json::parse(late)["content"][0]["text"],
            "工具执行前收到新补充；此工具尚未执行，先处理新消息");
}

TEST_F(WeaveRunToolsTest, ServersOutsideThePlanOrWithoutTheTokenAreRefused) {
  struct Case {
    std::string name;
    std::function<void(CoordinatorRunPlan&)> change;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"other host",
            [](CoordinatorRunPlan& p) {
              // The message shows that this address is refused by comparison with the plan, not by
              // a failed connection.
              p.capabilities.mcp_servers[0].url = "http://localhost:1/mcp";
            },
            "受控工具范围与运行计划不匹配"},
           {"fragment",
            [this](CoordinatorRunPlan& p) { p.capabilities.mcp_servers[0].url = mcp.URL() + "#x"; },
            "受控工具范围与运行计划不匹配"},
           {"not required",
            [](CoordinatorRunPlan& p) { p.capabilities.mcp_servers[0].required = false; },
            "Weave 仅支持本轮必需的受控工具服务"},
           {"wrong token",
            [](CoordinatorRunPlan& p) { p.capabilities.environment["TOKEN"] = "other"; },
            "无法连接本轮受控工具服务，请重新登录或检查服务状态"},
           {"signed out",
            [](CoordinatorRunPlan& p) {
              // The text "signed out" does not appear in the resulting message; the failure reads
              // the same as a wrong token.
              p.authorize = [](const Context&) { return Error("signed out"); };
            },
            "无法连接本轮受控工具服务，请重新登录或检查服务状态"},
           {"bad bridge", [](CoordinatorRunPlan& p) { p.request.bridge_url = "::"; },
            "受控工具地址无效"},
       }) {
    // A new plan for each case keeps one case's change out of the next.
    CoordinatorRunPlan plan = fixture.Plan("run-1", "m1", &mcp);
    c.change(plan);
    Result<std::unique_ptr<RunTools>> tools =
        OpenRunTools(domain::WithAccount(Context::Background(), "acct-1"), plan);
    ASSERT_FALSE(tools.ok()) << c.name;
    EXPECT_EQ(tools.error().Message(), c.message) << c.name;
  }
}

// Distinct native names can meet once characters are replaced: doc.read and doc_read both end in
// "doc_read". Opening then fails as a whole, since RunTools keys its tools by that name and can
// hold just one of them.
TEST(WeaveRunToolsCatalog, TwoToolsOfOneFunctionNameFailTheRun) {
  MCPServer mcp("duplicate:3");
  ASSERT_TRUE(mcp.ok());
  RunFixture fixture;
  CoordinatorRunPlan plan = fixture.Plan("run-1", "m1", &mcp);
  // This server was started without a token, so the plan names no variable to take one from.
  plan.capabilities.mcp_servers[0].bearer_token_env_var.clear();
  Result<std::unique_ptr<RunTools>> tools =
      OpenRunTools(domain::WithAccount(Context::Background(), "acct-1"), plan);
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().Message(), "受控工具名称冲突");
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::weave
