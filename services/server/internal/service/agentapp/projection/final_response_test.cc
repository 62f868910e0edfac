/*
 * Checks the split, the parse and the display sanitising through their public functions, with
 * literal answers and hand-built requests and chat states. The first and third tests run tables
 * whose case name is printed on failure, so a new case needs just a row. The second test guards
 * the running time of the split on a large answer. The last one also compares the serialised input
 * before and after the call, to show that the sanitiser works on a copy.
 */
#include "services/server/internal/service/agentapp/projection/final_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pluvo::service::agentapp::projection {
namespace {

TEST(SplitAgentResponseObjectTest, FindsTheLastObjectThatCarriesAnAnswer) {
  // An empty object means that none was found, and prose must then be the whole trimmed text. In
  // the case with a tail, the object spans 2 to 17 but the last closing brace is at 23, so an end
  // of 24 is wanted and nothing matches. In the brace-in-string case the inner brace is tried
  // first and fails at the b, which is no key.
  struct Case {
    std::string name, text, prose, object;
  } cases[] = {
      {"no brace", "  just prose  ", "just prose", ""},
      {"prose then object", "Done.\n{\"message\":\"hi\"}", "Done.", R"({"message":"hi"})"},
      {"fenced object", "Here:\n```json\n{\"message\":\"hi\"}\n```",
       "Here:", R"({"message":"hi"})"},
      {"bare fence", "Here:\n```\n{\"message\":\"hi\"}", "Here:", R"({"message":"hi"})"},
      {"fence without earlier line", "```json\n{\"message\":\"hi\"}", "", R"({"message":"hi"})"},
      {"nested proposal", R"(a {"message":"","proposedDocument":{"documentId":"d"}})", "a",
       R"({"message":"","proposedDocument":{"documentId":"d"}})"},
      {"unknown keys ignored", R"({"message":"m","extra":[1,{"x":null}]})", "",
       R"({"message":"m","extra":[1,{"x":null}]})"},
      {"object without answer", R"(see {"message":"","proposedDocument":null})",
       R"(see {"message":"","proposedDocument":null})", ""},
      {"braces that are not JSON", "f(x) { return {a}; }", "f(x) { return {a}; }", ""},
      {"wrong type", R"({"message":5})", R"({"message":5})", ""},
      {"brace in string", R"(x {"message":"a { b } c"})", "x", R"({"message":"a { b } c"})"},
      {"text after the object belongs to neither", "p {\"message\":\"m\"} tail }",
       "p {\"message\":\"m\"} tail }", ""},
      {"later object wins", R"({"message":"one"} and {"message":"two"})",
       R"({"message":"one"} and)", R"({"message":"two"})"},
  };
  for (const Case& c : cases) {
    SplitResponse got = SplitAgentResponseObject(c.text);
    EXPECT_EQ(got.prose, c.prose) << c.name;
    EXPECT_EQ(got.object, c.object) << c.name;
  }
}

// An answer of 8 MiB with 80,000 braces and no object that answers: every brace is a
// candidate, and none may make the split read the rest of the answer again. Read again from
// each brace, the answer would be hundreds of gigabytes, minutes of work even on a fast
// machine; read once, it is a blink even on a starved one.
TEST(SplitAgentResponseObjectTest, LongAnswerWithManyBracesSplitsQuickly) {
  std::string text;
  // Each round adds 105 bytes: 9 for the opening, 94 for the filler and 2 for the closing quote
  // and comma. 79,998 rounds make 8,399,790 bytes, just over 8 MiB.
  for (int i = 0; i < 79998; ++i) {
    // Objects opened inside arrays and never closed: each one reads on to the end.
    text += R"({"a":[1,")" + std::string(94, 'x') + "\",";
  }
  // This object holds the only closing brace, so it alone ends where a candidate must, yet its
  // empty message makes the split pass it over and try every brace to the left. The nearest one
  // runs to the end of the text and fails; each one further left stops at its neighbour's recorded
  // failure after reading its own 105 bytes.
  text += "\n{\"message\":\"\"}";
  const auto start = std::chrono::steady_clock::now();
  SplitResponse got = SplitAgentResponseObject(text);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.object, "");
  // The text starts and ends with a brace, so trimming takes nothing and the sizes must be equal.
  EXPECT_EQ(got.prose.size(), text.size());
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(ParseAgentFinalResponseTest, MessageAndProposalDocument) {
  agentcontracts::AgentRunRequest with_target{
      .document = agentcontracts::AgentDocumentContext{.id = "current"},
      .target = agentcontracts::AgentDocumentTarget{.document_id = "target"}};
  agentcontracts::AgentRunRequest blank_target{
      .document = agentcontracts::AgentDocumentContext{.id = "current"},
      .target = agentcontracts::AgentDocumentTarget{.document_id = ""}};
  // A document that is present but has no id still counts as the current one: the proposal's own
  // id is replaced by an empty one, and the title and content keep the proposal alive.
  agentcontracts::AgentRunRequest current_without_id{.document =
                                                         agentcontracts::AgentDocumentContext{}};
  agentcontracts::AgentRunRequest none;
  const std::string proposal =
      "Prose.\n```json\n"
      R"({"message":"Shown","proposedDocument":{"documentId":"own","title":"T","content":"C"}})"
      "\n```";
  struct Case {
    std::string name, text;
    const agentcontracts::AgentRunRequest* request;
    std::string message;
    std::optional<std::string> document_id;  // absent: no proposal
  } cases[] = {
      {"blank", "   ", &none, "", std::nullopt},
      {"no object", " plain answer ", &none, "plain answer", std::nullopt},
      {"target wins", proposal, &with_target, "Shown", "target"},
      {"current document when target is blank", proposal, &blank_target, "Shown", "current"},
      {"current document without id", proposal, &current_without_id, "Shown", ""},
      {"own id dropped", proposal, &none, "Shown", ""},
      {"own id only: no proposal", R"({"message":"m","proposedDocument":{"documentId":"x"}})",
       &none, "m", std::nullopt},
      {"empty message takes prose", R"(Prose here {"message":"","proposedDocument":{"title":"T"}})",
       &none, "Prose here", ""},
      {"nothing to show", R"({"proposedDocument":{"title":"T"}})", &none, "Agent 已准备好回复。",
       ""},
  };
  for (const Case& c : cases) {
    ParsedFinalResponse got = ParseAgentFinalResponse(c.text, *c.request);
    EXPECT_EQ(got.message, c.message) << c.name;
    // Has to be an ASSERT: the check below dereferences the proposal, so a mismatch must end the
    // test first.
    ASSERT_EQ(got.proposal.has_value(), c.document_id.has_value()) << c.name;
    if (c.document_id) {
      EXPECT_EQ(got.proposal->document_id, *c.document_id) << c.name;
    }
  }
  // The target replaces the id alone; title and content pass through as the object gave them.
  ParsedFinalResponse full = ParseAgentFinalResponse(proposal, with_target);
  ASSERT_TRUE(full.proposal);
  EXPECT_EQ(full.proposal->title, "T");
  EXPECT_EQ(full.proposal->content, "C");
}

TEST(SanitizeAgentChatForDisplayTest, HidesPiNoticesInMessagesAndActivity) {
  // The argument is raw JSON text, not a plain string, so the quotes belong to it and "5" stands
  // for a number.
  auto pi = [](std::string tool) {
    return chat::AgentChatMessageRecord{
        .id = "m1",
        .role = "assistant",
        .content = "Pi：failed to load skill",
        .phase = "commentary",
        .title = "Pi",
        .metadata = {{"toolName", json::Raw(tool)}, {"raw", json::Raw("1")}}};
  };
  chat::AgentChatStateResponse state{.session_id = "s1", .last_event_id = "9"};
  // The first message matches because the tool name is trimmed. The others each miss one
  // condition: another tool, a tool name that is no string, and, below, a different phase.
  state.messages = {pi(R"(" Pi ")"), pi(R"("bash")"), pi("5")};
  state.messages.push_back(pi(R"("Pi")"));
  state.messages.back().phase = "final_answer";
  // An activity label is compared without trimming, so the one with a trailing blank keeps its
  // detail.
  state.activity = {{.id = "a1", .label = "Pi", .detail = "secret"},
                    {.id = "a2", .label = "Pi ", .detail = "kept"}};
  const std::string before = json::MarshalChecked(state).value();

  chat::AgentChatStateResponse shown = SanitizeAgentChatForDisplay(state);
  EXPECT_EQ(json::MarshalChecked(state).value(), before) << "the input stays";
  EXPECT_EQ(shown.messages[0].content, kHiddenRuntimeNotice);
  // The raw key is gone and the tool name has lost its blanks, since the metadata is rebuilt and
  // not merged.
  EXPECT_EQ(json::MarshalChecked(shown.messages[0].metadata).value(),
            R"({"outputResult":"Pi 运行时通知的详细信息已隐藏，请在模型与工具设置中检查配置。",)"
            R"("toolName":"Pi"})");
  for (size_t i : {1u, 2u, 3u}) {
    EXPECT_EQ(json::MarshalChecked(shown.messages[i]).value(),
              json::MarshalChecked(state.messages[i]).value())
        << i;
  }
  EXPECT_EQ(shown.activity[0].detail, kHiddenRuntimeNotice);
  EXPECT_EQ(shown.activity[1].detail, "kept");
  EXPECT_EQ(shown.last_event_id, "9");
}

}  // namespace
}  // namespace pluvo::service::agentapp::projection
