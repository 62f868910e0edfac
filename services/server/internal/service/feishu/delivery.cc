// Delivery: sending the queued messages of the account in queue order per chat, dropping
// those whose conversation, binding or sender is no longer valid, retrying only the
// platform's rate limit, and closing the cards of a request once it can no longer be
// answered.
#include <chrono>

#include "packages/base/log.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuConfig;
using platform::feishu::FeishuDelivery;

constexpr int64_t kRateLimitCode = 99991400;
// Compared with the attempts counted before the current claim, so a message read with attempts 3
// can still be requeued and one read with 4 is failed.
constexpr int64_t kMaxRateLimitRetries = 3;

// Either signal is enough. An error that is not an API refusal returns false, so Deliver fails
// that message instead of requeueing it.
bool RateLimited(const Error& err) {
  platform::feishu::APIError refusal;
  return platform::feishu::AsAPIError(err, &refusal) &&
         (refusal.status == 429 || refusal.code == kRateLimitCode);
}

}  // namespace

// Checked again right before sending, because access may have changed while the message was
// queued. A failed lookup also gives false, and Deliver then finishes the message as cancelled.
bool Service::DeliveryValid(const Context& ctx, const FeishuConfig& config,
                            const FeishuDelivery& d) {
  if (d.kind == "guidance") {
    // Guidance goes to senders who are not authorized, so only the account is compared; a session
    // or project on it makes it invalid.
    return d.account_id == config.account_id && d.session_id.empty() && d.project_id.empty();
  }
  if (d.kind == "binding") {
    Result<platform::feishu::FeishuBinding> b = deps_.store->Binding(ctx, d.project_id);
    // The revision must match too: a message queued under revision 4 is dropped once the binding
    // is at 5, even for the same chat.
    return b.ok() && b->account_id == config.account_id && b->status == "active" &&
           b->chat_id == d.chat_id && b->revision == d.binding_revision && deps_.project_active &&
           deps_.project_active(d.project_id);
  }
  Result<platform::feishu::FeishuConversation> conversation =
      deps_.store->Conversation(ctx, d.session_id);
  if (!conversation.ok() || conversation->account_id != config.account_id) return false;
  // A message tied to a run is judged by whoever sent that run's message, since a group
  // conversation is shared by several senders.
  std::string sender = conversation->sender_open_id;
  if (!d.run_id.empty()) {
    Result<platform::feishu::FeishuInbox> entry = deps_.store->InboxForRun(ctx, d.run_id);
    if (!entry.ok()) return false;
    sender = entry->sender_open_id;
  }
  return Authorized(ctx, sender, config, *conversation);
}

void Service::Deliver(const Context& ctx, platform::feishu::Client& client,
                      const FeishuConfig& config) {
  const Time now = Time::Now();
  Result<std::vector<FeishuDelivery>> due =
      deps_.store->PendingDeliveries(ctx, config.account_id, now);
  if (!due.ok()) return;
  for (FeishuDelivery& d : *due) {
    if (ctx.Done()) return;
    if (!DeliveryValid(ctx, config, d)) {
      deps_.store->FinishDelivery(ctx, d.id, "cancelled", "", Time()).Ignore();
      continue;
    }
    Result<bool> claimed = deps_.store->ClaimDelivery(ctx, d.id);
    // Without a successful claim the message is left untouched and the pass moves on.
    if (!claimed.ok() || !*claimed) continue;
    if (d.kind == "interactive") {
      Result<int64_t> open = deps_.store->PendingActionCount(ctx, d.id);
      if (!open.ok()) {
        // The message is already claimed here, so it is handed back as pending, due at once.
        deps_.store->FinishDelivery(ctx, d.id, "pending", "", Time::Now()).Ignore();
        continue;
      }
      // A card with no open action left is sent in its closed form, so nobody gets buttons that
      // can no longer be answered.
      if (*open == 0) d.body = ClosedCard();
    }
    std::string remote = d.remote_message_id;
    Error err;
    if (d.kind == "update") {
      err = client.Update(ctx, d.remote_message_id, d.body);
    } else {
      Result<std::string> sent = client.Send(ctx, d);
      if (sent.ok()) {
        remote = *sent;
      } else {
        err = sent.error();
        // A failed send produced no platform message, while a failed update keeps the id of the
        // message it was meant to change.
        remote.clear();
      }
    }
    if (!err) {
      deps_.store->FinishDelivery(ctx, d.id, "sent", remote, Time()).Ignore();
      continue;
    }
    // d.attempts is the count before this claim.
    if (RateLimited(err) && d.attempts <= kMaxRateLimitRetries) {
      // The wait doubles with the attempts: 0 gives 2 seconds, 1 gives 4, 2 gives 8 and 3 gives
      // 16.
      const Time retry = Time::Now().Add(std::chrono::seconds(int64_t{1} << (d.attempts + 1)));
      deps_.store->FinishDelivery(ctx, d.id, "pending", remote, retry).Ignore();
    } else {
      Log().Warn("feishu: delivery failed", {{"kind", d.kind}, {"error", err.Message()}});
      deps_.store->FinishDelivery(ctx, d.id, "failed", remote, Time()).Ignore();
    }
    // One chat's failure must not hammer the platform: the rest waits for the next pass.
    return;
  }
}

Error Service::CloseCards(const Context& ctx, std::string_view session_id, std::string_view run_id,
                          std::string_view request_id) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<platform::feishu::FeishuAction> actions,
                         deps_.store->ActionsForRequest(ctx, session_id, run_id, request_id));
  // Several actions can belong to one card, so each delivery is handled once.
  std::vector<std::string> seen;
  for (const platform::feishu::FeishuAction& a : actions) {
    bool done = false;
    for (const std::string& s : seen) done = done || s == a.delivery_id;
    if (done) continue;
    seen.push_back(a.delivery_id);
    PLUVO_TRY(deps_.store->ExpireActionSiblings(ctx, a.delivery_id));
    PLUVO_ASSIGN_OR_RETURN(FeishuDelivery card, deps_.store->Delivery(ctx, a.delivery_id));
    // A card without a platform message id has nothing to update; if it is still queued, Deliver
    // counts its open actions before sending it.
    if (card.remote_message_id.empty()) continue;
    const Time now = Time::Now();
    FeishuDelivery closed = card;
    // Derived from the card's id, so closing the same card twice yields the same delivery id.
    closed.id = Digest("closed/" + card.id).substr(0, 32);
    closed.queue_order = 0;
    closed.kind = "update";
    closed.body = ClosedCard();
    closed.state = "pending";
    closed.attempts = 0;
    closed.retry_at = now;
    closed.created_at = now;
    PLUVO_TRY(deps_.store->PutDelivery(ctx, std::move(closed)));
  }
  return Error();
}

}  // namespace pluvo::service::feishu
