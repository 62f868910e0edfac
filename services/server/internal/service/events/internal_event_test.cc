/*
 * Exercises the decoder alone and then together with the broker. A table of bodies, decoded
 * without a cleaner, pins which are accepted and the error text of the rest. A second test adds a
 * cleaner and compares fields with what was posted, and the last publishes a decoded selection to
 * a subscriber that has read nothing yet.
 */
#include "services/server/internal/service/events/internal_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using testing::Event;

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
    // Stops the whole test on a wrongly accepted body, since the checks below read an error that
    // would not be there.
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.want_error.back() == '*') {
      EXPECT_THAT(got.error().Message(),
                  ::testing::StartsWith(c.want_error.substr(0, c.want_error.size() - 1)))
          << c.name;
      // The prefix without its "*" is 19 characters and want_error is 20, so the message needs at
      // least two characters of parser detail after the prefix.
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
  // Trims before replacing: " My Project " becomes "My Project", then "My-Project". In the other
  // order the outer spaces would turn into dashes too.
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
  // The card must keep its posted text, including the key order and the space after the comma,
  // which writing it out anew could change.
  EXPECT_EQ(got->card->text(), R"({"kind":"selection", "version":1})");

  const Error refused = Sentinel("refused project");
  Result<AgentEvent> bad = DecodeInternalAgentEvent(
      body, [&](std::string_view) -> Result<std::string> { return refused; });
  ASSERT_FALSE(bad.ok());
  // The cleaner's own error has to come back, not a new one wrapped around it.
  EXPECT_TRUE(bad.error().SameAs(refused));
}

TEST(InternalEventTest, PostedSelectionIsDeliveredAsGuaranteed) {
  testing::CapturedLog log;
  AgentEventBroker broker;
  AgentEventSubscription full = broker.Subscribe();
  // Publishes a full capacity of events while nothing is received, so the selection comes on top
  // of a queue's worth of unread ones.
  for (size_t i = 0; i < AgentEventQueue::kCapacity; ++i) broker.Publish(Event("agent.activity"));
  Result<AgentEvent> posted = DecodeInternalAgentEvent(
      R"({"id":"sel","sessionId":"s1","type":"agent.document.selection.set",)"
      R"("documentSelection":{"documentId":"d1","selection":"text"}})",
      nullptr);
  PLUVO_ASSERT_OK(posted);
  broker.Publish(*posted);
  // Draining keeps just the newest event. It stays null if nothing was received, hence the
  // assertion before it is dereferenced.
  AgentEventPtr last;
  while (AgentEventPtr e = full.Events().TryReceive()) last = std::move(e);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, "sel");
  EXPECT_EQ(last->document_selection->text(), R"({"documentId":"d1","selection":"text"})");
}

}  // namespace
}  // namespace pluvo::service::events
