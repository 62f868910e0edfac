/*
 * Checks the semantic form with a table of inputs and expected turn, item and phase, then the
 * stored form, and last the context. Many inputs are padded with blanks, since trimming decides
 * whether a value counts as given or missing. Random ids and current times are matched by pattern,
 * the rest by exact value.
 */
#include "services/server/internal/service/agentevents/normalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentevents {
namespace {

using agentcontracts::AgentEvent;
using agentcontracts::AgentRuntimeEvent;
using ::testing::MatchesRegex;

// In the plan row the turn is missing and becomes r1, the padded kind is trimmed to plan, and the
// item becomes "r1:plan" although the id e1 is present. The thought row carries a call id but
// still takes e1, because its kind is not one of those that use call ids.
TEST(NormalizeSemanticsTest, FillsTurnItemAndPhase) {
  struct Case {
    std::string name;
    AgentEvent in;
    // An empty expected value means that the field must stay empty, as for the item of a row with
    // neither id nor sequence.
    std::string turn, item, phase;
  } cases[] = {
      {"turn from run",
       {.session_id = "s1", .type = "agent.run.started", .run_id = " r1 "},
       "r1",
       "",
       ""},
      {"turn from session", {.id = "e1", .session_id = " s1 ", .type = "agent.ui"}, "s1", "e1", ""},
      {"blank run falls to session",
       {.session_id = "s1", .type = "agent.ui", .run_id = "  "},
       "s1",
       "",
       ""},
      {"own turn kept trimmed",
       {.id = "e1", .session_id = "s1", .type = "agent.message.delta", .turn_id = " t9 "},
       "t9",
       "e1",
       "commentary"},
      {"plan item",
       {.id = "e1",
        .type = "agent.runtime",
        .run_id = "r1",
        .runtime = AgentRuntimeEvent{.kind = " plan "}},
       "r1",
       "r1:plan",
       "commentary"},
      {"tool call item",
       {.id = "e1",
        .type = "agent.runtime",
        .run_id = "r1",
        .runtime = AgentRuntimeEvent{.kind = "toolCallUpdate", .tool_call_id = " call-1 "}},
       "r1",
       "call-1",
       "commentary"},
      {"runtime log item",
       {.id = "e1",
        .type = "agent.runtime",
        .run_id = "r1",
        .runtime = AgentRuntimeEvent{.kind = "runtimeLog", .tool_call_id = "call-2"}},
       "r1",
       "call-2",
       "commentary"},
      {"tool call without call id takes the event id",
       {.id = " e1 ",
        .type = "agent.runtime",
        .run_id = "r1",
        .runtime = AgentRuntimeEvent{.kind = "toolCall", .tool_call_id = " "}},
       "r1",
       "e1",
       "commentary"},
      {"thought takes the event id",
       {.id = "e1",
        .type = "agent.runtime",
        .run_id = "r1",
        .runtime = AgentRuntimeEvent{.kind = "thought", .tool_call_id = "call-3"}},
       "r1",
       "e1",
       "commentary"},
      {"sequence when no id",
       {.sequence = 7, .session_id = "s1", .type = "agent.activity"},
       "s1",
       "event-7",
       "commentary"},
      {"own item and phase kept trimmed",
       {.id = "e1",
        .type = "agent.message.completed",
        .run_id = "r1",
        .item_id = " m1 ",
        .phase = " commentary "},
       "r1",
       "m1",
       "commentary"},
      {"completed message",
       {.id = "e1", .type = "agent.message.completed", .run_id = "r1"},
       "r1",
       "e1",
       "final_answer"},
      {"padded type still gets its phase",
       {.id = "e1", .type = " agent.run.failed ", .run_id = "r1"},
       "r1",
       "e1",
       "commentary"},
      {"user message has no phase",
       {.id = "e1", .type = "agent.user.message", .run_id = "r1"},
       "r1",
       "e1",
       ""},
      {"run completed has no phase",
       {.id = "e1", .type = "agent.run.completed", .run_id = "r1"},
       "r1",
       "e1",
       ""},
      {"document edit",
       {.id = "e1", .type = "agent.document.edit.checkpoint", .run_id = "r1"},
       "r1",
       "e1",
       "commentary"},
  };
  // The input is passed as a copy, so it can still be compared with the result below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEvent out = NormalizeAgentEventSemantics(c.in);
    EXPECT_EQ(out.turn_id, c.turn);
    EXPECT_EQ(out.item_id, c.item);
    EXPECT_EQ(out.phase, c.phase);
    // Identity is the stored form's business.
    EXPECT_EQ(out.id, c.in.id);
    // In the first row the run stays " r1 " with its blanks while the turn made from it is "r1".
    EXPECT_EQ(out.run_id, c.in.run_id);
  }
}

TEST(NormalizePersistenceTest, GivesEveryStoredEventItsIdentity) {
  // Id and type hold nothing but blanks, so both must be replaced. The sequence is set to show
  // that it does not supply the id.
  AgentEvent in{.id = " \t",
                .sequence = 4,
                .session_id = " s1 ",
                .project_id = " My Project! ",
                .type = "  ",
                .message = " kept as is ",
                .run_id = " r1 "};
  Result<AgentEvent> out = NormalizeAgentEventForPersistence(in);
  PLUVO_ASSERT_OK(out);
  EXPECT_THAT(out->id, MatchesRegex("event-[0-9a-f]{16}"));
  EXPECT_EQ(out->type, "agent.activity");
  EXPECT_EQ(out->session_id, "s1");
  // The outer blanks and the exclamation mark are dropped and the inner blank becomes a hyphen.
  EXPECT_EQ(out->project_id, "My-Project");
  EXPECT_EQ(out->run_id, "r1");
  // The message is content, not identity, so its blanks survive.
  EXPECT_EQ(out->message, " kept as is ");
  EXPECT_EQ(out->sequence, 4);
  // Checks no more than a year in this century and a closing Z, since the clock supplies the
  // value.
  EXPECT_THAT(out->created_at, MatchesRegex("20[0-9][0-9]-.*Z"));
  // The semantic form follows, seeing the new id.
  EXPECT_EQ(out->turn_id, "r1");
  // The fresh id wins over the sequence, so the item is not "event-4". This holds only if the id
  // is made before the semantic form runs.
  EXPECT_EQ(out->item_id, out->id);
  EXPECT_EQ(out->phase, "commentary");

  // The same input still has its blank id, because the first call worked on a copy. Two stored
  // events must not share a key even when their contents are equal.
  Result<AgentEvent> second = NormalizeAgentEventForPersistence(in);
  PLUVO_ASSERT_OK(second);
  EXPECT_NE(second->id, out->id);

  // The counterpart: values that are present are trimmed and kept, with no fresh id and no current
  // time.
  AgentEvent given{.id = " e1 ", .type = " agent.ui ", .created_at = " 2026-01-02T03:04:05Z "};
  Result<AgentEvent> kept = NormalizeAgentEventForPersistence(given);
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(kept->id, "e1");
  EXPECT_EQ(kept->type, "agent.ui");
  EXPECT_EQ(kept->created_at, "2026-01-02T03:04:05Z");
}

TEST(NormalizeContextTest, TrimsCleansAndDefaultsTheTag) {
  // Equality covers all four fields. The project loses its outer blanks and dots and gets a hyphen
  // for the inner blank, and the blank tag turns into the default.
  EXPECT_EQ(NormalizeAgentEventContext(" s1 ", " .proj one. ", " r1 ", "  "),
            (AgentEventContext{.session_id = "s1",
                               .project_id = "proj-one",
                               .run_id = "r1",
                               .agent_tag = "Quorvel Pluvo Agent"}));
  // A tag with text is trimmed and is not replaced by the default, even when the other parts are
  // empty.
  EXPECT_EQ(NormalizeAgentEventContext("", "", "", " Writer ").agent_tag, "Writer");
}

}  // namespace
}  // namespace pluvo::service::agentevents
