/*
 * Checks the adapters against an in-memory journal and a collecting publish function. The bus test
 * follows two events from a sparse input to the decorated form. The broker tests send events
 * through all three publishing calls of Broker and compare what reaches the journal, the
 * subscriber and the log, first with the real normaliser and then with one that always fails.
 */
#include "services/server/internal/service/events/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using testing::CapturedLog;
using testing::Event;
using ::testing::MatchesRegex;
using testing::MemoryJournal;

TEST(EventBusAdapterTest, NeedsAPublishFunctionAndFillsTheRun) {
  EXPECT_EQ(NewBus("s1", "p1", "r1", "tag", nullptr), nullptr);

  std::vector<AgentEvent> got;
  // The padded values show the cleaning: outer spaces go, the inner space of " p 1 " becomes a
  // dash, giving "p-1", and the blank tag is replaced by the default one.
  std::unique_ptr<Bus> bus =
      NewBus(" s1 ", " p 1 ", " r1 ", " ", [&](AgentEvent e) { got.push_back(std::move(e)); });
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->context().agent_tag, "Quorvel Pluvo Agent");

  // Names no session, project or run, so the values checked below can only come from the bus.
  bus->PublishEvent(AgentEvent{.type = "agent.document.selection.set",
                               .document_selection = json::Raw(R"({"documentId":"d1"})")});
  // The project id passed here wins over the bus's own: the event carries "p2", not "p-1".
  bus->PublishProjectBriefUpdated("p2", "短剧", "", "", "", "", "", "", "2026-01-02T03:04:05Z");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].session_id, "s1");
  EXPECT_EQ(got[0].project_id, "p-1");
  EXPECT_EQ(got[0].run_id, "r1");
  // The payload is completed too: an empty selection, the run and the tag join the document id
  // given.
  EXPECT_EQ(got[0].document_selection->text(),
            R"({"documentId":"d1","selection":"","runId":"r1","agentTag":"Quorvel Pluvo Agent"})");
  EXPECT_EQ(got[1].type, "project.brief.updated");
  EXPECT_EQ(got[1].session_id, "s1");
  EXPECT_EQ(got[1].project_id, "p2");
  EXPECT_THAT(got[1].project_brief->text(), ::testing::HasSubstr(R"("medium":"短剧")"));
}

TEST(BrokerAdapterTest, LiveEventsAreStoredInNormalForm) {
  MemoryJournal journal;
  // The broker is built from two functions: one that appends to the journal and one that
  // normalises before it.
  auto broker = std::make_shared<AgentEventBroker>(
      [&](const AgentEvent& e) { return journal.Append(e); }, NormalizeLiveAgentEvent);
  Broker hub(broker);
  AgentEventSubscription sub = hub.Subscribe();

  // Blank type, empty id and padded session: normalising supplies the default type and a fresh id,
  // and trims the session.
  hub.PublishEvent(Event("  ", "", " s1 "));
  ASSERT_EQ(journal.Appended().size(), 1u);
  const AgentEvent stored = journal.Appended()[0];
  EXPECT_THAT(stored.id, MatchesRegex("event-[0-9a-f]{16}"));
  EXPECT_EQ(stored.type, "agent.activity");
  EXPECT_EQ(stored.session_id, "s1");
  AgentEventPtr live = sub.Events().TryReceive();
  ASSERT_NE(live, nullptr);
  // The subscriber must see the id the journal kept; normalising separately for each would produce
  // two different ids.
  EXPECT_EQ(live->id, stored.id);
  EXPECT_EQ(live->sequence, 1);

  // An already journaled event needs its sequence and reaches nobody without one.
  Error err = hub.PublishPersisted(Event("agent.ui", "e1"));
  EXPECT_EQ(err.Message(), "persisted agent event \"e1\" has invalid sequence 0");
  EXPECT_EQ(sub.Events().TryReceive(), nullptr);
  // The connected event is accepted without a sequence, unlike the "agent.ui" event above.
  PLUVO_ASSERT_OK(hub.PublishPersisted(Event("agent.session.connected", "hello")));
  EXPECT_EQ(sub.Events().TryReceive()->id, "hello");
  // Still one entry: PublishPersisted delivers to subscribers without appending again.
  EXPECT_EQ(journal.Appended().size(), 1u);
}

TEST(BrokerAdapterTest, AnEventTheNormaliserRefusesGoesNowhere) {
  CapturedLog log;
  MemoryJournal journal;
  const Error no_random = Sentinel("random source failed");
  // Refuses every event, so anything found in the journal or the subscription would have bypassed
  // the normaliser.
  auto broker = std::make_shared<AgentEventBroker>(
      [&](const AgentEvent& e) { return journal.Append(e); },
      [&](AgentEvent) -> Result<AgentEvent> { return no_random; });
  Broker hub(broker);
  AgentEventSubscription sub = hub.Subscribe();

  // Publish returns nothing, so its failure shows only in the log; the two calls below return the
  // error itself.
  hub.Publish(Event("agent.activity"));
  EXPECT_TRUE(hub.PublishChecked(Event("agent.ui")).SameAs(no_random));
  AgentEvent stored = Event("agent.ui", "e1");
  // A positive sequence, so the refusal comes from the normaliser and not from the sequence check.
  stored.sequence = 3;
  EXPECT_TRUE(hub.PublishPersisted(stored).SameAs(no_random));

  EXPECT_TRUE(journal.Appended().empty());
  EXPECT_EQ(sub.Events().TryReceive(), nullptr);
  auto warned = log.With("agent event normalisation failed");
  // Three refusals but one warning: the type shows that it belongs to Publish, while the calls
  // that return the error do not log it as well.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(CapturedLog::Attr(warned[0], "type"), "agent.activity");
}

}  // namespace
}  // namespace pluvo::service::events
