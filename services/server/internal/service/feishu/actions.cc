// Card actions: a press is checked and its answer slot claimed on the platform client's
// thread (which decides the toast at once); the next worker pass applies the claimed answer
// to the agent or the studio's selection, exactly once, and retires cards that can no
// longer be answered.
#include "packages/base/log.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuAction;
using platform::feishu::FeishuConfig;

constexpr size_t kTokenLength = 64;

}  // namespace

// Validation stops at the first failed check, and the claim comes last, so a refused press leaves
// its slot pending. A press that does not match its slot gets ErrFeishuForbidden; a matching one
// that comes too late, because the run ended or another press won, gets ErrFeishuConflict.
Error Service::Resolve(const Context& ctx, const FeishuConfig& config,
                       const platform::feishu::FeishuCardAction& press) {
  // Held shared through the claim, so whoever takes gate_ exclusively waits until this press is
  // decided.
  std::shared_lock lock(gate_);
  // The length check runs before the digest and the store lookup, so a malformed token costs
  // neither.
  if (!StillCurrent(config) || press.app_id != config.app_id ||
      press.token.size() != kTokenLength) {
    return platform::feishu::ErrFeishuForbidden;
  }
  PLUVO_ASSIGN_OR_RETURN(FeishuAction slot, deps_.store->Action(ctx, Digest(press.token)));
  // The token alone is not enough: account, tenant, chat and sender must all equal those stored in
  // the slot. A slot expiring exactly now already counts as expired.
  if (slot.account_id != config.account_id || slot.tenant_key != press.tenant_key ||
      slot.chat_id != press.chat_id || slot.sender_open_id != press.sender_open_id ||
      slot.state != "pending" || !slot.expires_at.After(Time::Now())) {
    return platform::feishu::ErrFeishuForbidden;
  }
  Result<platform::feishu::FeishuConversation> conversation =
      deps_.store->Conversation(ctx, slot.session_id);
  if (!conversation.ok() || !Authorized(ctx, press.sender_open_id, config, *conversation)) {
    return platform::feishu::ErrFeishuForbidden;
  }
  if (!deps_.agent) return platform::feishu::ErrFeishuConflict;
  Result<AgentRunView> run = deps_.agent->Run(ctx, slot.session_id, slot.run_id);
  if (!run.ok() || RunFinished(run->status)) return platform::feishu::ErrFeishuConflict;
  // Values are checked before the claim, so a badly filled form does not use up the slot and can
  // be submitted again.
  PLUVO_ASSIGN_OR_RETURN(std::string values, FormValues(press.values, slot));
  // The pending state read above is only a snapshot. When two presses both pass it, the claim
  // result decides, and the one that gets false reports a conflict.
  PLUVO_ASSIGN_OR_RETURN(bool claimed, deps_.store->ClaimAction(ctx, slot.token_hash, values));
  if (!claimed) return platform::feishu::ErrFeishuConflict;
  return Error();
}

// Access, expiry and run state are checked again here because they may have changed since the
// press was claimed.
void Service::ProcessActions(const Context& ctx, const FeishuConfig& config) {
  Result<std::vector<FeishuAction>> claimed = deps_.store->ResolvingActions(ctx, config.account_id);
  if (!claimed.ok()) return;
  for (const FeishuAction& slot : *claimed) {
    // Stopping between slots leaves the remaining ones unfinished in the store.
    if (ctx.Done()) return;
    Result<platform::feishu::FeishuConversation> conversation =
        deps_.store->Conversation(ctx, slot.session_id);
    // The deps_.agent test also guards the dereference below.
    if (!conversation.ok() || !Authorized(ctx, slot.sender_open_id, config, *conversation) ||
        !slot.expires_at.After(Time::Now()) || !deps_.agent) {
      deps_.store->FinishAction(ctx, slot.token_hash, "expired").Ignore();
      continue;
    }
    Result<AgentRunView> run = deps_.agent->Run(ctx, slot.session_id, slot.run_id);
    if (run.ok() && !RunFinished(run->status)) {
      ApplyAction(ctx, slot);
    } else {
      deps_.store->FinishAction(ctx, slot.token_hash, "expired").Ignore();
    }
  }
}

// Success or failure, the slot is finished here: an error is logged and stored as "expired", not
// retried.
void Service::ApplyAction(const Context& ctx, const FeishuAction& slot) {
  Error err;
  if (slot.kind == "native") {
    agentcontracts::AgentInteractionDecisionRequest decision;
    decision.project_id = slot.project_id;
    decision.session_id = slot.session_id;
    decision.run_id = slot.run_id;
    decision.interaction_id = slot.request_id;
    decision.action_id = slot.action_id;
    decision.cancelled = false;
    decision.values = json::Raw(slot.values);
    err = deps_.agent->ResolveInteraction(ctx, decision);
  } else if (deps_.resolve_external) {
    err = deps_.resolve_external(ctx, slot);
  } else {
    err = platform::feishu::ErrFeishuUnavailable;
  }
  if (err) Log().Warn("feishu: applying a card answer failed", {{"error", err.Message()}});
  deps_.store->FinishAction(ctx, slot.token_hash, err ? "expired" : "resolved").Ignore();
  deps_.store->ExpireActionSiblings(ctx, slot.delivery_id).Ignore();
  CloseCards(ctx, slot.session_id, slot.run_id, slot.request_id).Ignore();
}

void Service::ReconcileCards(const Context& ctx, const FeishuConfig& config) {
  Result<std::vector<FeishuAction>> pending = deps_.store->PendingActions(ctx, config.account_id);
  if (!pending.ok()) return;
  std::vector<std::string> seen;
  const Time now = Time::Now();
  for (const FeishuAction& slot : *pending) {
    if (ctx.Done()) return;
    // Slots of one card share a delivery_id, so the first one seen decides for the card and the
    // rest are skipped.
    bool looked = false;
    for (const std::string& s : seen) looked = looked || s == slot.delivery_id;
    if (looked) continue;
    seen.push_back(slot.delivery_id);
    bool live = slot.expires_at.After(now);
    if (live && slot.kind != "native" && deps_.external_pending) {
      Result<bool> waits = deps_.external_pending(ctx, slot);
      // Only a definite "no longer waiting" retires the card early; if the hook fails, the card
      // stays until it expires.
      if (waits.ok() && !*waits) live = false;
    }
    if (!live) CloseCards(ctx, slot.session_id, slot.run_id, slot.request_id).Ignore();
  }
}

}  // namespace pluvo::service::feishu
