// Reservations of conversations: a request holds its conversation from preparation until it
// is submitted, so that a delete or a replacement of the conversation cannot slip in
// between. A request's reservations form a chain carried in its context, innermost first,
// so nested preparations of one conversation share the outer reservation.
#include <atomic>
#include <memory>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/execution/coordinator.h"

namespace pluvo::service::generation::execution {

namespace {

// Links are immutable and shared: a nested reservation adds a new head pointing at its parent and
// leaves the outer context's chain as it was. The state pointer is only compared, to tell one
// coordinator's reservations from another's. An empty created_at means the conversation did not
// exist when it was reserved.
struct ReservationLink {
  const CoordinatorState* state;
  std::string account_id;
  std::string id;
  std::string created_at;
  std::shared_ptr<const ReservationLink> parent;
};
using ReservationChain = std::shared_ptr<const ReservationLink>;

const ContextKey<ReservationChain> kConversationReservationKey;

ReservationChain InnermostReservation(const Context& ctx) {
  const ReservationChain* chain = ctx.Value(kConversationReservationKey);
  return chain ? *chain : nullptr;
}

std::string StoredCreatedAt(const std::optional<GenerationConversationRecord>& conversation) {
  return conversation ? conversation->created_at : "";
}

}  // namespace

Error GenerationCoordinator::CheckConversationIdentity(std::string_view conversation_id) const {
  if (!store_) return Errorf("generation task service is nil");
  return store_->CheckConversationIdentity(Context::Background(), conversation_id);
}

// The caller holds state_->mu, as this reads conversation_preparations. Within an account view, a
// reservation by another account is a conflict while one by the same account passes; a view
// without an account skips that check.
Error GenerationCoordinator::CheckConversationAccountLocked(
    std::string_view conversation_id) const {
  PLUVO_TRY(CheckConversationIdentity(conversation_id));
  if (account_id_.empty()) return Error();
  auto reservations = state_->conversation_preparations.find(std::string(conversation_id));
  if (reservations == state_->conversation_preparations.end()) return Error();
  for (const auto& [token, reservation] : reservations->second) {
    if (reservation.account_id != account_id_) return ErrConversationChanged();
  }
  return Error();
}

// Must be called without state_->mu, which both this method and the returned release take. The
// caller has to run release once the request is submitted or given up, or the reservation and its
// job count stay.
Result<HeldContext> GenerationCoordinator::PrepareConversation(
    const Context& ctx, std::string_view conversation_id,
    const std::optional<GenerationConversationRecord>& expected) const {
  const std::string id = strings::TrimSpaceCopy(conversation_id);
  if (ctx.Done()) return ctx.Err();
  // A blank id reserves nothing, but the caller still gets a release it can call without asking.
  if (id.empty()) return HeldContext{ctx, [] {}};
  PLUVO_TRY(CheckConversationIdentity(id));
  const ReservationChain innermost = InnermostReservation(ctx);

  Lock lock(state_->mu);
  PLUVO_TRY(CheckConversationAccountLocked(id));
  // Tested under the same hold of the mutex that adds the reservation below, so a delete cannot
  // begin between the check and the entry.
  if (state_->closing || state_->conversation_mutations.contains(id)) {
    return ErrConversationChanged();
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationConversationRecord> stored,
                         store_->GetConversation(ctx, id));
  // created_at tells a conversation from a later one under the same id: if it was deleted and
  // created again, the times differ and the request is refused.
  if (expected && !expected->created_at.empty() &&
      (!stored || stored->created_at != expected->created_at)) {
    return ErrConversationChanged();
  }
  // For example, an outer preparation reserved c1 created at T1. A nested one finds that link: if
  // the store still has T1 it shares the reservation and gets an empty release, so only the outer
  // release ends it; if the store has T2, it fails.
  for (const ReservationLink* link = innermost.get(); link; link = link->parent.get()) {
    if (link->state != state_.get() || link->account_id != account_id_ || link->id != id) {
      continue;
    }
    if (!link->created_at.empty()) {
      if (!stored || stored->created_at != link->created_at) return ErrConversationChanged();
      return HeldContext{ctx, [] {}};
    }
    // Reserved while the conversation did not exist yet: the one created since then is
    // reserved on its own.
    if (stored) break;
    return HeldContext{ctx, [] {}};
  }

  auto [child, cancel] = WithCancel(ctx);
  // Ties the child context to the coordinator's root, so that shutting down ends the request even
  // when its own context lives on.
  auto tie = std::make_shared<CancelRegistration>(
      state_->root.AfterCancel([cancel = cancel] { cancel(); }));
  // One conversation may hold several reservations at once; the token lets each release remove its
  // own entry only.
  const std::string token = std::to_string(++state_->next_preparation);
  state_->conversation_preparations[id][token] = PluginConversationPreparation{
      .account_id = account_id_, .id = id, .created_at = StoredCreatedAt(stored), .cancel = cancel};
  state_->jobs.Add();
  auto link = std::make_shared<const ReservationLink>(
      ReservationLink{state_.get(), account_id_, id, StoredCreatedAt(stored), innermost});

  auto released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CoordinatorState> state = state_;
  auto release = [state, id, token, tie, cancel = cancel, released] {
    // Release may be called more than once; a second pass would take jobs below its true count.
    if (released->exchange(true)) return;
    {
      // The mutex is dropped before the cancel, so nothing that the cancel sets off runs under it.
      std::lock_guard<std::mutex> guard(state->mu);
      auto set = state->conversation_preparations.find(id);
      if (set != state->conversation_preparations.end()) {
        set->second.erase(token);
        // Empty sets are removed, so an id found in the map has at least one live reservation.
        if (set->second.empty()) state->conversation_preparations.erase(set);
      }
    }
    tie->Stop();
    cancel();
    state->jobs.Done();
  };
  return HeldContext{WithValue(child, kConversationReservationKey, ReservationChain(link)),
                     std::move(release)};
}

// Checks again, with state_->mu held by the caller, that the conversation is still the one the
// request reserved. Links without a created_at are passed over, as they have no identity to
// compare, and a request without a matching link is judged by the account and mutation checks
// alone.
Error GenerationCoordinator::CheckPluginConversationLocked(const Context& ctx,
                                                           std::string_view conversation_id) const {
  const std::string id = strings::TrimSpaceCopy(conversation_id);
  if (id.empty()) return Error();
  if (ctx.Done()) return ctx.Err();
  PLUVO_TRY(CheckConversationAccountLocked(id));
  if (state_->conversation_mutations.contains(id)) return ErrConversationChanged();
  // The temporary pointer is gone once the loop starts; the links stay alive because ctx holds the
  // chain.
  for (const ReservationLink* link = InnermostReservation(ctx).get(); link;
       link = link->parent.get()) {
    if (link->state != state_.get() || link->account_id != account_id_ || link->id != id ||
        link->created_at.empty()) {
      continue;
    }
    PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationConversationRecord> stored,
                           store_->GetConversation(ctx, id));
    if (!stored || stored->created_at != link->created_at) return ErrConversationChanged();
    return Error();
  }
  return Error();
}

}  // namespace pluvo::service::generation::execution
