/*
 * Pins down three contracts of agent events: which types count as guaranteed, how an event is
 * written to JSON and read back, and what DecodeInternalAgentEvent accepts from a posted body. The
 * larger tests run one function over a table of cases. The last test joins the parts: a decoded
 * selection is published through a broker to a queue that is already full, where its class as
 * guaranteed decides whether it arrives at all.
 */
#include "services/server/internal/service/events/agent_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/events/internal_event.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using testing::Event;
using ::testing::HasSubstr;

// Without a kind the runtime member stays absent, so the table can tell a missing runtime from one
// whose kind does not match.
AgentEvent Runtime(std::string type, std::optional<std::string> kind) {
  AgentEvent e = Event(std::move(type));
  if (kind) e.runtime = AgentRuntimeEvent{.kind = *kind};
  return e;
}

// FanOut passes this answer to each queue, and an ordinary subscriber's full queue evicts its
// oldest event for a guaranteed one but drops any other. Moving a type between true and false
// therefore changes what a stalled subscriber loses. A runtime event needs both parts to match:
// the type and the kind permissionRequest, in that exact case.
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
    EXPECT_EQ(IsGuaranteedAgentEventPayload(c.event), c.want)
        << "type " << Quote(c.event.type) << " runtime "
        << (c.event.runtime ? Quote(c.event.runtime->kind) : "none");
  }
}

TEST(AgentEventJSONTest, WritesKeysInOrderAndKeepsPayloadsVerbatim) {
  // Five members are written even when empty, while a sequence of 0 and the members left unset
  // produce no key.
  AgentEvent bare;
  EXPECT_EQ(json::MarshalChecked(bare).value(),
            R"({"id":"","sessionId":"","type":"","message":"","createdAt":""})");

  AgentEvent e = Event("agent.runtime", "e1");
  e.sequence = 12;
  e.project_id = "p1";
  e.message = "<ok>";
  e.created_at = "2026-01-02T03:04:05.5Z";
  e.phase = "commentary";
  // The spaces, the key b before a and the number 2.50 would not all survive parsing and writing
  // anew, so finding them unchanged in the wire text shows that raw payloads are copied byte for
  // byte.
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

  // Encoding the decoded event again must give the same bytes, so a member that is written but not
  // read back fails here.
  AgentEvent back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(wire, &back));
  EXPECT_EQ(json::MarshalChecked(back).value(), wire);
}

TEST(AgentEventJSONTest, NullPayloadsAreAbsent) {
  AgentEvent e;
  ASSERT_TRUE(
      json::UnmarshalComplete(R"({"id":"x","type":"agent.ui","card":null,"runtime":null})", &e)
          .ok());
  // A null kept as a raw payload would make has_value true and come back as a card member on the
  // next write.
  EXPECT_FALSE(e.card.has_value());
  EXPECT_FALSE(e.runtime.has_value());
  EXPECT_THAT(json::MarshalChecked(e).value(), ::testing::Not(HasSubstr("card")));
}

// The type is compared after trimming, and a well-formed event of another type is refused:
// agent.run.completed is guaranteed when the broker publishes it, yet cannot be posted.
TEST(InternalEventTest, AcceptsOnlyCardsAndSelections) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_error;  // empty: accepted; a trailing "*" matches a prefix
  } cases[] = {
      {"empty", "", "empty event payload"},
      {"not json", "{not json", "invalid json body: *"},
      {"trailing data", R"({"type":"agent.ui"} {})", "invalid json body: *"},
      {"wrong shape", R"({"type":7})", "invalid json body: *"},
      {"terminal event", R"({"type":"agent.run.completed"})", "unsupported internal event type"},
      {"no type", R"({"id":"x"})", "unsupported internal event type"},
      {"card", R"({"type":"agent.ui","card":{"version":1,"kind":"selection"}})", ""},
      {"padded type", R"({"type":"  agent.ui "})", ""},
      {"selection", R"({"type":"agent.document.selection.set"})", ""},
      {"unknown members ignored", R"({"type":"agent.ui","fromTheFuture":{"x":1}})", ""},
  };
  for (const auto& c : cases) {
    Result<AgentEvent> got = DecodeInternalAgentEvent(c.body, nullptr);
    if (c.want_error.empty()) {
      PLUVO_EXPECT_OK(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    // Accepted cases have left the loop by now, so want_error is not empty and back() is valid.
    if (c.want_error.back() == '*') {
      EXPECT_THAT(got.error().Message(),
                  ::testing::StartsWith(c.want_error.substr(0, c.want_error.size() - 1)))
          << c.name;
      // The message must say more than the prefix: "invalid json body: *" has 20 characters, 19 of
      // them prefix, so a message of the prefix alone fails.
      EXPECT_GT(got.error().Message().size(), c.want_error.size()) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST(InternalEventTest, KeepsFieldsAsPostedAndCleansTheProject) {
  const std::string body =
      R"({"id":"e1","sequence":4,"sessionId":" s1 ","projectId":" My Project ",)"
      R"("type":" agent.ui ","message":"pick one","card":{"kind":"selection", "version":1}})";
  // Stands in for the caller's own project rule: " My Project " is trimmed to "My Project" and
  // then becomes "My-Project". Only the project goes through it, which is why the padding of the
  // type and the session is still expected below.
  ProjectIDCleaner clean = [](std::string_view id) -> Result<std::string> {
    std::string out = std::string(strings::TrimSpace(id));
    if (out.empty()) return Errorf("invalid projectId");
    std::replace(out.begin(), out.end(), ' ', '-');
    return out;
  };
  Result<AgentEvent> got = DecodeInternalAgentEvent(body, clean);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->project_id, "My-Project");
  EXPECT_EQ(got->type, " agent.ui ");
  EXPECT_EQ(got->session_id, " s1 ");
  EXPECT_EQ(got->sequence, 4);
  ASSERT_TRUE(got->card.has_value());
  // The space after the comma shows that the card keeps its posted text.
  EXPECT_EQ(got->card->text(), R"({"kind":"selection", "version":1})");

  // SameAs asks for the cleaner's own error, so wrapping it in a decoding message would fail the
  // test.
  const Error refused = Sentinel("refused project");
  Result<AgentEvent> bad = DecodeInternalAgentEvent(
      body, [&](std::string_view) -> Result<std::string> { return refused; });
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().SameAs(refused));
}

TEST(InternalEventTest, PostedSelectionIsDeliveredAsGuaranteed) {
  testing::CapturedLog log;
  AgentEventBroker broker;
  AgentEventSubscription full = broker.Subscribe();
  // Exactly 512 ordinary events fill the queue without a drop, so the next publish meets a full
  // one.
  for (size_t i = 0; i < AgentEventQueue::kCapacity; ++i) broker.Publish(Event("agent.activity"));
  Result<AgentEvent> posted = DecodeInternalAgentEvent(
      R"({"id":"sel","sessionId":"s1","type":"agent.document.selection.set",)"
      R"("documentSelection":{"documentId":"d1","selection":"text"}})",
      nullptr);
  PLUVO_ASSERT_OK(posted);
  // Evicts the oldest activity event and goes in last. Were it not guaranteed, it would be dropped
  // and the drain below would end on an activity event instead.
  broker.Publish(*posted);
  AgentEventPtr last;
  while (AgentEventPtr e = full.Events().TryReceive()) last = std::move(e);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, "sel");
  EXPECT_EQ(last->document_selection->text(), R"({"documentId":"d1","selection":"text"})");
}

}  // namespace
}  // namespace pluvo::service::events
