// AgentEventBroker: the one in-process fan-out point of agent UI events. Each published
// event is normalised, appended to its session's journal (which assigns its sequence) and
// handed to every subscriber's queue in its display form (a Pi runtime notice hidden, as
// SanitizeAgentEventForDisplay does), while the journal keeps it as published. Publishing
// never waits for a subscriber: a full queue drops an ordinary event for that subscriber,
// while a guaranteed kind (IsGuaranteedAgentEventPayload) removes the oldest queued event
// to make room.
//
//   events::AgentEventBroker broker(journal_append, normalize);
//   events::AgentEventSubscription sub = broker.Subscribe();   // cancelled when dropped
//   PLUVO_TRY(broker.PublishChecked(event));                    // journal failure: no fan-out
//   PLUVO_ASSIGN_OR_RETURN(events::AgentEvent ev, sub.Events().Receive(ctx));
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/events/agent_event_queue.h"

namespace pluvo::service::events {

// Appends a live event to its session's journal and gives the stored event, which carries
// the sequence the journal assigned (the chat journal's AppendAgentEvent).
using PersistFunc = std::function<Result<AgentEvent>(const AgentEvent&)>;
// Rewrites an event into its canonical form before anything else happens to it; an event
// it refuses is neither journaled nor fanned out.
using NormalizeFunc = std::function<Result<AgentEvent>(AgentEvent)>;
// Tells other instances sharing the journal that an event was published here: every event
// but a stream's own connection notice, journaled or not.
using AnnounceFunc = std::function<void(const AgentEvent&)>;

// One live subscription: its queue and the way to end it. Ends when cancelled or dropped;
// after Cancel has returned no publisher adds to the queue again, while what is already
// queued stays readable. Move-only.
class AgentEventSubscription {
 public:
  AgentEventSubscription() = default;
  AgentEventSubscription(std::shared_ptr<AgentEventQueue> queue, std::function<void()> cancel)
      : queue_(std::move(queue)), cancel_(std::move(cancel)) {}
  // A moved-from subscription holds nothing and cancels nothing.
  AgentEventSubscription(AgentEventSubscription&& other) noexcept
      : queue_(std::move(other.queue_)), cancel_(std::exchange(other.cancel_, nullptr)) {}
  AgentEventSubscription& operator=(AgentEventSubscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      queue_ = std::move(other.queue_);
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ~AgentEventSubscription() { Cancel(); }

  // The subscription's queue; only for a subscription made by Subscribe.
  AgentEventQueue& Events() const { return *queue_; }
  const std::shared_ptr<AgentEventQueue>& queue() const { return queue_; }
  // Safe to call more than once.
  void Cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::shared_ptr<AgentEventQueue> queue_;
  std::function<void()> cancel_;
};

// Lives as long as the application; safe to use from any thread.
class AgentEventBroker {
 public:
  // Either hook may be empty: no journal, or events taken as they come. Readers measure
  // their linger on time, which must outlive every subscription.
  explicit AgentEventBroker(PersistFunc persist = nullptr, NormalizeFunc normalize = nullptr,
                            const TimeSource& time = RealTime(), AnnounceFunc announce = nullptr);
  AgentEventBroker(const AgentEventBroker&) = delete;
  AgentEventBroker& operator=(const AgentEventBroker&) = delete;

  // A new queue of AgentEventQueue::kCapacity events.
  [[nodiscard]] AgentEventSubscription Subscribe();

  // Journals and fans out; when the journal fails the failure is logged and the event
  // still goes out, without a sequence. An event the normaliser refuses is logged and
  // dropped.
  void Publish(AgentEvent event);
  // The same, but a normaliser or journal failure is returned unchanged and nothing is
  // fanned out.
  [[nodiscard]] Error PublishChecked(AgentEvent event);
  // Fans out an event its caller has already journaled: it must carry its sequence
  // (except "agent.session.connected", which is never journaled).
  [[nodiscard]] Error PublishPersisted(AgentEvent event);
  // Fans out an event another instance published and journaled, as read from the journal:
  // neither journaled nor announced again.
  void DeliverRemote(AgentEvent event);
  // Ends every stream that ends when behind as one that fell behind: for when events may
  // have gone by unseen (another instance's announcements missed), so that each client reads
  // them from the journal as it comes back.
  void EndStreamsBehind();

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::vector<std::shared_ptr<AgentEventQueue>> subscribers;
  };

  Error PublishLive(AgentEvent event, bool strict);
  void FanOut(AgentEvent event) const;

  std::shared_ptr<State> state_;
  PersistFunc persist_;
  NormalizeFunc normalize_;
  const TimeSource& time_;
  AnnounceFunc announce_;
};

}  // namespace pluvo::service::events
