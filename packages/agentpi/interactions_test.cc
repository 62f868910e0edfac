/*
 * Tests the conversions between pi's JSON messages and the engine's own types, calling the
 * functions directly without a running pi. PiRequest and Approval build inputs from JSON, so the
 * dialog tests go through the same record decoding and MakeInteraction path. Most checks compare
 * exact strings, so wording, member order and indentation are part of what is tested. The last two
 * tests cover notifications, prompt splitting and the digest's length.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/agentpi/engine.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agentpi::internal {
namespace {

// A decoding failure is reported but does not stop the test; the record is then returned as far as
// it was filled.
Record PiRequest(const std::string& json_text) {
  Record record;
  EXPECT_TRUE(json::Unmarshal(json_text, &record).ok());
  return record;
}

// Covers the selection and form kinds, the id's dependence on the run, and the three selection or
// identity errors.
TEST(PiInteractionsTest, UIRequestsBecomeInteractions) {
  PendingDialog dialog;
  agent::InteractionRequest request;
  // The blank title makes the default one appear, and the positive timeout makes expires_at
  // present.
  PLUVO_ASSERT_OK(MakeInteraction(
      PiRequest(R"({"id":"u1","method":"select","title":" ","options":["x","y"],"timeout":1000})"),
      agent::RunID("r1"), &dialog, &request));
  EXPECT_EQ(request.title, "Pi 需要你的输入");
  EXPECT_EQ(request.kind, agent::kInteractionSelection);
  // Two options and the closing cancel action make three.
  ASSERT_EQ(request.actions.size(), 3u);
  EXPECT_EQ(request.actions[1].id, "select-1");
  EXPECT_EQ(request.actions[1].label, "y");
  EXPECT_EQ(request.actions[2].id, "cancel");
  EXPECT_TRUE(request.expires_at.has_value());
  EXPECT_TRUE(request.confirm_delivery);
  EXPECT_EQ(request.labels.at("method"), "select");

  // Same pi id, different run. The dialog object is reused, which works because MakeInteraction
  // assigns it anew and so drops the earlier options.
  agent::InteractionRequest other_run;
  PLUVO_ASSERT_OK(MakeInteraction(PiRequest(R"({"id":"u1","method":"select","options":["x"]})"),
                                  agent::RunID("r2"), &dialog, &other_run));
  EXPECT_NE(request.id, other_run.id) << "the same pi id in two runs";

  // "editor" is neither select nor confirm, so it shows that other methods fall through to the
  // form.
  agent::InteractionRequest form;
  PLUVO_ASSERT_OK(MakeInteraction(PiRequest(R"({"id":"u2","method":"editor","title":"Edit"})"),
                                  agent::RunID("r1"), &dialog, &form));
  EXPECT_EQ(form.kind, agent::kInteractionForm);
  EXPECT_TRUE(form.redact_values);
  // Compared as text, not as parsed JSON, so even a change of blanks or member order in the schema
  // fails here.
  EXPECT_EQ(
      form.input_schema,
      R"({"type":"object","properties":{"value":{"type":"string","title":"输入内容"}},"required":["value"],"additionalProperties":false})");

  struct Bad {
    std::string record;
    std::string want;
  };
  // The first record lacks an id, the second has no options and the third has an empty list. The
  // last two share one message because both fail the same check.
  for (const Bad& c : std::vector<Bad>{
           {R"({"method":"confirm","title":"t"})", "Pi interaction has no identity"},
           {R"({"id":"u","method":"select","title":"t"})", "invalid Pi selection"},
           {R"({"id":"u","method":"select","title":"t","options":[]})", "invalid Pi selection"},
       }) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(MakeInteraction(PiRequest(c.record), agent::RunID("r1"), &dialog, &request).Message(),
              c.want);
  }
}

// Wraps the payload as the message of a confirm request, as a string inside the outer JSON. A
// string payload is passed as it is, so it is not quoted a second time; any other value is
// serialised first.
agent::InteractionRequest Approval(const nlohmann::json& payload) {
  PendingDialog dialog;
  agent::InteractionRequest request;
  nlohmann::json record = {
      {"id", "c1"},
      {"method", "confirm"},
      {"title", "Pi tool approval"},
      {"message", payload.is_string() ? payload.get<std::string>() : payload.dump()}};
  EXPECT_TRUE(
      MakeInteraction(PiRequest(record.dump()), agent::RunID("r1"), &dialog, &request).ok());
  return request;
}

// Starts from one bash payload and varies it step by step, so each later block inherits the
// changes made before it.
TEST(PiInteractionsTest, ToolApprovalsGetToolTitlesAndDetails) {
  nlohmann::json bash = {{"type", "pluvo_tool_approval"},
                         {"version", 1},
                         {"toolName", "bash"},
                         {"toolCallId", "call-9"},
                         {"workingDirectory", "/work"},
                         {"input", {{"timeout", 5}, {"command", "ls"}}}};
  agent::InteractionRequest r = Approval(bash);
  EXPECT_EQ(r.title, "运行终端命令？");
  EXPECT_EQ(r.labels.at("approval_kind"), "execute");
  EXPECT_EQ(r.labels.at("item_id"), "call-9");
  // The order is tool, command, working_directory, arguments; there is no path detail because the
  // input has no path.
  ASSERT_EQ(r.details.size(), 4u);
  EXPECT_EQ(r.details[1].label, "command");
  EXPECT_EQ(r.details[1].format, "code");
  EXPECT_EQ(r.details[2].label, "working_directory");
  // The keys come out sorted with two-blank indentation, although the literal above names timeout
  // first.
  EXPECT_EQ(r.details[3].value, "{\n  \"command\": \"ls\",\n  \"timeout\": 5\n}");

  // Without a command, three details remain: tool, working_directory and arguments.
  bash["input"] = {{"timeout", 5}};
  r = Approval(bash);
  ASSERT_EQ(r.details.size(), 3u) << "no command detail, still the arguments";
  EXPECT_EQ(r.details.back().label, "arguments");

  // The path follows the tool at index 1, since the command detail belongs to bash alone.
  nlohmann::json edit = bash;
  edit["toolName"] = "edit";
  edit["input"] = {{"path", "/work/a.md"}};
  r = Approval(edit);
  EXPECT_EQ(r.title, "编辑文件？");
  EXPECT_EQ(r.labels.at("approval_kind"), "edit");
  EXPECT_EQ(r.details[1].label, "path");

  // An unknown version must leave the request as pi sent it: its own title, the raw payload as
  // prompt and no details.
  nlohmann::json v2 = bash;
  v2["version"] = 2;
  r = Approval(v2);
  EXPECT_EQ(r.title, "Pi tool approval");
  EXPECT_EQ(r.prompt, v2.dump());
  EXPECT_TRUE(r.details.empty());
}

// Each case gives a dialog, a response, and either the exact line or the error message expected.
TEST(PiInteractionsTest, AnswersAreCheckedAgainstTheirDialog) {
  PendingDialog select{.id = "q", .method = "select", .options = {"a", "b", "c"}};
  PendingDialog confirm{.id = "c", .method = "confirm"};
  PendingDialog input{.id = "i", .method = "input"};
  struct Case {
    const PendingDialog* dialog;
    std::string action;
    bool cancelled;
    std::string values;
    std::string want;  // the line, or the failure
    bool ok;
  };
  // The dialog has three options, so select-2 is the last valid index and select-7 is out of
  // range. "select-" has no digits and "pick" lacks the prefix. The approve case with cancelled
  // set shows that cancelling takes precedence.
  const std::vector<Case> cases = {
      {&select, "select-2", false, "", R"({"type":"extension_ui_response","id":"q","value":"c"})",
       true},
      {&select, "select-7", false, "", "invalid Pi selection", false},
      {&select, "select-", false, "", "invalid Pi selection", false},
      {&select, "pick", false, "", "invalid Pi selection", false},
      {&select, "cancel", false, "",
       R"({"type":"extension_ui_response","id":"q","cancelled":true})", true},
      {&confirm, "approve", false, "",
       R"({"type":"extension_ui_response","id":"c","confirmed":true})", true},
      {&confirm, "reject", false, "",
       R"({"type":"extension_ui_response","id":"c","confirmed":false})", true},
      {&confirm, "approve", true, "",
       R"({"type":"extension_ui_response","id":"c","cancelled":true})", true},
      {&input, "submit", false, R"({"value":"typed"})",
       R"({"type":"extension_ui_response","id":"i","value":"typed"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog->method + " " + c.action);
    agent::InteractionResponse response;
    response.action_id = c.action;
    response.cancelled = c.cancelled;
    response.values = c.values;
    Result<std::string> line = AnswerLine(*c.dialog, response);
    // Must stop the test on a mismatch, because the next line reads either the value or the error
    // depending on ok().
    ASSERT_EQ(line.ok(), c.ok);
    EXPECT_EQ(line.ok() ? *line : line.error().Message(), c.want);
  }
  // The member is present but is a number, and only a string is accepted.
  agent::InteractionResponse bad_form;
  bad_form.action_id = "submit";
  bad_form.values = R"({"value":3})";
  EXPECT_FALSE(AnswerLine(input, bad_form).ok());
}

// Checks the written form first, then which messages count as an echo of input in-1.
TEST(PiInteractionsTest, SteeringEchoesMatchTheirOwnMarkerOnly) {
  EXPECT_EQ(SteeringText("in-1", "more", ""), "[pluvo-input:in-1]\nmore");
  EXPECT_EQ(SteeringText("in-1", "more", "notes"), "[pluvo-input:in-1]\nmore\n\nnotes");
  struct Case {
    std::string message;
    bool match;
  };
  // The second case has an id that merely begins with in-1, and the third has the wrong role. In
  // the array cases an image before the text is skipped, but a first text part without the marker
  // settles the answer as no match.
  const std::vector<Case> cases = {
      {R"({"role":"user","content":"[pluvo-input:in-1]\nmore"})", true},
      {R"({"role":"user","content":"[pluvo-input:in-12]\nmore"})", false},
      {R"({"role":"assistant","content":"[pluvo-input:in-1]\nmore"})", false},
      {R"({"role":"user","content":[{"type":"image"},{"type":"text","text":"[pluvo-input:in-1]\nx"}]})",
       true},
      {R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"text","text":"[pluvo-input:in-1]\n"}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SteeringMessageMatches(c.message, "in-1"), c.match);
  }
}

TEST(PiInteractionsTest, NoticesAreTrustedOnlyWithTheRunsToken) {
  const std::string activity =
      R"({"requestId":"request-1","phase":"waiting","active":true,"transition":true,"observedAt":"2026-12-28T08:00:00Z","observation":"provider"})";
  // Builds a notice that differs only in type and token, so each check below changes one thing at
  // a time.
  auto notice = [&](std::string type, std::string token) {
    return R"({"type":")" + type + R"(","version":1,"token":")" + token + R"(","activity":)" +
           activity + "}";
  };
  auto [good, recognised] = ModelActivityNotification(notice("pluvo_model_activity", "t"), "t");
  EXPECT_TRUE(recognised);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->request_id, "request-1");
  // A wrong token still counts as recognised but yields no activity, so the two results must be
  // read separately.
  auto [wrong, wrong_recognised] =
      ModelActivityNotification(notice("pluvo_model_activity", "x"), "t");
  EXPECT_TRUE(wrong_recognised);
  EXPECT_FALSE(wrong.has_value()) << "a wrong token publishes nothing";
  // Another type is not recognised at all, even with the right token.
  EXPECT_FALSE(ModelActivityNotification(notice("other", "t"), "t").second);
  // An empty token yields no activity even when the expected token is empty too.
  EXPECT_FALSE(ModelActivityNotification(notice("pluvo_model_activity", ""), "").first);

  EXPECT_EQ(
      ContextBudgetNotification(R"({"type":"pluvo_context_budget","version":1,"token":"t"})", "t"),
      std::make_pair(true, true));
  // Another version turns only the first result false, whereas the extra member in the next check
  // turns both false.
  EXPECT_EQ(
      ContextBudgetNotification(R"({"type":"pluvo_context_budget","version":2,"token":"t"})", "t"),
      std::make_pair(false, true));
  EXPECT_EQ(ContextBudgetNotification(
                R"({"type":"pluvo_context_budget","version":1,"token":"t","extra":1})", "t"),
            std::make_pair(false, false));

  // The leading blanks do not keep the text from being classified.
  EXPECT_EQ(SafeRuntimeNotification("  MCP servers need attention: docs").code,
            "pi.mcp_unavailable");
  // Text of no known kind gets a fixed message, so none of the original wording appears in the
  // event.
  agent::DiagnosticEvent other = SafeRuntimeNotification("token sk-secret leaked");
  EXPECT_EQ(other.severity, "info");
  EXPECT_EQ(other.message, "Pi 运行时产生了一条通知；为保护连接凭据，原始诊断未显示。");
}

// The segments are interleaved on purpose, to show that each output collects its own in plan
// order.
TEST(PiInteractionsTest, PromptPlansSplitIntoInstructionsPromptAndHistory) {
  agent::PromptPlan plan;
  plan.segments = {
      {.id = agent::PromptSegmentID("a"), .role = "system", .source = "studio", .content = "S"},
      {.id = agent::PromptSegmentID("history-continuation"),
       .role = "context",
       .source = "quorvel-pluvo/visible-history",
       .content = "H"},
      {.id = agent::PromptSegmentID("b"), .role = "context", .source = "doc", .content = "C"},
      {.id = agent::PromptSegmentID("c"), .role = "developer", .source = "pack", .content = "D"},
      {.id = agent::PromptSegmentID("d"), .role = "user", .source = "user", .content = "U"},
  };
  SplitPrompt split = SplitPromptPlan(plan);
  // System and developer segments are joined under their source names, although two others stand
  // between them in the plan. Context and user segments go into the prompt without such headings,
  // and the visible history is kept out of both.
  EXPECT_EQ(split.instructions, "[studio]\nS\n\n[pack]\nD");
  EXPECT_EQ(split.prompt, "C\n\nU");
  EXPECT_EQ(split.history, "H");
  EXPECT_EQ(ShortDigest("s1").size(), 32u);
}

}  // namespace
}  // namespace pluvo::agentpi::internal
