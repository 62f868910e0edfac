// The Feishu bridge store: bindings, conversations, inbox, deliveries and card actions in
// the five feishu_* tables of the workspace database, on SQLite and PostgreSQL. A lookup
// of one row that finds nothing fails with ErrFeishuNotFound; every other database error
// is returned unchanged. Operations that change several rows run in one transaction, and
// every claim is a conditional update on the expected state.
//
//   feishu::Store store(db);
//   PLUVO_ASSIGN_OR_RETURN(feishu::Enqueued got, store.Enqueue(ctx, conversation, entry, false));
//   if (got.duplicate) return Error();   // Feishu delivered the event again
//   PLUVO_ASSIGN_OR_RETURN(auto due, store.PendingDeliveries(ctx, account, Time::Now()));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/platform/feishu/records.h"

namespace pluvo::repository::feishu {

// Per-pass bounds of the bridge's reads.
inline constexpr int kPendingInboxLimit = 32;
inline constexpr int kPendingDeliveryLimit = 20;
inline constexpr int kResolvingActionLimit = 20;

struct Enqueued {
  platform::feishu::FeishuInbox entry;  // as stored
  bool duplicate = false;
};

struct DeliveryCountsResult {
  int64_t pending = 0;  // "pending" or "sending"
  int64_t failed = 0;
};

class Store {
 public:
  explicit Store(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Bindings.
  [[nodiscard]] Result<platform::feishu::FeishuBinding> Binding(const Context& ctx,
                                                                std::string_view project_id);
  // The "active" binding of the chat.
  [[nodiscard]] Result<platform::feishu::FeishuBinding> BindingForChat(const Context& ctx,
                                                                       std::string_view account_id,
                                                                       std::string_view chat_id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuBinding>> Bindings(const Context& ctx);
  // Writes the binding at expected_revision + 1 when the stored revision (0 without a row)
  // is expected_revision; retires the project's conversations, cancels its queued and
  // failed deliveries, expires its pending actions and queues the notices.
  [[nodiscard]] Error SaveBinding(const Context& ctx,
                                  const platform::feishu::FeishuBinding& binding,
                                  int64_t expected_revision,
                                  std::vector<platform::feishu::FeishuDelivery> notices);

  // Conversations.
  [[nodiscard]] Result<platform::feishu::FeishuConversation> Conversation(
      const Context& ctx, std::string_view session_id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuConversation>> Conversations(
      const Context& ctx, std::string_view account_id);
  // Retires the session's conversation unless another of its entries still waits.
  [[nodiscard]] Error RotateConversation(const Context& ctx, std::string_view session_id,
                                         std::string_view inbox_id);

  // Inbox.
  [[nodiscard]] Result<Enqueued> Enqueue(const Context& ctx,
                                         const platform::feishu::FeishuConversation& conversation,
                                         platform::feishu::FeishuInbox entry, bool command);
  [[nodiscard]] Result<platform::feishu::FeishuInbox> Inbox(const Context& ctx,
                                                            std::string_view id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuInbox>> PendingInbox(
      const Context& ctx, std::string_view account_id);
  [[nodiscard]] Result<platform::feishu::FeishuInbox> InboxForRun(const Context& ctx,
                                                                  std::string_view run_id);
  [[nodiscard]] Result<platform::feishu::FeishuInbox> ActiveInbox(const Context& ctx,
                                                                  std::string_view session_id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuInbox>> AdmittedInbox(
      const Context& ctx, std::string_view account_id);
  [[nodiscard]] Error SetInboxState(const Context& ctx, std::string_view id,
                                    std::string_view state);
  [[nodiscard]] Result<bool> HasAdmissions(const Context& ctx, std::string_view session_id);

  // Deliveries.
  [[nodiscard]] Error PutDelivery(const Context& ctx, platform::feishu::FeishuDelivery delivery);
  // Appends a "guidance" delivery unless the chat had one in the last minute.
  [[nodiscard]] Error PutGuidance(const Context& ctx, platform::feishu::FeishuDelivery delivery);
  // Due deliveries of the account in queue order, at most kPendingDeliveryLimit; a row
  // waiting for a retry holds back the later rows of its chat.
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuDelivery>> PendingDeliveries(
      const Context& ctx, std::string_view account_id, Time now);
  [[nodiscard]] Result<bool> ClaimDelivery(const Context& ctx, std::string_view id);
  [[nodiscard]] Error FinishDelivery(const Context& ctx, std::string_view id,
                                     std::string_view state, std::string_view remote_message_id,
                                     Time retry_at);
  [[nodiscard]] Result<platform::feishu::FeishuDelivery> Delivery(const Context& ctx,
                                                                  std::string_view id);
  [[nodiscard]] Result<DeliveryCountsResult> DeliveryCounts(const Context& ctx);
  // Start-up settlement: "sending" deliveries fail, "resolving" actions expire.
  [[nodiscard]] Error Recover(const Context& ctx);

  // Actions.
  [[nodiscard]] Result<platform::feishu::FeishuAction> Action(const Context& ctx,
                                                              std::string_view token_hash);
  // Takes a pending, unexpired action with the answer values and expires its siblings;
  // false without error when it was no longer pending.
  [[nodiscard]] Result<bool> ClaimAction(const Context& ctx, std::string_view token_hash,
                                         std::string_view values);
  [[nodiscard]] Error FinishAction(const Context& ctx, std::string_view token_hash,
                                   std::string_view state);
  [[nodiscard]] Error ExpireActionSiblings(const Context& ctx, std::string_view delivery_id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuAction>> ResolvingActions(
      const Context& ctx, std::string_view account_id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuAction>> PendingActions(
      const Context& ctx, std::string_view account_id);
  [[nodiscard]] Result<int64_t> PendingActionCount(const Context& ctx,
                                                   std::string_view delivery_id);
  [[nodiscard]] Result<std::vector<platform::feishu::FeishuAction>> ActionsForRequest(
      const Context& ctx, std::string_view session_id, std::string_view run_id,
      std::string_view request_id);

  // Account and project wide.
  [[nodiscard]] Error Invalidate(const Context& ctx, std::string_view account_id);
  [[nodiscard]] Error PauseAccount(const Context& ctx, std::string_view account_id);
  [[nodiscard]] Error SuspendProject(const Context& ctx, std::string_view project_id);

  // Queues the deliveries, inserts the actions, settles the finished runs and moves the
  // conversation's projection mark forward (never back), in one transaction.
  [[nodiscard]] Error CommitEvents(const Context& ctx, std::string_view session_id,
                                   int64_t last_sequence,
                                   std::vector<platform::feishu::FeishuDelivery> deliveries,
                                   const std::vector<platform::feishu::FeishuAction>& actions,
                                   const std::vector<std::string>& finished_run_ids);

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::feishu
