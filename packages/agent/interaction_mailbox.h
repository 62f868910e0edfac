// InteractionMailbox: the per-run meeting point of an engine's questions and the user's
// answers. The engine registers a request before its event is published; a resolver marks
// the interaction resolving, checks the answer and either queues it (forgetting the
// interaction) or, for a request that asks for confirmation, queues it with a delivery
// handle and waits until the engine acknowledges it. The queue holds 16 answers and is
// never waited on by a writer: a full queue is an error.
//
// Locks: ResolveMutex is held by a resolver for a whole resolution or closure; the inner
// lock guards the maps for short sections and is never held while waiting.
//
//   PLUVO_TRY(mailbox.Register(request));           // engine event sink
//   std::lock_guard resolving(mailbox.ResolveMutex());
//   PLUVO_TRY(mailbox.BeginResolve(id));
//   PLUVO_TRY(mailbox.Deliver(ctx, answer));         // or DeliverConfirmed
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "packages/agent/interaction.h"
#include "packages/base/context.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"

namespace pluvo::agent::internal {

inline constexpr size_t kInteractionQueueCapacity = 16;

// One confirmed delivery: completed at most once, by the engine or by the mailbox closing.
class InteractionDelivery {
 public:
  explicit InteractionDelivery(InteractionResponse response) : response_(std::move(response)) {}

  void Complete(const Error& err);
  bool Completed() const;
  // The result once completed: empty for success.
  Error Result() const;
  const OneShot& Done() const { return done_; }
  const InteractionResponse& response() const { return response_; }

 private:
  mutable std::mutex mu_;
  bool completed_ = false;
  Error err_;
  OneShot done_;
  const InteractionResponse response_;
};

class InteractionMailbox : public InteractionSource {
 public:
  InteractionMailbox();

  Error Register(const InteractionRequest& request);
  Error ValidateResponse(const InteractionResponse& answer, Time now);
  Error BeginResolve(const InteractionID& id);
  void AbortResolve(const InteractionID& id);
  Error DeliverConfirmed(const Context& ctx, const InteractionResponse& answer);
  Error Deliver(const Context& ctx, const InteractionResponse& answer);
  // Whether the id was pending; forgets its state, request and delivery either way.
  bool Remove(const InteractionID& id);
  bool Redacts(const InteractionID& id);
  bool ConfirmsDelivery(const InteractionID& id);
  Result<InteractionResponse> Receive(const Context& ctx) override;
  void Close();

  std::mutex& ResolveMutex() { return resolve_mu_; }

 private:
  enum class State { kWaiting, kResolving };

  // The answers the engine has not read; shared with the wake-ups of waiting readers.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<InteractionResponse> answers;
  };

  // Puts answer on the queue unless it is full. Called under mu_.
  bool TryQueue(InteractionResponse answer);
  // Closed, or the interaction is not resolving. Called under mu_.
  bool NotResolving(const InteractionID& id) const;

  std::mutex resolve_mu_;
  std::mutex mu_;
  std::shared_ptr<Queue> queue_;
  std::map<InteractionID, State> pending_;
  std::map<InteractionID, InteractionRequest> requests_;
  std::map<InteractionID, std::shared_ptr<InteractionDelivery>> deliveries_;
  bool closed_ = false;
};

}  // namespace pluvo::agent::internal
