// AgentEventQueue: one subscriber's bounded first-in first-out queue of agent events.
// The broker fills it without ever waiting; the subscriber only reads. Events are handed
// out as shared immutable copies: every subscriber reads the same published value, and a
// stream that writes the event's frame encodes it once for all of them (Encoded).
//
//   events::AgentEventSubscription sub = broker.Subscribe();
//   while (true) {
//     PLUVO_ASSIGN_OR_RETURN(events::AgentEventPtr ev, sub.Events().Receive(ctx));
//     Send(*ev);
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::events {

// The record is the agent application's; the events package carries it.
using agentcontracts::AgentEvent;

class AgentEventBroker;

// A published event; nobody can change it any more.
using AgentEventPtr = std::shared_ptr<const AgentEvent>;

// One published event as every subscriber's queue holds it. The bytes a stream writes for
// it are made once, by the first stream that asks, and shared by reference with the others.
class AgentEventDelivery {
 public:
  // The frame of an event; none when it cannot be encoded.
  using Encoder = std::optional<std::string> (*)(const AgentEvent&);

  explicit AgentEventDelivery(AgentEvent event) : event_(std::move(event)) {}
  AgentEventDelivery(const AgentEventDelivery&) = delete;
  AgentEventDelivery& operator=(const AgentEventDelivery&) = delete;

  const AgentEvent& event() const { return event_; }
  // What encode makes of the event, null when it makes nothing. The first encoder asked is
  // kept; another one encodes anew on every call.
  [[nodiscard]] std::shared_ptr<const std::string> Encoded(Encoder encode) const;

 private:
  const AgentEvent event_;
  mutable std::once_flag once_;
  mutable Encoder encoder_ = nullptr;
  mutable std::shared_ptr<const std::string> encoded_;
};

using AgentEventDeliveryPtr = std::shared_ptr<const AgentEventDelivery>;

class AgentEventQueue : public std::enable_shared_from_this<AgentEventQueue> {
 public:
  // Events one subscriber may have waiting; bounds what a stalled client can hold.
  static constexpr size_t kCapacity = 512;
  // How long an emptied reader waits before it asks publishers to wake it; the most an
  // event can wait for a reader that is not yet parked.
  static constexpr std::chrono::microseconds kReceiveLinger{500};
  // From this many waiting events on, the deltas of a reader that ends when behind join.
  static constexpr size_t kJoinFrom = 64;
  // The most joined text one queue holds: past it deltas queue one by one again, so a reader
  // that reads nothing fills its queue and falls behind instead of holding a whole answer.
  static constexpr size_t kMaxJoinedBytes = 4 * 1024 * 1024;

  AgentEventQueue(const AgentEventQueue&) = delete;
  AgentEventQueue& operator=(const AgentEventQueue&) = delete;

  // The oldest queued event, without waiting; null when the queue is empty.
  AgentEventPtr TryReceive();
  // The oldest queued event, waiting for one until ctx ends (then ctx.Err()).
  [[nodiscard]] Result<AgentEventPtr> Receive(const Context& ctx);
  // Every queued event, oldest first, waiting for at least one until ctx ends: a reader
  // that writes several events at once takes them with one lock.
  [[nodiscard]] Result<std::vector<AgentEventPtr>> ReceiveAll(const Context& ctx);

  // Every queued event, oldest first, without waiting.
  [[nodiscard]] std::vector<AgentEventPtr> TakeAll();
  // The same as the shared deliveries, for a reader that writes their encoded frames.
  [[nodiscard]] std::vector<AgentEventDeliveryPtr> TakeAllDeliveries();
  // A reader that waits on no thread: wake is called (on the publisher's thread, which
  // holds the broker's lock: it must neither block nor unsubscribe) whenever an event
  // arrives in the empty queue; the reader then takes what is queued with TakeAll. Null
  // turns it off.
  void SetWakeup(std::function<void()> wake);

  // For a reader that must not lose an event in silence. While kJoinFrom events or more
  // wait (and the joined text stays within kMaxJoinedBytes), a message delta joins the delta queued
  // just before it when both continue the same message (a delta only appends text): the reader gets
  // one delta with the text of both, the later one's id and sequence, and metadata
  // "joinedFromSequence" naming the first sequence it carries, so that the jump in sequences says
  // what it holds. Once the queue is full it takes nothing more (a guaranteed event evicts nothing
  // either) and Behind turns true, with the reader woken. The reader then writes what is queued,
  // which runs without a gap up to there, and ends; its client gets the rest from the journal when
  // it comes back.
  void EndWhenBehind();
  bool Behind() const;
  // For a reader that ends when behind: it is behind from now on, as if its queue had filled,
  // and is woken to end; its client reads what it missed from the journal.
  void FallBehind();

  size_t Size() const;
  static constexpr size_t Capacity() { return kCapacity; }
  // True while a reader, past its linger, waits for a publisher to wake it.
  bool HasParkedReader() const;

 private:
  friend class AgentEventBroker;
  explicit AgentEventQueue(const TimeSource& time);
  // Queues live in shared ownership only: a pending Receive's wake-up refers to its queue
  // weakly.
  static std::shared_ptr<AgentEventQueue> Create(const TimeSource& time);
  using Item = AgentEventDeliveryPtr;

  // What an offered event met.
  enum class Offered {
    kQueued,      // queued; evicted holds the event that made room, if one did
    kJoined,      // joined the delta queued before it
    kDropped,     // the queue was full
    kFellBehind,  // the queue (one that ends when behind) was full and has fallen behind now
    kBehind,      // the queue had fallen behind before
  };
  struct Offer {
    Offered outcome = Offered::kQueued;
    Item evicted;
  };
  // Queues item. When the queue is full, a guaranteed item makes room by removing the
  // oldest event; any other is dropped. A queue that ends when behind removes nothing and
  // drops nothing: it falls behind instead. The wake-up of a queue that was empty, or that has
  // just fallen behind, is called after the queue's lock is let go.
  Offer Enqueue(const Item& item, bool guaranteed);

  // Sets *ended and wakes the queue's waiters when ctx ends.
  CancelRegistration WakeOnCancel(const Context& ctx, std::shared_ptr<std::atomic<bool>> ended);

  // A queued event with the deltas joined to it, which become one delivery when it is taken.
  struct Joined {
    std::string delta;  // the joined deltas' text, in order
    Item last;          // the last delta joined
  };
  struct Slot {
    Item item;
    std::unique_ptr<Joined> joined;
  };
  // Whether item continues the message of the last queued event, and then joins it.
  bool JoinLocked(const Item& item);
  // The delivery of a taken slot: the event itself, or the joined delta.
  static Item Delivered(Slot slot);

  void PushLocked(const Item& item);
  bool NeedsWakeLocked();
  using Wakeup = std::shared_ptr<const std::function<void()>>;
  // The wake-up to call for an event about to go into the queue.
  Wakeup WakeupForPushLocked() const { return count_ == 0 ? wake_ : nullptr; }
  // Waits until an event is queued or ctx has ended; true when one is queued.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::atomic<bool>& ended);
  Slot PopLocked();

  const TimeSource& time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_;  // kCapacity slots
  size_t head_ = 0;         // index of the oldest event
  size_t count_ = 0;
  int waiters_ = 0;
  bool wake_pending_ = false;
  Wakeup wake_;
  bool end_when_behind_ = false;
  bool behind_ = false;
  size_t joined_bytes_ = 0;  // the joined text of the queued slots
};

}  // namespace pluvo::service::events
