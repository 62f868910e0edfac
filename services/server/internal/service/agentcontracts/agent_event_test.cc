/*
 * Checks which events count as guaranteed and how an AgentEvent travels through JSON: key order,
 * untouched payloads, null payloads, the retired "a2ui" key and failed decodes. Two small builders
 * supply events with a fixed session and run. The JSON cases compare whole encoded texts where
 * order or spacing matters and single members elsewhere.
 */
#include "services/server/internal/service/agentcontracts/agent_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentcontracts {
namespace {

using ::testing::HasSubstr;

AgentEvent Event(std::string type, std::string id = "") {
  return AgentEvent{
      .id = std::move(id), .session_id = "s1", .type = std::move(type), .run_id = "r1"};
}

// A kind of nullopt leaves the runtime payload unset, which differs from a payload with an empty
// kind and covers the has_value check.
AgentEvent Runtime(std::string type, std::optional<std::string> kind) {
  AgentEvent e = Event(std::move(type));
  if (kind) e.runtime = AgentRuntimeEvent{.kind = *kind};
  return e;
}

// The types are spelled out as literals instead of the header's constants, so a changed constant
// value fails here.
TEST(GuaranteedTest, NamesExactlyTheKeptKinds) {
  struct Case {
    AgentEvent event;
    bool want;
  } cases[] = {
      {Event("agent.ui"), true},
      {Event("agent.run.failed"), true},
      {Event("agent.run.cancelled"), true},
      {Event("agent.run.completed"), true},
      {Event("agent.patch.proposed"), true},
      {Event("project.brief.updated"), true},
      {Event("agent.message.completed"), true},
      {Event("agent.document.selection.set"), true},
      {Event("agent.activity"), false},
      {Event("agent.message.delta"), false},
      {Event("agent.run.started"), false},
      {Event("agent.session.connected"), false},
      {Event(""), false},
      // Only the runtime type is compared after trimming.
      {Event(" agent.ui"), false},
      {Event("Agent.UI"), false},
      {Runtime("agent.runtime", "permissionRequest"), true},
      {Runtime(" agent.runtime\t", " permissionRequest \n"), true},
      {Runtime("agent.runtime", "permissionResolved"), false},
      {Runtime("agent.runtime", "permissionrequest"), false},
      {Runtime("agent.runtime", std::nullopt), false},
      {Runtime("agent.activity", "permissionRequest"), false},
  };
  for (const auto& c : cases) {
    // Quoting makes padding visible in a failure message; the runtime is tested first because
    // reading the kind of an unset payload is undefined.
    EXPECT_EQ(IsGuaranteedAgentEventPayload(c.event), c.want)
        << "type " << Quote(c.event.type) << " runtime "
        << (c.event.runtime ? Quote(c.event.runtime->kind) : "none");
  }
}

TEST(AgentEventJSONTest, WritesKeysInOrderAndKeepsPayloadsVerbatim) {
  // A default event shows the five keys that are written even when empty; the sequence of 0 is
  // left out.
  AgentEvent bare;
  EXPECT_EQ(json::MarshalChecked(bare).value(),
            R"({"id":"","sessionId":"","type":"","message":"","createdAt":""})");

  AgentEvent e = Event("agent.runtime", "e1");
  e.sequence = 12;
  e.project_id = "p1";
  e.message = "<ok>";
  e.created_at = "2026-01-02T03:04:05.5Z";
  e.phase = "commentary";
  // The uneven spacing, the key order b before a and the number 2.50 would all be at risk if the
  // payload were parsed and written again, so they show that it passes through verbatim.
  e.runtime = AgentRuntimeEvent{.kind = "toolCall",
                                .tool_call_id = "t1",
                                .raw_input = json::Raw(R"({"b": 2, "a": [1, 2.50]})")};
  e.metadata = json::Raw(R"({"deliveryMode":"steer"})");
  std::string wire = json::MarshalChecked(e).value();
  EXPECT_EQ(wire,
            R"({"id":"e1","sequence":12,"sessionId":"s1","projectId":"p1","type":"agent.runtime",)"
            R"("message":"\u003cok\u003e","createdAt":"2026-01-02T03:04:05.5Z","runId":"r1",)"
            R"("phase":"commentary","runtime":{"kind":"toolCall","toolCallId":"t1",)"
            R"("rawInput":{"b": 2, "a": [1, 2.50]}},"metadata":{"deliveryMode":"steer"}})");

  // Comparing the second encoding with the first covers every key in the text without naming each
  // member, and shows that decoding keeps the raw payload's spacing too.
  AgentEvent back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(wire, &back));
  EXPECT_EQ(json::MarshalChecked(back).value(), wire);
}

// A null member must decode to an unset optional, not to a Raw holding the text "null"; otherwise
// the key would come back on encoding.
TEST(AgentEventJSONTest, NullPayloadsAreAbsent) {
  AgentEvent e;
  ASSERT_TRUE(
      json::UnmarshalComplete(R"({"id":"x","type":"agent.ui","card":null,"runtime":null})", &e)
          .ok());
  EXPECT_FALSE(e.card.has_value());
  EXPECT_FALSE(e.runtime.has_value());
  EXPECT_THAT(json::MarshalChecked(e).value(), ::testing::Not(HasSubstr("card")));
}

// Each case starts with a card and a form of its own, so the table shows both that a legacy value
// replaces them and that null leaves them alone.
TEST(AgentEventJSONTest, RetiredA2UIKeyMakesTheLegacyCard) {
  constexpr std::string_view kCard = R"({"version":1,"kind":"selection"})";
  constexpr std::string_view kForm = R"({"selectionId":"f1","title":"t","fields":[]})";
  struct Case {
    std::string name;
    std::string a2ui;  // the raw member value; empty: no member
    bool legacy;
  } cases[] = {
      {"absent", "", false},
      {"null", "null", false},
      {"padded null", " null ", false},
      {"empty object", "{}", true},
      {"blank string", R"("   ")", true},
      {"false", "false", true},
      {"array", "[1]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"id":"e1","type":"agent.ui","card":)" + std::string(kCard) +
                       R"(,"form":)" + std::string(kForm);
    // The raw text is appended without quoting, so " null " reaches the decoder with its padding
    // and a string case must bring its own quotes.
    if (!c.a2ui.empty()) body += R"(,"a2ui":)" + c.a2ui;
    body += "}";
    AgentEvent e;
    PLUVO_ASSERT_OK(json::UnmarshalComplete(body, &e));
    ASSERT_TRUE(e.card.has_value());
    if (c.legacy) {
      EXPECT_EQ(e.card->text(), R"({"version":1,"kind":"legacy"})");
      EXPECT_FALSE(e.form.has_value());
    } else {
      EXPECT_EQ(e.card->text(), kCard);
      ASSERT_TRUE(e.form.has_value());
      EXPECT_EQ(e.form->text(), kForm);
    }
    std::string wire = json::MarshalChecked(e).value();
    // The old key must vanish on encoding in the legacy cases as well, since only the card carries
    // the result.
    EXPECT_THAT(wire, ::testing::Not(HasSubstr("a2ui")));
  }

  // Without a card of its own the event still gets the legacy one.
  AgentEvent bare;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"type":"agent.ui","a2ui":{"surface":1}})", &bare));
  ASSERT_TRUE(bare.card.has_value());
  EXPECT_EQ(bare.card->text(), R"({"version":1,"kind":"legacy"})");
}

TEST(AgentEventJSONTest, FailedDecodeLeavesTheTargetAsItWas) {
  AgentEvent e = Event("agent.activity", "keep");
  // The id decodes before the sequence fails on a string, so a decoder writing straight into the
  // target would leave "new" behind. The "a2ui" key after the failure must not produce a card
  // either.
  Error err = json::UnmarshalComplete(R"({"id":"new","sequence":"x","a2ui":{}})", &e);
  ASSERT_TRUE(err);
  EXPECT_EQ(e.id, "keep");
  EXPECT_FALSE(e.card.has_value());

  // Stored files may carry keys this build does not know.
  json::DecodeOptions lenient{.allow_unknown_fields = true};
  // The same target now accepts the id, because the unknown key "later" is tolerated under these
  // options.
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"id":"new","later":1})", &e, lenient));
  EXPECT_EQ(e.id, "new");
  // With the default options the same kind of unknown key is an error, which the Error value
  // reports as true.
  EXPECT_TRUE(json::UnmarshalComplete(R"({"id":"x","later":1})", &e));
}

}  // namespace
}  // namespace pluvo::service::agentcontracts
