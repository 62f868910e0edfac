#include "services/server/internal/service/events/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/events/test_support.h"

namespace pluvo::service::events {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Event;
using testing::MemoryJournal;

std::vector<AgentEvent> Drain(AgentEventQueue& queue) {
  std::vector<AgentEvent> out;
  while (AgentEventPtr e = queue.TryReceive()) out.push_back(*e);
  return out;
}

std::atomic<int> encodings{0};
std::optional<std::string> CountingEncoder(const AgentEvent& e) {
  ++encodings;
  if (e.type == "unencodable") return std::nullopt;
  return "frame of " + e.id;
}
std::optional<std::string> OtherEncoder(const AgentEvent& e) { return "other " + e.id; }

// Every subscriber holds the same delivery of an event: its frame is encoded once, by the
// first reader that asks, and the others share those bytes; the event reads as before.
TEST(BrokerTest, SubscribersShareOneDeliveryEncodedOnce) {
  AgentEventBroker broker;
  std::vector<AgentEventSubscription> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(broker.Subscribe());
  broker.Publish(Event("agent.activity", "e1"));
  broker.Publish(Event("unencodable", "e2"));
  encodings = 0;

  std::vector<std::vector<AgentEventDeliveryPtr>> taken;
  for (AgentEventSubscription& sub : subs) taken.push_back(sub.Events().TakeAllDeliveries());
  for (const auto& deliveries : taken) {
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0], taken[0][0]);
    EXPECT_EQ(deliveries[0]->event().id, "e1");
    EXPECT_EQ(deliveries[1]->event().id, "e2");
    std::shared_ptr<const std::string> frame = deliveries[0]->Encoded(&CountingEncoder);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(*frame, "frame of e1");
    EXPECT_EQ(frame, taken[0][0]->Encoded(&CountingEncoder));
    EXPECT_EQ(deliveries[1]->Encoded(&CountingEncoder), nullptr);
  }
  EXPECT_EQ(encodings.load(), 2);  // once per event, not per subscriber
  // Another encoder is not given the first one's bytes.
  EXPECT_EQ(*taken[0][0]->Encoded(&OtherEncoder), "other e1");

  broker.Publish(Event("agent.activity", "e3"));
  AgentEventPtr read = subs[0].Events().TryReceive();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->id, "e3");
  EXPECT_EQ(&*read, &subs[1].Events().TakeAllDeliveries().at(0)->event());
}

TEST(BrokerTest, StalledSubscriberKeepsFirstEventsAndGuaranteedOnesStillArrive) {
  CapturedLog log;
  MemoryJournal journal;
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); });
  AgentEventSubscription stalled = broker.Subscribe();
  AgentEventSubscription reader = broker.Subscribe();

  std::vector<AgentEvent> read;
  for (int i = 0; i < 520; ++i) {
    broker.Publish(Event("agent.activity", "e" + std::to_string(i)));
    read.push_back(*reader.Events().TryReceive());
  }
  EXPECT_EQ(stalled.Events().Size(), AgentEventQueue::kCapacity);
  // One warning per event dropped for the stalled subscriber; the reader lost nothing.
  auto dropped = log.With("agent event dropped");
  ASSERT_EQ(dropped.size(), 8u);
  EXPECT_EQ(dropped[0].level, log::kWarn);
  EXPECT_EQ(CapturedLog::Attr(dropped[0], "type"), "agent.activity");
  EXPECT_EQ(CapturedLog::Attr(dropped[0], "session_id"), "s1");
  EXPECT_EQ(CapturedLog::Attr(dropped[0], "run_id"), "r1");
  ASSERT_EQ(read.size(), 520u);
  EXPECT_EQ(read.back().id, "e519");

  broker.Publish(Event("agent.run.completed", "done"));
  auto evicted = log.With("agent event buffer full; dropped older event for guaranteed event");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(CapturedLog::Attr(evicted[0], "dropped_type"), "agent.activity");
  EXPECT_EQ(CapturedLog::Attr(evicted[0], "guaranteed_type"), "agent.run.completed");
  EXPECT_EQ(CapturedLog::Attr(evicted[0], "session_id"), "s1");
  EXPECT_EQ(CapturedLog::Attr(evicted[0], "run_id"), "r1");

  std::vector<AgentEvent> kept = Drain(stalled.Events());
  ASSERT_EQ(kept.size(), AgentEventQueue::kCapacity);
  EXPECT_EQ(kept.front().id, "e1");  // the oldest made room
  EXPECT_EQ(kept[510].id, "e511");
  EXPECT_EQ(kept.back().id, "done");
  EXPECT_EQ(kept.back().sequence, 521);
  EXPECT_EQ(reader.Events().TryReceive()->id, "done");
}

// A reader that ends when behind keeps everything up to the point it fell behind, in order
// and without a gap, and gets nothing after it, guaranteed events included: it is woken once
// to end, and said so once in the log.
TEST(BrokerTest, AReaderThatEndsWhenBehindKeepsAllUpToThereAndNothingAfter) {
  CapturedLog log;
  MemoryJournal journal;
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); });
  AgentEventSubscription behind = broker.Subscribe();
  behind.Events().EndWhenBehind();
  std::atomic<int> wakes{0};
  behind.Events().SetWakeup([&] { ++wakes; });

  for (size_t i = 0; i < AgentEventQueue::kCapacity; ++i) {
    broker.Publish(Event("agent.message.delta", "d" + std::to_string(i)));
  }
  EXPECT_FALSE(behind.Events().Behind());
  EXPECT_EQ(wakes, 1) << "woken when the first event arrived in the empty queue";
  broker.Publish(Event("agent.message.delta", "past"));
  EXPECT_TRUE(behind.Events().Behind());
  EXPECT_EQ(wakes, 2) << "woken to end";
  broker.Publish(Event("agent.run.completed", "done"));
  EXPECT_EQ(wakes, 2);

  std::vector<AgentEvent> kept = Drain(behind.Events());
  ASSERT_EQ(kept.size(), AgentEventQueue::kCapacity);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].sequence, static_cast<int64_t>(i + 1)) << "a gap at " << i;
  }
  broker.Publish(Event("agent.activity", "later"));
  EXPECT_EQ(behind.Events().Size(), 0u) << "nothing after it fell behind, even with room";
  EXPECT_EQ(log.With("agent event stream fell behind; it ends for its client to replay the journal")
                .size(),
            1u);
  EXPECT_TRUE(log.With("agent event dropped").empty());
  EXPECT_TRUE(
      log.With("agent event buffer full; dropped older event for guaranteed event").empty());
}

// A delta of the streamed message: message and delta both the piece.
AgentEvent Delta(std::string id, std::string item, std::string piece) {
  AgentEvent e = Event("agent.message.delta", std::move(id));
  e.item_id = std::move(item);
  e.phase = "commentary";
  e.message = piece;
  e.delta = std::move(piece);
  return e;
}

// Once a reader that ends when behind has many events waiting, each delta that continues the
// message queued last joins it: the reader gets the pieces' whole text in one delta with the
// last piece's id and sequence and the first one's sequence in its metadata, so it loses no
// text and its ids have no gap it cannot account for. A delta of another message, or one after
// any other event, starts anew; an ordinary subscriber gets every piece on its own.
// Told that events may have gone by unseen, every reader that ends when behind keeps what it
// has, is woken to end and takes nothing more; a reader that does not end when behind goes on.
TEST(BrokerTest, StreamsEndedBehindKeepWhatTheyHaveAndTakeNothingMore) {
  AgentEventBroker broker;
  AgentEventSubscription stream = broker.Subscribe();
  stream.Events().EndWhenBehind();
  std::atomic<int> wakes{0};
  stream.Events().SetWakeup([&] { ++wakes; });
  AgentEventSubscription other = broker.Subscribe();
  broker.Publish(Event("agent.message.delta", "kept"));
  const int before = wakes;

  broker.EndStreamsBehind();
  EXPECT_TRUE(stream.Events().Behind());
  EXPECT_EQ(wakes, before + 1) << "woken to end";
  EXPECT_FALSE(other.Events().Behind());
  broker.Publish(Event("agent.message.delta", "after"));
  std::vector<AgentEvent> kept = Drain(stream.Events());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "kept");
  EXPECT_EQ(Drain(other.Events()).size(), 2u);
}

TEST(BrokerTest, DeltasWaitingForAReaderThatEndsWhenBehindJoinWithoutLosingText) {
  CapturedLog log;
  MemoryJournal journal;
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); });
  AgentEventSubscription behind = broker.Subscribe();
  behind.Events().EndWhenBehind();
  AgentEventSubscription ordinary = broker.Subscribe();

  const size_t waiting = AgentEventQueue::kJoinFrom - 1;
  for (size_t i = 0; i < waiting; ++i) {
    broker.Publish(Event("agent.activity", "a" + std::to_string(i)));
  }
  auto publish = [&](AgentEvent e) { broker.Publish(std::move(e)); };
  // Queued while fewer than kJoinFrom wait; the rest join it.
  for (int i = 0; i < 1000; ++i) {
    publish(Delta("x" + std::to_string(i), "item-1", "第" + std::to_string(i) + "段"));
  }
  publish(Delta("y0", "item-2", "另"));  // another message
  publish(Delta("y1", "item-2", "一条"));
  publish(Event("agent.message.completed", "c1"));
  publish(Delta("y2", "item-2", "之后"));  // after another event
  publish(Delta("y3", "item-2", "的"));
  EXPECT_FALSE(behind.Events().Behind());

  std::vector<AgentEvent> kept = Drain(behind.Events());
  ASSERT_EQ(kept.size(), waiting + 4);
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(waiting));
  struct Want {
    std::string id;
    int64_t from;  // 0: nothing joined
    int64_t sequence;
    std::string text;
  };
  const int64_t base = static_cast<int64_t>(waiting);
  std::string first_text;
  for (int i = 0; i < 1000; ++i) first_text += "第" + std::to_string(i) + "段";
  const std::vector<Want> wants = {
      {"x999", base + 1, base + 1000, first_text},
      {"y1", base + 1001, base + 1002, "另一条"},
      {"c1", 0, base + 1003, ""},
      {"y3", base + 1004, base + 1005, "之后的"},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(kept[i].id, wants[i].id);
    EXPECT_EQ(kept[i].sequence, wants[i].sequence);
    EXPECT_EQ(kept[i].delta, wants[i].text);
    EXPECT_EQ(kept[i].message, kept[i].type == "agent.message.delta" ? wants[i].text : "");
    if (wants[i].from == 0) {
      EXPECT_FALSE(kept[i].metadata);
    } else {
      ASSERT_TRUE(kept[i].metadata);
      EXPECT_EQ(kept[i].metadata->text(),
                "{\"joinedFromSequence\":" + std::to_string(wants[i].from) + "}");
    }
  }
  std::vector<AgentEvent> every = Drain(ordinary.Events());
  auto x0 =
      std::find_if(every.begin(), every.end(), [](const AgentEvent& e) { return e.id == "x0"; });
  ASSERT_TRUE(x0 != every.end() && x0 + 1 != every.end());
  EXPECT_EQ(x0->delta, "第0段");
  EXPECT_EQ((x0 + 1)->id, "x1");
  for (const AgentEvent& e : every) EXPECT_FALSE(e.metadata) << "an ordinary subscriber's " << e.id;
  EXPECT_TRUE(
      log.With("agent event stream fell behind; it ends for its client to replay the journal")
          .empty());
}

// A reader that reads nothing holds at most kMaxJoinedBytes of joined text: past it the
// deltas queue one by one, the queue fills and the reader falls behind, with what it kept
// running without a gap from the start of the answer.
TEST(BrokerTest, JoinedTextOfAReaderThatReadsNothingIsBounded) {
  CapturedLog log;
  AgentEventBroker broker;
  AgentEventSubscription stalled = broker.Subscribe();
  stalled.Events().EndWhenBehind();
  for (size_t i = 0; i < AgentEventQueue::kJoinFrom; ++i) {
    broker.Publish(Event("agent.activity", "a" + std::to_string(i)));
  }
  const std::string piece(16 * 1024, 'x');
  std::string published;
  for (int i = 0; i < 2000 && !stalled.Events().Behind(); ++i) {
    std::string text = piece;
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    published += text;
    broker.Publish(Delta("d" + std::to_string(i), "item-1", std::move(text)));
  }
  ASSERT_TRUE(stalled.Events().Behind()) << "the queue took every piece";

  std::vector<AgentEvent> kept = Drain(stalled.Events());
  std::string text;
  for (const AgentEvent& e : kept) {
    if (e.type != "agent.message.delta") continue;
    EXPECT_LE(e.delta.size(), AgentEventQueue::kMaxJoinedBytes + piece.size()) << e.id;
    text += e.delta;
  }
  EXPECT_GT(text.size(), AgentEventQueue::kMaxJoinedBytes);
  EXPECT_LT(text.size(), published.size());
  EXPECT_EQ(text, published.substr(0, text.size()));
}

TEST(BrokerTest, GuaranteedEventsEvictEvenOtherGuaranteedOnes) {
  CapturedLog log;
  AgentEventBroker broker;
  AgentEventSubscription sub = broker.Subscribe();
  for (size_t i = 0; i < AgentEventQueue::kCapacity + 3; ++i) {
    broker.Publish(Event("agent.ui", "c" + std::to_string(i)));
  }
  std::vector<AgentEvent> kept = Drain(sub.Events());
  ASSERT_EQ(kept.size(), AgentEventQueue::kCapacity);
  EXPECT_EQ(kept.front().id, "c3");
  EXPECT_EQ(kept.back().id, "c514");
  EXPECT_EQ(log.With("agent event buffer full; dropped older event for guaranteed event").size(),
            3u);
  EXPECT_TRUE(log.With("agent event dropped").empty());
}

TEST(BrokerTest, SequenceComesOnlyFromTheJournal) {
  CapturedLog log;
  const Error disk_full = Sentinel("disk full");
  struct Case {
    std::string name;
    bool with_journal;
    Error journal_error;
    std::string type;
    int64_t want_sequence;
    size_t want_appended;
  } cases[] = {
      {"journaled", true, Error(), "agent.activity", 1, 1},
      {"no journal", false, Error(), "agent.activity", 0, 0},
      {"journal failed", true, disk_full, "agent.activity", 0, 0},
      {"connected is never journaled", true, Error(), "agent.session.connected", 0, 0},
  };
  for (const auto& c : cases) {
    MemoryJournal journal;
    if (c.journal_error) journal.FailWith(c.journal_error);
    PersistFunc persist;
    if (c.with_journal) persist = [&](const AgentEvent& e) { return journal.Append(e); };
    AgentEventBroker broker(persist);
    AgentEventSubscription sub = broker.Subscribe();
    AgentEvent e = Event(c.type, "x");
    e.sequence = 99;  // a producer's own number is never trusted
    broker.Publish(e);
    AgentEventPtr got = sub.Events().TryReceive();
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->sequence, c.want_sequence) << c.name;
    EXPECT_EQ(journal.Appended().size(), c.want_appended) << c.name;
  }
  auto failed = log.With("agent event persistence failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::kWarn);
  EXPECT_EQ(CapturedLog::Attr(failed[0], "type"), "agent.activity");
  EXPECT_EQ(CapturedLog::Attr(failed[0], "session_id"), "s1");
  EXPECT_EQ(CapturedLog::Attr(failed[0], "run_id"), "r1");
  EXPECT_EQ(CapturedLog::Attr(failed[0], "error"), "disk full");
}

TEST(BrokerTest, JournalSeesTheEventWithItsSequenceCleared) {
  std::vector<int64_t> seen;
  AgentEventBroker broker([&](const AgentEvent& e) -> Result<AgentEvent> {
    seen.push_back(e.sequence);
    AgentEvent stored = e;
    stored.sequence = 41;
    stored.message = "stored copy";
    return stored;
  });
  AgentEventSubscription sub = broker.Subscribe();
  AgentEvent e = Event("agent.activity");
  e.sequence = 5;
  broker.Publish(e);
  EXPECT_THAT(seen, ::testing::ElementsAre(0));
  AgentEventPtr got = sub.Events().TryReceive();
  ASSERT_NE(got, nullptr);
  // Subscribers see what the journal stored, not what the producer handed in.
  EXPECT_EQ(got->sequence, 41);
  EXPECT_EQ(got->message, "stored copy");
}

// A project's announcement belongs to no session: it reaches the subscribers without being
// offered to a journal that would refuse it.
TEST(BrokerTest, AnEventOfNoSessionIsFannedOutWithoutTheJournal) {
  int offered = 0;
  AgentEventBroker broker([&](const AgentEvent& e) -> Result<AgentEvent> {
    ++offered;
    return e;
  });
  AgentEventSubscription sub = broker.Subscribe();
  broker.Publish(Event("project.brief.updated", "brief", ""));
  EXPECT_EQ(offered, 0);
  AgentEventPtr got = sub.Events().TryReceive();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->type, "project.brief.updated");
}

TEST(BrokerTest, FailedCheckedPublishFansOutNothing) {
  MemoryJournal journal;
  const Error disk_full = Sentinel("disk full");
  journal.FailWith(disk_full);
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); });
  AgentEventSubscription sub = broker.Subscribe();

  Error err = broker.PublishChecked(Event("agent.ui", "card"));
  EXPECT_TRUE(err.SameAs(disk_full)) << err.Message();  // returned unchanged
  EXPECT_EQ(sub.Events().Size(), 0u);

  // A blank session is the journal's own refusal, passed on as it is.
  MemoryJournal fine;
  AgentEventBroker strict([&](const AgentEvent& e) { return fine.Append(e); });
  AgentEventSubscription sub2 = strict.Subscribe();
  err = strict.PublishChecked(Event("agent.ui", "card", " "));
  EXPECT_EQ(err.Message(), "agent event sessionID is required");
  EXPECT_EQ(sub2.Events().Size(), 0u);

  PLUVO_ASSERT_OK(strict.PublishChecked(Event("agent.ui", "card")));
  AgentEventPtr got = sub2.Events().TryReceive();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sequence, 1);
}

TEST(BrokerTest, PublishPersistedNeedsTheJournalsSequence) {
  MemoryJournal journal;
  int normalized = 0;
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); },
                          [&](AgentEvent e) {
                            ++normalized;
                            e.project_id = "clean";
                            return e;
                          });
  AgentEventSubscription a = broker.Subscribe();
  AgentEventSubscription b = broker.Subscribe();

  AgentEvent unsequenced = Event("agent.ui", "evt-1");
  Error err = broker.PublishPersisted(unsequenced);
  EXPECT_EQ(err.Message(), "persisted agent event \"evt-1\" has invalid sequence 0");
  EXPECT_EQ(a.Events().Size() + b.Events().Size(), 0u);

  AgentEvent negative = Event("agent.run.completed", "evt-2");
  negative.sequence = -3;
  EXPECT_EQ(broker.PublishPersisted(negative).Message(),
            "persisted agent event \"evt-2\" has invalid sequence -3");

  AgentEvent stored = Event("agent.ui", "evt-1");
  stored.sequence = 7;
  PLUVO_ASSERT_OK(broker.PublishPersisted(stored));
  for (AgentEventSubscription* sub : {&a, &b}) {
    AgentEventPtr got = sub->Events().TryReceive();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->sequence, 7);
    EXPECT_EQ(got->project_id, "clean");
  }

  PLUVO_ASSERT_OK(broker.PublishPersisted(Event("agent.session.connected", "hello")));
  EXPECT_EQ(a.Events().TryReceive()->type, "agent.session.connected");
  EXPECT_EQ(b.Events().TryReceive()->sequence, 0);
  // Already journaled events are never appended again.
  EXPECT_TRUE(journal.Appended().empty());
  EXPECT_EQ(normalized, 4);
}

TEST(BrokerTest, NormalizeRunsBeforeTheJournal) {
  MemoryJournal journal;
  AgentEventBroker broker([&](const AgentEvent& e) { return journal.Append(e); },
                          [](AgentEvent e) {
                            if (e.type.empty()) e.type = "agent.activity";
                            e.session_id = std::string(strings::TrimSpace(e.session_id));
                            return e;
                          });
  AgentEventSubscription sub = broker.Subscribe();
  AgentEvent e = Event("", "x", "  s9  ");
  PLUVO_ASSERT_OK(broker.PublishChecked(e));
  ASSERT_EQ(journal.Appended().size(), 1u);
  EXPECT_EQ(journal.Appended()[0].session_id, "s9");
  EXPECT_EQ(journal.Appended()[0].type, "agent.activity");
  EXPECT_EQ(sub.Events().TryReceive()->session_id, "s9");
}

TEST(BrokerTest, CancelledQueueKeepsWhatItHasAndGetsNothingNew) {
  CapturedLog log;
  AgentEventBroker broker;
  AgentEventSubscription sub = broker.Subscribe();
  AgentEventSubscription other = broker.Subscribe();
  std::shared_ptr<AgentEventQueue> queue = sub.queue();
  broker.Publish(Event("agent.activity", "before"));
  sub.Cancel();
  sub.Cancel();  // harmless
  broker.Publish(Event("agent.activity", "after"));
  std::vector<AgentEvent> kept = Drain(*queue);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "before");
  EXPECT_EQ(Drain(other.Events()).size(), 2u);

  auto added = log.With("agent event subscriber added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].level, log::kDebug);
  EXPECT_EQ(CapturedLog::Attr(added[1], "subscribers"), "2");
  EXPECT_EQ(CapturedLog::Attr(added[1], "buffer_size"), "512");
  auto removed = log.With("agent event subscriber removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(CapturedLog::Attr(removed[0], "subscribers"), "1");

  // Dropping a subscription cancels it; moving one keeps it alive.
  std::shared_ptr<AgentEventQueue> moved_queue;
  {
    AgentEventSubscription first = broker.Subscribe();
    AgentEventSubscription moved = std::move(first);
    moved_queue = moved.queue();
    broker.Publish(Event("agent.activity", "seen"));
  }
  broker.Publish(Event("agent.activity", "unseen"));
  kept = Drain(*moved_queue);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "seen");
}

TEST(BrokerTest, SubscriptionMayOutliveTheBroker) {
  AgentEventSubscription sub;
  {
    AgentEventBroker broker;
    sub = broker.Subscribe();
    broker.Publish(Event("agent.activity", "last"));
  }
  EXPECT_EQ(sub.Events().TryReceive()->id, "last");
  sub.Cancel();
}

TEST(BrokerTest, PublishingNeverWaitsForSubscribers) {
  CapturedLog log;  // keeps the dropped-event warnings off standard error
  AgentEventBroker broker;
  std::vector<AgentEventSubscription> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(broker.Subscribe());
  // One subscriber's reader is parked inside Receive on another thread.
  AgentEventSubscription parked = broker.Subscribe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread reader([&, ctx = ctx] {
    // A slow reader: one event now and then, until the test ends.
    while (!ctx.Done() && parked.Events().Receive(ctx).ok()) std::this_thread::sleep_for(50ms);
  });
  PLUVO_EXPECT_EVENTUALLY(parked.Events().HasParkedReader());

  auto start = Clock::now();
  for (int i = 0; i < 3000; ++i) broker.Publish(Event(i % 10 == 0 ? "agent.ui" : "agent.activity"));
  auto took = Clock::now() - start;
  // Publishing that waited would wait for ever on the stalled subscribers, or 50 ms an event
  // on the slow reader: minutes, far past this bound.
  EXPECT_LT(took, 30s);
  for (auto& s : stalled) EXPECT_EQ(s.Events().Size(), AgentEventQueue::kCapacity);
  cancel();
}

TEST(QueueTest, ReceiveWaitsForAnEventOrTheContext) {
  AgentEventBroker broker;
  AgentEventSubscription sub = broker.Subscribe();

  // Each wake-up below comes only once the reader is parked, so the waits are the real ones.
  std::jthread later([&] {
    PLUVO_EXPECT_EVENTUALLY(sub.Events().HasParkedReader());
    broker.Publish(Event("agent.activity", "late"));
  });
  Result<AgentEventPtr> got = sub.Events().Receive(Context::Background());
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ((*got)->id, "late");
  later.join();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Result<AgentEventPtr> none = sub.Events().Receive(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrDeadlineExceeded()));

  auto [cctx, ccancel] = WithCancel(Context::Background());
  std::jthread canceller([&, c = ccancel] {
    PLUVO_EXPECT_EVENTUALLY(sub.Events().HasParkedReader());
    c();
  });
  none = sub.Events().Receive(cctx);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrCanceled()));

  // Queued events are still handed out after the context ended.
  broker.Publish(Event("agent.activity", "queued"));
  got = sub.Events().Receive(cctx);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ((*got)->id, "queued");
}

TEST(QueueTest, ReceiveAllTakesTheBacklogInOrder) {
  AgentEventBroker broker;
  AgentEventSubscription sub = broker.Subscribe();
  for (int i = 0; i < 5; ++i) broker.Publish(Event("agent.activity", std::to_string(i)));
  Result<std::vector<AgentEventPtr>> batch = sub.Events().ReceiveAll(Context::Background());
  PLUVO_ASSERT_OK(batch);
  ASSERT_EQ(batch->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*batch)[i]->id, std::to_string(i));
  EXPECT_EQ(sub.Events().Size(), 0u);

  // With nothing queued it waits, for an event or for the context.
  std::jthread later([&] {
    PLUVO_EXPECT_EVENTUALLY(sub.Events().HasParkedReader());
    broker.Publish(Event("agent.activity", "late"));
  });
  batch = sub.Events().ReceiveAll(Context::Background());
  PLUVO_ASSERT_OK(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0]->id, "late");
  later.join();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  batch = sub.Events().ReceiveAll(ctx);
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(Is(batch.error(), ErrDeadlineExceeded()));
}

TEST(QueueTest, ReaderLingersThenParksAndIsWokenAtOnce) {
  testsupport::ManualClock clock;
  AgentEventBroker broker(nullptr, nullptr, clock);
  AgentEventSubscription sub = broker.Subscribe();
  std::atomic<int64_t> woke_after_us{-1};
  Clock::time_point published;
  std::mutex mu;
  std::jthread reader([&] {
    // Bounded, so a lost wake-up fails the test instead of hanging it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<AgentEventPtr> got = sub.Events().Receive(ctx);
    std::lock_guard lock(mu);
    if (got.ok()) {
      woke_after_us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - published).count();
    }
  });
  // An emptied reader first lingers on the clock without asking to be woken.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(sub.Events().HasParkedReader());
  clock.Advance(AgentEventQueue::kReceiveLinger);
  PLUVO_ASSERT_EVENTUALLY(sub.Events().HasParkedReader());
  {
    std::lock_guard lock(mu);
    published = Clock::now();
    broker.Publish(Event("agent.activity", "now"));
  }
  reader.join();
  EXPECT_GE(woke_after_us.load(), 0);
  EXPECT_LT(woke_after_us.load(), 20000);
  EXPECT_FALSE(sub.Events().HasParkedReader());
}

}  // namespace
}  // namespace pluvo::service::events
