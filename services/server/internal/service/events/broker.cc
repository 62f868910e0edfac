/*
 * Takes a published event through a fixed order of steps: normalise, journal, announce, fan out.
 * Publish and PublishChecked run them all through PublishLive and differ only in whether a failure
 * is logged or returned; PublishPersisted skips the journal, and DeliverRemote goes straight to
 * the fan-out. The subscriber list is the state these paths share: subscribing and cancelling
 * change it under the exclusive lock, while fan-outs walk it under the shared one and may run side
 * by side.
 */
#include "services/server/internal/service/events/broker.h"

#include <algorithm>
#include <mutex>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentevents/display.h"

namespace pluvo::service::events {

AgentEventBroker::AgentEventBroker(PersistFunc persist, NormalizeFunc normalize,
                                   const TimeSource& time, AnnounceFunc announce)
    : state_(std::make_shared<State>()),
      persist_(std::move(persist)),
      normalize_(std::move(normalize)),
      time_(time),
      announce_(std::move(announce)) {}

AgentEventSubscription AgentEventBroker::Subscribe() {
  std::shared_ptr<AgentEventQueue> queue = AgentEventQueue::Create(time_);
  size_t count = 0;
  {
    std::unique_lock lock(state_->mu);
    state_->subscribers.push_back(queue);
    count = state_->subscribers.size();
  }
  Log().Debug("agent event subscriber added",
              {{"subscribers", count}, {"buffer_size", AgentEventQueue::kCapacity}});
  // The cancel function refers to the broker weakly, so a subscription may outlive it.
  std::weak_ptr<State> weak_state = state_;
  std::weak_ptr<AgentEventQueue> weak_queue = queue;
  auto cancel = [weak_state, weak_queue] {
    std::shared_ptr<State> state = weak_state.lock();
    std::shared_ptr<AgentEventQueue> target = weak_queue.lock();
    // The list owns its queues, so with the state still alive a vanished queue has already left
    // the list; either way there is nothing to remove.
    if (!state || !target) return;
    size_t remaining = 0;
    {
      // The exclusive lock waits for fan-outs in progress, which hold the shared one; that is what
      // keeps publishers off the queue once this returns. Cancelling from a queue's wake-up would
      // wait for the very fan-out that called it.
      std::unique_lock lock(state->mu);
      std::erase(state->subscribers, target);
      remaining = state->subscribers.size();
    }
    Log().Debug("agent event subscriber removed", {{"subscribers", remaining}});
  };
  return AgentEventSubscription(std::move(queue), std::move(cancel));
}

void AgentEventBroker::Publish(AgentEvent event) {
  // Nothing is lost by ignoring the result: without strict, each failure is logged inside and an
  // empty error comes back.
  PublishLive(std::move(event), /*strict=*/false).Ignore();
}

Error AgentEventBroker::PublishChecked(AgentEvent event) {
  return PublishLive(std::move(event), /*strict=*/true);
}

Error AgentEventBroker::PublishLive(AgentEvent event, bool strict) {
  if (normalize_) {
    // Hands over a copy, so the warning below can still name the event that was refused.
    Result<AgentEvent> normalized = normalize_(event);
    if (!normalized.ok()) {
      if (strict) return normalized.error();
      Log().Warn("agent event normalisation failed", {{"type", event.type},
                                                      {"session_id", event.session_id},
                                                      {"run_id", event.run_id},
                                                      {"error", normalized.error()}});
      return Error();
    }
    event = std::move(normalized).value();
  }
  // Only the journal numbers events; whatever the producer set is not trusted.
  event.sequence = 0;
  // An event of no session (a project's announcement) has no journal to go to; a strict
  // publisher is still told so.
  const bool journaled = strict || !strings::TrimSpace(event.session_id).empty();
  // With an empty session, Publish skips the journal, while PublishChecked still asks it and
  // returns its refusal.
  if (persist_ && journaled && event.type != agentcontracts::kTypeSessionConnected) {
    Result<AgentEvent> stored = persist_(event);
    if (stored.ok()) {
      // From here on the stored copy replaces the producer's, sequence included. After a failed
      // append the event goes on with sequence 0.
      event = std::move(stored).value();
    } else if (strict) {
      return stored.error();
    } else {
      Log().Warn("agent event persistence failed", {{"type", event.type},
                                                    {"session_id", event.session_id},
                                                    {"run_id", event.run_id},
                                                    {"error", stored.error()}});
    }
  }
  // Comes after the journal, so a stored event is announced with the sequence it was given.
  if (announce_ && event.type != agentcontracts::kTypeSessionConnected) announce_(event);
  FanOut(std::move(event));
  return Error();
}

Error AgentEventBroker::PublishPersisted(AgentEvent event) {
  if (normalize_) {
    PLUVO_ASSIGN_OR_RETURN(event, normalize_(std::move(event)));
  }
  // Checked after normalising, so the rule holds for the event that actually goes out: 7 passes, 0
  // and -3 are refused.
  if (event.type != agentcontracts::kTypeSessionConnected && event.sequence <= 0) {
    return Errorf("persisted agent event %q has invalid sequence %d", event.id, event.sequence);
  }
  // Only a connection notice can get here without a positive sequence, and it is not announced.
  if (announce_ && event.sequence > 0) announce_(event);
  FanOut(std::move(event));
  return Error();
}

void AgentEventBroker::DeliverRemote(AgentEvent event) { FanOut(std::move(event)); }

void AgentEventBroker::EndStreamsBehind() {
  std::shared_lock lock(state_->mu);
  for (const std::shared_ptr<AgentEventQueue>& queue : state_->subscribers) queue->FallBehind();
}

void AgentEventBroker::FanOut(AgentEvent event) const {
  // Subscribers show what they get; the journal, written before, keeps the event as it came.
  event = agentevents::SanitizeAgentEventForDisplay(std::move(event));
  // Judged on the display form, so a type or runtime kind changed by the sanitiser counts as
  // changed.
  const bool guaranteed = IsGuaranteedAgentEventPayload(event);
  const auto delivery = std::make_shared<const AgentEventDelivery>(std::move(event));
  // The event has been moved into the delivery, so the log lines below must read it from there.
  const AgentEvent* item = &delivery->event();
  // Held for the whole delivery: a cancelled queue gets nothing once its cancel returned.
  std::shared_lock lock(state_->mu);
  for (const std::shared_ptr<AgentEventQueue>& queue : state_->subscribers) {
    AgentEventQueue::Offer offer = queue->Enqueue(delivery, guaranteed);
    switch (offer.outcome) {
      case AgentEventQueue::Offered::kQueued:
        if (offer.evicted) {
          Log().Warn("agent event buffer full; dropped older event for guaranteed event",
                     {{"dropped_type", offer.evicted->event().type},
                      {"guaranteed_type", item->type},
                      {"session_id", item->session_id},
                      {"run_id", item->run_id}});
        }
        break;
      case AgentEventQueue::Offered::kDropped:
        Log().Warn(
            "agent event dropped",
            {{"type", item->type}, {"session_id", item->session_id}, {"run_id", item->run_id}});
        break;
      case AgentEventQueue::Offered::kFellBehind:
        // Its reader loses nothing in silence: it ends, and its client replays the journal
        // from the last event it got.
        Log().Warn(
            "agent event stream fell behind; it ends for its client to replay the journal",
            {{"type", item->type}, {"session_id", item->session_id}, {"run_id", item->run_id}});
        break;
      case AgentEventQueue::Offered::kJoined:
      // Joined text is not lost, and a queue already behind was logged when it fell, so neither
      // repeats a warning for each event.
      case AgentEventQueue::Offered::kBehind:
        break;
    }
  }
}

}  // namespace pluvo::service::events
