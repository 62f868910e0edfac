/*
 * Buffers events between publishers and a reader in a fixed ring guarded by one mutex. Enqueue
 * never waits for room: a full queue either drops the new event, evicts the oldest for a
 * guaranteed one, or, after EndWhenBehind, marks itself behind and takes nothing more. In that
 * last mode, consecutive message deltas may share a slot once the queue is long enough. Readers
 * pop slots under the lock and build the joined events after releasing it. Methods ending in
 * Locked need the mutex held by the caller.
 */
#include "services/server/internal/service/events/agent_event_queue.h"

namespace pluvo::service::events {
namespace {

// The event of a delivery, owned with it.
AgentEventPtr EventOf(AgentEventDeliveryPtr delivery) {
  if (!delivery) return nullptr;
  // Taken before the move empties the pointer. The result points at the event but shares ownership
  // of the whole delivery, so nothing is copied.
  const AgentEvent* event = &delivery->event();
  return AgentEventPtr(std::move(delivery), event);
}

}  // namespace

// The first encoder used has its result cached, a failure included, and shared by later callers. A
// different encoder runs afresh on each call and leaves the cache alone.
std::shared_ptr<const std::string> AgentEventDelivery::Encoded(Encoder encode) const {
  std::call_once(once_, [&] {
    encoder_ = encode;
    if (std::optional<std::string> encoded = encode(event_)) {
      encoded_ = std::make_shared<const std::string>(std::move(*encoded));
    }
  });
  if (encode != encoder_) {
    std::optional<std::string> encoded = encode(event_);
    return encoded ? std::make_shared<const std::string>(std::move(*encoded)) : nullptr;
  }
  return encoded_;
}

AgentEventQueue::AgentEventQueue(const TimeSource& time) : time_(time), ring_(kCapacity) {}

std::shared_ptr<AgentEventQueue> AgentEventQueue::Create(const TimeSource& time) {
  // Shared ownership is required: WakeOnCancel calls weak_from_this.
  return std::shared_ptr<AgentEventQueue>(new AgentEventQueue(time));
}

// Needs count_ below kCapacity; in a full ring the computed index is head_ itself, and the oldest
// event would be overwritten.
void AgentEventQueue::PushLocked(const Item& item) {
  ring_[(head_ + count_) % kCapacity] = Slot{.item = item};
  ++count_;
}

// Tries to add a delta to the newest slot and returns false, changing nothing, when it does not
// fit. The queue must not be empty, since the tail index counts back from the end.
bool AgentEventQueue::JoinLocked(const Item& item) {
  const AgentEvent& next = item->event();
  // Only a plain delta qualifies: its message repeats the delta and it has no metadata, because
  // Delivered rebuilds the message and may set the metadata, which would lose anything else there.
  if (next.type != agentcontracts::kTypeMessageDelta || next.delta.empty() ||
      next.message != next.delta || next.metadata ||
      joined_bytes_ + next.delta.size() > kMaxJoinedBytes) {
    return false;
  }
  Slot& tail = ring_[(head_ + count_ - 1) % kCapacity];
  const AgentEvent& first = tail.item->event();
  const AgentEvent& last = tail.joined ? tail.joined->last->event() : first;
  // Identity is compared with the last delta joined. Journaled and unjournaled deltas never mix,
  // as the result carries a single sequence.
  if (first.type != next.type || first.message != first.delta || first.metadata ||
      last.session_id != next.session_id || last.project_id != next.project_id ||
      last.run_id != next.run_id || last.turn_id != next.turn_id || last.item_id != next.item_id ||
      last.phase != next.phase || (last.sequence > 0) != (next.sequence > 0)) {
    return false;
  }
  // The queued delivery is const and may be shared, so the added text gathers beside it in the
  // slot.
  if (!tail.joined) tail.joined = std::make_unique<Joined>();
  tail.joined->delta += next.delta;
  tail.joined->last = item;
  // Counts only text added after the first delta; PopLocked subtracts the same amount.
  joined_bytes_ += next.delta.size();
  return true;
}

// Deltas "a", "b" and "c" with sequences 5, 6 and 7 become one event with delta and message "abc",
// the id, time and sequence 7 of the last, and joinedFromSequence 5 in the metadata. With sequence
// 0 no metadata is added.
AgentEventQueue::Item AgentEventQueue::Delivered(Slot slot) {
  if (!slot.joined) return std::move(slot.item);
  const AgentEvent& last = slot.joined->last->event();
  AgentEvent joined = slot.item->event();
  const int64_t from = joined.sequence;
  joined.delta += slot.joined->delta;
  joined.message = joined.delta;
  joined.id = last.id;
  joined.sequence = last.sequence;
  joined.created_at = last.created_at;
  if (from > 0) {
    joined.metadata = json::Raw("{\"joinedFromSequence\":" + std::to_string(from) + "}");
  }
  return std::make_shared<const AgentEventDelivery>(std::move(joined));
}

bool AgentEventQueue::NeedsWakeLocked() {
  // One wake-up per wait is enough: a woken reader takes everything queued by then.
  if (waiters_ == 0 || wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

AgentEventQueue::Slot AgentEventQueue::PopLocked() {
  Slot item = std::move(ring_[head_]);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  if (item.joined) joined_bytes_ -= item.joined->delta.size();
  return item;
}

void AgentEventQueue::EndWhenBehind() {
  std::lock_guard lock(mu_);
  end_when_behind_ = true;
}

// Does nothing unless the queue ends when behind, and acts only the first time.
void AgentEventQueue::FallBehind() {
  bool wake = false;
  Wakeup wakeup;
  {
    std::lock_guard lock(mu_);
    if (!end_when_behind_ || behind_) return;
    behind_ = true;
    // The shared pointer is copied under the lock and called after it: the callback may then use
    // the queue itself, and a concurrent SetWakeup cannot destroy it while it runs.
    wakeup = wake_;
    wake = waiters_ > 0;
  }
  if (wake) cv_.notify_one();
  if (wakeup) (*wakeup)();
}

bool AgentEventQueue::Behind() const {
  std::lock_guard lock(mu_);
  return behind_;
}

AgentEventQueue::Offer AgentEventQueue::Enqueue(const Item& item, bool guaranteed) {
  Offer offer;
  bool wake = false;
  Wakeup wakeup;
  {
    std::lock_guard lock(mu_);
    if (behind_) return {.outcome = Offered::kBehind};
    // Tried before the capacity test, so even a full queue can still take a delta that fits its
    // last slot.
    if (end_when_behind_ && count_ >= kJoinFrom && JoinLocked(item)) {
      return {.outcome = Offered::kJoined};
    }
    if (count_ == kCapacity) {
      if (end_when_behind_) {
        behind_ = true;
        offer.outcome = Offered::kFellBehind;
        // The reader is told although nothing new is queued: it has to end.
        wakeup = wake_;
        wake = waiters_ > 0;
      } else if (!guaranteed) {
        return {.outcome = Offered::kDropped};
      } else {
        // Only a queue that ends when behind joins deltas: what is evicted here is whole.
        offer.evicted = PopLocked().item;
      }
    }
    if (offer.outcome == Offered::kQueued) {
      wakeup = WakeupForPushLocked();
      PushLocked(item);
      wake = NeedsWakeLocked();
    }
  }
  // Notified after unlocking, so the woken reader does not run straight into a held mutex.
  if (wake) cv_.notify_one();
  if (wakeup) (*wakeup)();
  return offer;
}

AgentEventPtr AgentEventQueue::TryReceive() {
  Slot slot;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return nullptr;
    slot = PopLocked();
  }
  return EventOf(Delivered(std::move(slot)));
}

std::vector<AgentEventPtr> AgentEventQueue::TakeAll() {
  std::vector<AgentEventPtr> out;
  for (Item& item : TakeAllDeliveries()) out.push_back(EventOf(std::move(item)));
  return out;
}

std::vector<AgentEventDeliveryPtr> AgentEventQueue::TakeAllDeliveries() {
  std::vector<Slot> slots;
  {
    std::lock_guard lock(mu_);
    slots.reserve(count_);
    while (count_ > 0) slots.push_back(PopLocked());
  }
  // Joined deltas are put together here, outside the lock the publishers take.
  std::vector<AgentEventDeliveryPtr> out;
  out.reserve(slots.size());
  for (Slot& slot : slots) out.push_back(Delivered(std::move(slot)));
  return out;
}

// An empty function removes the callback. A publisher that has already copied the old one may
// still call it after this returns.
void AgentEventQueue::SetWakeup(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
}

CancelRegistration AgentEventQueue::WakeOnCancel(const Context& ctx,
                                                 std::shared_ptr<std::atomic<bool>> ended) {
  // The wake-up holds only a weak reference: it may run after the queue is gone.
  std::weak_ptr<AgentEventQueue> weak = weak_from_this();
  return ctx.AfterCancel([weak, ended = std::move(ended)] {
    ended->store(true);
    if (auto self = weak.lock()) {
      // Taking the mutex closes the gap between a reader's test of the flag and its wait; a
      // notification sent in that gap would be lost.
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
}

// Returns true whenever something is queued, even after cancellation, so queued events win over
// the context's error.
bool AgentEventQueue::WaitLocked(std::unique_lock<std::mutex>& lock,
                                 const std::atomic<bool>& ended) {
  // A reader that just emptied its queue first lingers without asking to be woken, so a
  // burst costs the publisher one wake-up per reader rather than one per event.
  if (count_ == 0 && !ended.load()) {
    // A lingering reader is not counted in waiters_, so publishers do not notify it; cancellation
    // does, and ends the linger early.
    time_.WaitUntil(lock, cv_, time_.Now() + kReceiveLinger,
                    [&] { return count_ > 0 || ended.load(); });
  }
  while (count_ == 0 && !ended.load()) {
    ++waiters_;
    cv_.wait(lock);
    --waiters_;
    // Cleared on each wake-up, spurious ones included, so that a reader going back to wait can be
    // notified again.
    wake_pending_ = false;
  }
  return count_ > 0;
}

Result<AgentEventPtr> AgentEventQueue::Receive(const Context& ctx) {
  // An event already queued is returned without registering for cancellation, even when the
  // context has ended.
  if (AgentEventPtr ready = TryReceive()) return ready;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  CancelRegistration registration = WakeOnCancel(ctx, ended);
  Slot slot;
  {
    std::unique_lock lock(mu_);
    if (WaitLocked(lock, *ended)) slot = PopLocked();
  }
  registration.Stop();
  // The slot stays empty only when cancellation ended the wait with nothing queued.
  if (!slot.item) return ctx.Err();
  return EventOf(Delivered(std::move(slot)));
}

// Works like Receive but takes the whole queue; a successful result is never an empty vector.
Result<std::vector<AgentEventPtr>> AgentEventQueue::ReceiveAll(const Context& ctx) {
  std::vector<AgentEventPtr> out = TakeAll();
  if (!out.empty()) return out;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  CancelRegistration registration = WakeOnCancel(ctx, ended);
  std::vector<Slot> slots;
  {
    std::unique_lock lock(mu_);
    if (WaitLocked(lock, *ended)) {
      while (count_ > 0) slots.push_back(PopLocked());
    }
  }
  registration.Stop();
  for (Slot& slot : slots) out.push_back(EventOf(Delivered(std::move(slot))));
  if (out.empty()) return ctx.Err();
  return out;
}

size_t AgentEventQueue::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

// True only during the untimed wait; a reader still lingering does not count.
bool AgentEventQueue::HasParkedReader() const {
  std::lock_guard lock(mu_);
  return waiters_ > 0;
}

}  // namespace pluvo::service::events
