/*
 * Keeps the state of the Feishu link in SQL tables: project bindings, conversations, an inbox of
 * received messages, an outgoing delivery queue and one-time actions. A message enters through
 * Enqueue, which settles its conversation, and its inbox row moves from pending or admitted to
 * done or rejected; CommitEvents then stores the deliveries and actions a session produced.
 * Workers take rows with ClaimDelivery and ClaimAction, whose conditional updates let one caller
 * win, and report back through FinishDelivery and FinishAction. Binding revisions tie
 * conversations to the settings they began under. Steps that must hold together run in one
 * transaction, through helpers that take the transaction's handle.
 */
#include "services/server/internal/repository/feishu/store.h"

#include <chrono>
#include <optional>

#include "packages/base/json.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::feishu {
namespace {

using platform::feishu::FeishuAction;
using platform::feishu::FeishuBinding;
using platform::feishu::FeishuConversation;
using platform::feishu::FeishuDelivery;
using platform::feishu::FeishuInbox;

// The column lists are read by position: each must keep the same order as the Scan call of its
// matching Scan function below. A column added to one side alone shifts or breaks every read of
// that table.
constexpr std::string_view kBindingColumns =
    "project_id, account_id, chat_id, chat_name, tenant_key, revision, status, allowed_users, "
    "runtime, updated_at";
constexpr std::string_view kConversationColumns =
    "session_id, route_key, account_id, tenant_key, chat_id, sender_open_id, project_id, "
    "binding_revision, current, last_event_sequence, created_at";
constexpr std::string_view kInboxColumns =
    "id, account_id, tenant_key, message_id, session_id, run_id, sender_open_id, payload, state, "
    "created_at, updated_at";
constexpr std::string_view kDeliveryColumns =
    "id, queue_order, account_id, session_id, run_id, chat_id, project_id, binding_revision, "
    "kind, body, state, remote_message_id, attempts, retry_at, created_at";
constexpr std::string_view kActionColumns =
    "token_hash, delivery_id, account_id, tenant_key, chat_id, sender_open_id, project_id, "
    "binding_revision, session_id, run_id, kind, request_id, action_id, input_values, "
    "expires_at, state";

// Joins the pieces as plain text, so rest may hold only fixed SQL; values travel separately
// through the ? placeholders. An empty rest selects the whole table, as Bindings does.
std::string Select(std::string_view columns, std::string_view table, std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(columns).append(" FROM ").append(table).append(" ").append(rest);
  return sql;
}

// allowed_users is stored as JSON text and runtime as nullable JSON text, so both are read into
// locals first and decoded afterwards. A malformed document fails the whole read.
Error ScanBinding(const sqldb::Row& row, FeishuBinding* b) {
  std::string users;
  std::optional<std::string> runtime;
  PLUVO_TRY(row.Scan(&b->project_id, &b->account_id, &b->chat_id, &b->chat_name, &b->tenant_key,
                     &b->revision, &b->status, &users, &runtime, &b->updated_at));
  b->allowed_users.clear();
  PLUVO_TRY(json::Unmarshal(users, &b->allowed_users));
  b->runtime.reset();
  // A runtime is absent in three stored forms: SQL NULL, the JSON text null, and an empty string.
  // All three leave b->runtime unset.
  if (runtime && *runtime != "null" && !runtime->empty()) {
    platform::feishu::FeishuRuntime value;
    PLUVO_TRY(json::Unmarshal(*runtime, &value));
    b->runtime = value;
  }
  return Error();
}

Error ScanConversation(const sqldb::Row& row, FeishuConversation* c) {
  int64_t current = 0;
  PLUVO_TRY(row.Scan(&c->session_id, &c->route_key, &c->account_id, &c->tenant_key, &c->chat_id,
                     &c->sender_open_id, &c->project_id, &c->binding_revision, &current,
                     &c->last_event_sequence, &c->created_at));
  c->current = current != 0;
  return Error();
}

Error ScanInbox(const sqldb::Row& row, FeishuInbox* e) {
  return row.Scan(&e->id, &e->account_id, &e->tenant_key, &e->message_id, &e->session_id,
                  &e->run_id, &e->sender_open_id, &e->payload, &e->state, &e->created_at,
                  &e->updated_at);
}

Error ScanDelivery(const sqldb::Row& row, FeishuDelivery* d) {
  return row.Scan(&d->id, &d->queue_order, &d->account_id, &d->session_id, &d->run_id, &d->chat_id,
                  &d->project_id, &d->binding_revision, &d->kind, &d->body, &d->state,
                  &d->remote_message_id, &d->attempts, &d->retry_at, &d->created_at);
}

// input_values is nullable, and NULL becomes an empty string here. ActionValues does the reverse
// on writing, so empty values survive the round trip.
Error ScanAction(const sqldb::Row& row, FeishuAction* a) {
  std::optional<sqldb::Bytes> values;
  PLUVO_TRY(row.Scan(&a->token_hash, &a->delivery_id, &a->account_id, &a->tenant_key, &a->chat_id,
                     &a->sender_open_id, &a->project_id, &a->binding_revision, &a->session_id,
                     &a->run_id, &a->kind, &a->request_id, &a->action_id, &values, &a->expires_at,
                     &a->state));
  a->values = values ? std::string(values->begin(), values->end()) : std::string();
  return Error();
}

std::optional<sqldb::Bytes> ActionValues(std::string_view values) {
  if (values.empty()) return std::nullopt;
  return sqldb::Bytes(values.begin(), values.end());
}

// All rows of a query scanned with fn.
template <typename T, typename... A>
Result<std::vector<T>> SelectRows(sqldb::Handle& db, const Context& ctx, const std::string& sql,
                                  Error (*scan)(const sqldb::Row&, T*), A&&... args) {
  std::vector<T> out;
  Error err = db.ForEach(
      ctx, sql,
      [&](const sqldb::Row& row) {
        // A fresh value for each row keeps a field from carrying over from the row before.
        T item{};
        PLUVO_TRY(scan(row, &item));
        out.push_back(std::move(item));
        return Error();
      },
      std::forward<A>(args)...);
  // On failure the rows gathered so far are dropped; callers get the full list or an error, never
  // a partial list.
  if (err) return err;
  return out;
}

// The first row, or ErrFeishuNotFound.
template <typename T, typename... A>
Result<T> SelectOne(sqldb::Handle& db, const Context& ctx, const std::string& sql,
                    Error (*scan)(const sqldb::Row&, T*), A&&... args) {
  // Reads every matching row before keeping the first. A query that can match several rows should
  // therefore bring its own ORDER BY and LIMIT 1, as InboxForRun and ActiveInbox do.
  PLUVO_ASSIGN_OR_RETURN(std::vector<T> rows,
                         SelectRows<T>(db, ctx, sql, scan, std::forward<A>(args)...));
  if (rows.empty()) return platform::feishu::ErrFeishuNotFound;
  return std::move(rows.front());
}

// Appends a delivery at the next queue position; a row with the same id is left alone.
Error AppendDelivery(sqldb::Handle& tx, const Context& ctx, FeishuDelivery& d) {
  // Must run on a transaction's handle, so that reading the highest position and inserting after
  // it form one unit. COALESCE turns an empty table into 0, which makes the first position 1; with
  // a highest position of 41 the new row gets 42. Several appends in one transaction see each
  // other's rows and so stay in call order.
  PLUVO_ASSIGN_OR_RETURN(
      int64_t last,
      tx.Get<int64_t>(ctx, "SELECT COALESCE(MAX(queue_order), 0) FROM feishu_deliveries"));
  d.queue_order = last + 1;
  // When the id already exists nothing is inserted and no error is raised, although d.queue_order
  // has been changed in the caller's object. The unused position goes to the next append.
  return tx
      .Exec(ctx,
            "INSERT INTO feishu_deliveries (id, queue_order, account_id, session_id, run_id, "
            "chat_id, project_id, binding_revision, kind, body, state, remote_message_id, "
            "attempts, retry_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (id) DO NOTHING",
            d.id, d.queue_order, d.account_id, d.session_id, d.run_id, d.chat_id, d.project_id,
            d.binding_revision, d.kind, d.body, d.state, d.remote_message_id, d.attempts,
            d.retry_at, d.created_at)
      .error();
}

// Expects sql to be a COUNT query with a single placeholder, since the number it returns is
// compared with zero.
Result<bool> Exists(sqldb::Handle& db, const Context& ctx, std::string_view sql,
                    std::string_view arg) {
  PLUVO_ASSIGN_OR_RETURN(int64_t n, db.Get<int64_t>(ctx, sql, arg));
  return n > 0;
}

// A session is busy while one of its messages waits or is being worked on. Rows in state done or
// rejected do not hold it.
constexpr std::string_view kSessionBusy =
    "SELECT COUNT(*) FROM feishu_inbox WHERE session_id = ? AND state IN ('pending', 'admitted')";

}  // namespace

// Returns the binding whatever its status, disabled ones included; BindingForChat is the lookup
// that filters on active.
Result<FeishuBinding> Store::Binding(const Context& ctx, std::string_view project_id) {
  return SelectOne<FeishuBinding>(
      *db_, ctx, Select(kBindingColumns, "feishu_bindings", "WHERE project_id = ?"), ScanBinding,
      project_id);
}

// SaveBinding refuses a second active binding for the same account and chat, which is why taking
// the first row is enough here.
Result<FeishuBinding> Store::BindingForChat(const Context& ctx, std::string_view account_id,
                                            std::string_view chat_id) {
  return SelectOne<FeishuBinding>(
      *db_, ctx,
      Select(kBindingColumns, "feishu_bindings",
             "WHERE account_id = ? AND chat_id = ? AND status = 'active'"),
      ScanBinding, account_id, chat_id);
}

Result<std::vector<FeishuBinding>> Store::Bindings(const Context& ctx) {
  return SelectRows<FeishuBinding>(*db_, ctx, Select(kBindingColumns, "feishu_bindings", ""),
                                   ScanBinding);
}

// Saves under an optimistic lock. The caller passes the revision it last read, or 0 for a project
// without a binding, and the row is written with that number plus one; binding.revision itself is
// not used. With revision 3 stored, a save expecting 3 writes 4, and a second save still expecting
// 3 gets ErrFeishuConflict. Everything tied to the former settings is retired in the same
// transaction.
Error Store::SaveBinding(const Context& ctx, const FeishuBinding& binding,
                         int64_t expected_revision, std::vector<FeishuDelivery> notices) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<FeishuBinding> stored = SelectOne<FeishuBinding>(
        tx, ctx, Select(kBindingColumns, "feishu_bindings", "WHERE project_id = ?"), ScanBinding,
        binding.project_id);
    // Not found is a normal answer here and counts as revision 0; other errors end the save.
    if (!stored.ok() && !Is(stored.error(), platform::feishu::ErrFeishuNotFound))
      return stored.error();
    const int64_t stored_revision = stored.ok() ? stored->revision : 0;
    if (stored_revision != expected_revision) return platform::feishu::ErrFeishuConflict;

    // Inbox rows carry no project, so the project is reached through their conversation.
    // Conversations that are no longer current count too: one open message in any of them blocks
    // the change with ErrFeishuBusy.
    PLUVO_ASSIGN_OR_RETURN(
        int64_t busy,
        tx.Get<int64_t>(ctx,
                        "SELECT COUNT(*) FROM feishu_inbox i JOIN feishu_conversations c ON "
                        "c.session_id = i.session_id WHERE c.project_id = ? AND i.state IN "
                        "('pending', 'admitted')",
                        binding.project_id));
    if (busy > 0) return platform::feishu::ErrFeishuBusy;

    // Only an active binding occupies its chat, so a disabled one may be saved beside another
    // project's. The project's own row is left out of the count, or saving it again would conflict
    // with itself.
    if (binding.status == "active") {
      PLUVO_ASSIGN_OR_RETURN(
          int64_t taken,
          tx.Get<int64_t>(ctx,
                          "SELECT COUNT(*) FROM feishu_bindings WHERE account_id = ? AND chat_id "
                          "= ? AND status = 'active' AND project_id <> ?",
                          binding.account_id, binding.chat_id, binding.project_id));
      if (taken > 0) return platform::feishu::ErrFeishuConflict;
    }

    // Left unset, this is bound as SQL NULL, one of the forms ScanBinding reads as no runtime.
    std::optional<std::string> runtime;
    if (binding.runtime) runtime = json::Marshal(*binding.runtime);
    const Time now = tx.Now();
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO feishu_bindings (project_id, account_id, chat_id, chat_name, "
                      "tenant_key, revision, status, allowed_users, runtime, updated_at) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (project_id) DO UPDATE SET "
                      "account_id = excluded.account_id, chat_id = excluded.chat_id, chat_name = "
                      "excluded.chat_name, tenant_key = excluded.tenant_key, revision = "
                      "excluded.revision, status = excluded.status, allowed_users = "
                      "excluded.allowed_users, runtime = excluded.runtime, updated_at = "
                      "excluded.updated_at",
                      binding.project_id, binding.account_id, binding.chat_id, binding.chat_name,
                      binding.tenant_key, expected_revision + 1, binding.status,
                      json::Marshal(binding.allowed_users), runtime, now)
                  .error());
    // Retires the project's conversations, since they carry the old binding revision. The next
    // message on such a route finds no current row, and Enqueue opens a new conversation.
    PLUVO_TRY(tx.Exec(ctx, "UPDATE feishu_conversations SET current = 0 WHERE project_id = ?",
                      binding.project_id)
                  .error());
    // Rows in state sending are left alone: a worker has claimed them already and will write the
    // outcome through FinishDelivery.
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_deliveries SET state = 'cancelled' WHERE project_id = ? AND "
                      "state IN ('pending', 'failed')",
                      binding.project_id)
                  .error());
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_actions SET state = 'expired' WHERE project_id = ? AND state "
                      "= 'pending'",
                      binding.project_id)
                  .error());
    // The notices must come after the cancelling update above. Queued earlier, a pending notice
    // for this project would be cancelled together with the old deliveries.
    for (FeishuDelivery& notice : notices) PLUVO_TRY(AppendDelivery(tx, ctx, notice));
    return Error();
  });
}

Result<FeishuConversation> Store::Conversation(const Context& ctx, std::string_view session_id) {
  return SelectOne<FeishuConversation>(
      *db_, ctx, Select(kConversationColumns, "feishu_conversations", "WHERE session_id = ?"),
      ScanConversation, session_id);
}

Result<std::vector<FeishuConversation>> Store::Conversations(const Context& ctx,
                                                             std::string_view account_id) {
  return SelectRows<FeishuConversation>(
      *db_, ctx, Select(kConversationColumns, "feishu_conversations", "WHERE account_id = ?"),
      ScanConversation, account_id);
}

// Ends the current conversation so that the next message on its route starts a new one. The
// session must have no other open message.
Error Store::RotateConversation(const Context& ctx, std::string_view session_id,
                                std::string_view inbox_id) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // inbox_id names an entry left out of the busy check, so a message that itself asks for the
    // rotation does not block it.
    PLUVO_ASSIGN_OR_RETURN(int64_t busy,
                           tx.Get<int64_t>(ctx,
                                           "SELECT COUNT(*) FROM feishu_inbox WHERE session_id = "
                                           "? AND id <> ? AND state IN ('pending', 'admitted')",
                                           session_id, inbox_id));
    if (busy > 0) return platform::feishu::ErrFeishuBusy;
    return tx
        .Exec(ctx, "UPDATE feishu_conversations SET current = 0 WHERE session_id = ?", session_id)
        .error();
  });
}

// Records a received message once and attaches it to a conversation. The conversation passed in is
// a candidate: it is inserted only when its route has no current one. The second value of the
// result is true when the message had been stored before. Lookup, binding check, conversation and
// inbox row share one transaction, so a failure on the way leaves no conversation without its
// message.
Result<Enqueued> Store::Enqueue(const Context& ctx, const FeishuConversation& conversation,
                                FeishuInbox entry, bool command) {
  Enqueued out;
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    Result<FeishuInbox> seen =
        SelectOne<FeishuInbox>(tx, ctx,
                               Select(kInboxColumns, "feishu_inbox",
                                      "WHERE account_id = ? AND tenant_key = ? AND message_id = ?"),
                               ScanInbox, entry.account_id, entry.tenant_key, entry.message_id);
    // A message delivered again is answered with the row stored the first time, in its present
    // state, and nothing is written. This comes before the binding checks, so a repeat still gets
    // its answer after the binding has changed.
    if (seen.ok()) {
      out = {std::move(*seen), true};
      return Error();
    }
    if (!Is(seen.error(), platform::feishu::ErrFeishuNotFound)) return seen.error();

    // A conversation without a project has no binding to check. Otherwise the binding must be
    // active and match project, account, chat and revision exactly; a candidate built from
    // revision 3 after the binding moved to 4 finds no row and fails with ErrFeishuNotFound.
    if (!conversation.project_id.empty()) {
      PLUVO_ASSIGN_OR_RETURN(
          FeishuBinding binding,
          SelectOne<FeishuBinding>(tx, ctx,
                                   Select(kBindingColumns, "feishu_bindings",
                                          "WHERE project_id = ? AND account_id = ? AND chat_id = "
                                          "? AND revision = ? AND status = 'active'"),
                                   ScanBinding, conversation.project_id, conversation.account_id,
                                   conversation.chat_id, conversation.binding_revision));
      // A binding with a tenant key accepts that tenant alone. One without a key takes the key of
      // the first message that reaches it, in the update below, and later messages are held to it.
      if (!binding.tenant_key.empty() && binding.tenant_key != conversation.tenant_key) {
        return platform::feishu::ErrFeishuForbidden;
      }
      if (binding.tenant_key.empty()) {
        PLUVO_TRY(tx.Exec(ctx, "UPDATE feishu_bindings SET tenant_key = ? WHERE project_id = ?",
                          conversation.tenant_key, conversation.project_id)
                      .error());
      }
    }

    // A current conversation on the route wins over the candidate, and the entry takes its
    // session_id, whatever the caller had set there.
    Result<FeishuConversation> current = SelectOne<FeishuConversation>(
        tx, ctx,
        Select(kConversationColumns, "feishu_conversations", "WHERE route_key = ? AND current = 1"),
        ScanConversation, conversation.route_key);
    if (current.ok()) {
      entry.session_id = current->session_id;
    } else if (Is(current.error(), platform::feishu::ErrFeishuNotFound)) {
      const FeishuConversation& c = conversation;
      PLUVO_TRY(tx.Exec(ctx,
                        "INSERT INTO feishu_conversations (session_id, route_key, account_id, "
                        "tenant_key, chat_id, sender_open_id, project_id, binding_revision, "
                        "current, last_event_sequence, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                        "?, 1, ?, ?)",
                        c.session_id, c.route_key, c.account_id, c.tenant_key, c.chat_id,
                        c.sender_open_id, c.project_id, c.binding_revision, c.last_event_sequence,
                        c.created_at)
                    .error());
      entry.session_id = c.session_id;
    } else {
      return current.error();
    }

    // The check needs the final session_id, so it follows the conversation step, and it precedes
    // the insert, or a pending entry would find itself and be rejected. Commands skip it and are
    // accepted in a busy session.
    if (!command) {
      PLUVO_ASSIGN_OR_RETURN(bool busy, Exists(tx, ctx, kSessionBusy, entry.session_id));
      // The message is still stored, as rejected, so a repeat of the same message_id is recognised
      // and does not run later when the session is free.
      if (busy) entry.state = "rejected";
    }
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO feishu_inbox (id, account_id, tenant_key, message_id, "
                      "session_id, run_id, sender_open_id, payload, state, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      entry.id, entry.account_id, entry.tenant_key, entry.message_id,
                      entry.session_id, entry.run_id, entry.sender_open_id, entry.payload,
                      entry.state, entry.created_at, entry.updated_at)
                  .error());
    // The entry is moved from only after the insert has read its fields.
    out = {std::move(entry), false};
    return Error();
  });
  if (err) return err;
  return out;
}

Result<FeishuInbox> Store::Inbox(const Context& ctx, std::string_view id) {
  return SelectOne<FeishuInbox>(*db_, ctx, Select(kInboxColumns, "feishu_inbox", "WHERE id = ?"),
                                ScanInbox, id);
}

// Gives the oldest messages first, with id settling equal times, and at most 32 in a call. Further
// rows appear once earlier ones have left the pending state.
Result<std::vector<FeishuInbox>> Store::PendingInbox(const Context& ctx,
                                                     std::string_view account_id) {
  return SelectRows<FeishuInbox>(
      *db_, ctx,
      Select(kInboxColumns, "feishu_inbox",
             "WHERE account_id = ? AND state = 'pending' ORDER BY created_at, id LIMIT 32"),
      ScanInbox, account_id);
}

Result<FeishuInbox> Store::InboxForRun(const Context& ctx, std::string_view run_id) {
  return SelectOne<FeishuInbox>(
      *db_, ctx, Select(kInboxColumns, "feishu_inbox", "WHERE run_id = ? ORDER BY id LIMIT 1"),
      ScanInbox, run_id);
}

// If several rows are admitted, the newest is returned, with the higher id deciding between equal
// times.
Result<FeishuInbox> Store::ActiveInbox(const Context& ctx, std::string_view session_id) {
  return SelectOne<FeishuInbox>(
      *db_, ctx,
      Select(kInboxColumns, "feishu_inbox",
             "WHERE session_id = ? AND state = 'admitted' ORDER BY created_at DESC, id DESC "
             "LIMIT 1"),
      ScanInbox, session_id);
}

Result<std::vector<FeishuInbox>> Store::AdmittedInbox(const Context& ctx,
                                                      std::string_view account_id) {
  return SelectRows<FeishuInbox>(
      *db_, ctx,
      Select(kInboxColumns, "feishu_inbox", "WHERE account_id = ? AND state = 'admitted'"),
      ScanInbox, account_id);
}

// Writes the state without looking at the present one, and an unknown id is not reported as an
// error. Callers must keep the order of states themselves.
Error Store::SetInboxState(const Context& ctx, std::string_view id, std::string_view state) {
  return db_
      ->Exec(ctx, "UPDATE feishu_inbox SET state = ?, updated_at = ? WHERE id = ?", state,
             db_->Now(), id)
      .error();
}

// Tells whether a message of this session ever got as far as a run: rows without a run_id and rows
// still pending or rejected do not count.
Result<bool> Store::HasAdmissions(const Context& ctx, std::string_view session_id) {
  return Exists(*db_, ctx,
                "SELECT COUNT(*) FROM feishu_inbox WHERE session_id = ? AND run_id <> '' AND "
                "state IN ('admitted', 'done')",
                session_id);
}

// The transaction is there for AppendDelivery, which reads the highest queue position and then
// inserts.
Error Store::PutDelivery(const Context& ctx, FeishuDelivery delivery) {
  return repository::Transaction(
      ctx, *db_, [&](sqldb::Handle& tx) -> Error { return AppendDelivery(tx, ctx, delivery); });
}

// Stores at most one guidance message per chat within 60 seconds and returns success either way,
// so the caller cannot tell a skipped one from a stored one. With one created at 12:00:00, a call
// at 12:00:30 looks back to 11:59:30, finds it and stores nothing; a call at 12:01:00 looks back
// to exactly 12:00:00, which the strict comparison leaves out, and stores the new one.
Error Store::PutGuidance(const Context& ctx, FeishuDelivery delivery) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    const Time since = tx.Now().Add(-std::chrono::seconds(60));
    PLUVO_ASSIGN_OR_RETURN(int64_t recent,
                           tx.Get<int64_t>(ctx,
                                           "SELECT COUNT(*) FROM feishu_deliveries WHERE "
                                           "account_id = ? AND chat_id = ? AND kind = 'guidance' "
                                           "AND created_at > ?",
                                           delivery.account_id, delivery.chat_id, since));
    if (recent > 0) return Error();
    return AppendDelivery(tx, ctx, delivery);
  });
}

// Picks due deliveries while keeping each chat in order. A row is held back while an earlier
// pending row of the same chat still waits for its retry time. At 12:00, with position 5 due at
// 12:05 and position 6 due now, neither is returned, while other chats go on. Earlier rows that
// are sending, failed or cancelled do not hold up later ones. now is bound twice, once for each
// time test.
Result<std::vector<FeishuDelivery>> Store::PendingDeliveries(const Context& ctx,
                                                             std::string_view account_id,
                                                             Time now) {
  return SelectRows<FeishuDelivery>(
      *db_, ctx,
      Select(kDeliveryColumns, "feishu_deliveries d",
             "WHERE d.account_id = ? AND d.state = 'pending' AND d.retry_at <= ? AND NOT EXISTS "
             "(SELECT 1 FROM feishu_deliveries e WHERE e.account_id = d.account_id AND "
             "e.chat_id = d.chat_id AND e.state = 'pending' AND e.retry_at > ? AND "
             "e.queue_order < d.queue_order) ORDER BY d.queue_order LIMIT 20"),
      ScanDelivery, account_id, now, now);
}

// The state test inside the update makes the claim exclusive: of two callers one changes the row
// and gets true, the other changes nothing and gets false. The attempt is counted here, so a send
// that never reports back is counted too.
Result<bool> Store::ClaimDelivery(const Context& ctx, std::string_view id) {
  PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult res,
                         db_->Exec(ctx,
                                   "UPDATE feishu_deliveries SET state = 'sending', attempts = "
                                   "attempts + 1 WHERE id = ? AND state = 'pending'",
                                   id));
  return res.rows_affected == 1;
}

// Replaces state, remote id and retry time together, whatever state the row is in. Passing pending
// with a later retry_at puts the delivery back in line for PendingDeliveries.
Error Store::FinishDelivery(const Context& ctx, std::string_view id, std::string_view state,
                            std::string_view remote_message_id, Time retry_at) {
  return db_
      ->Exec(ctx,
             "UPDATE feishu_deliveries SET state = ?, remote_message_id = ?, retry_at = ? WHERE "
             "id = ?",
             state, remote_message_id, retry_at, id)
      .error();
}

Result<FeishuDelivery> Store::Delivery(const Context& ctx, std::string_view id) {
  return SelectOne<FeishuDelivery>(
      *db_, ctx, Select(kDeliveryColumns, "feishu_deliveries", "WHERE id = ?"), ScanDelivery, id);
}

// A delivery being sent counts as pending, since its outcome is not known yet. Cancelled rows
// appear in neither number.
Result<DeliveryCountsResult> Store::DeliveryCounts(const Context& ctx) {
  DeliveryCountsResult out;
  PLUVO_ASSIGN_OR_RETURN(out.pending, db_->Get<int64_t>(ctx,
                                                        "SELECT COUNT(*) FROM feishu_deliveries "
                                                        "WHERE state IN ('pending', 'sending')"));
  PLUVO_ASSIGN_OR_RETURN(
      out.failed,
      db_->Get<int64_t>(ctx, "SELECT COUNT(*) FROM feishu_deliveries WHERE state = 'failed'"));
  return out;
}

// Settles claims that were left open, for all accounts. It cannot tell an abandoned claim from a
// live one, so it has to run before workers start claiming.
Error Store::Recover(const Context& ctx) {
  // Such a message may or may not have reached the chat. Marking it failed instead of pending
  // keeps PendingDeliveries from picking it up and sending it a second time.
  PLUVO_TRY(db_->Exec(ctx, "UPDATE feishu_deliveries SET state = 'failed' WHERE state = 'sending'")
                .error());
  return db_->Exec(ctx, "UPDATE feishu_actions SET state = 'expired' WHERE state = 'resolving'")
      .error();
}

Result<FeishuAction> Store::Action(const Context& ctx, std::string_view token_hash) {
  return SelectOne<FeishuAction>(*db_, ctx,
                                 Select(kActionColumns, "feishu_actions", "WHERE token_hash = ?"),
                                 ScanAction, token_hash);
}

// Takes a one-time action for the caller. An unknown token gives ErrFeishuNotFound, while a known
// one that was already taken or has expired gives false without an error. An action whose
// expires_at equals the present time counts as expired.
Result<bool> Store::ClaimAction(const Context& ctx, std::string_view token_hash,
                                std::string_view values) {
  bool claimed = false;
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(
        FeishuAction action,
        SelectOne<FeishuAction>(tx, ctx,
                                Select(kActionColumns, "feishu_actions", "WHERE token_hash = ?"),
                                ScanAction, token_hash));
    PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult res,
                           tx.Exec(ctx,
                                   "UPDATE feishu_actions SET state = 'resolving', input_values "
                                   "= ? WHERE token_hash = ? AND state = 'pending' AND "
                                   "expires_at > ?",
                                   ActionValues(values), token_hash, tx.Now()));
    claimed = res.rows_affected == 1;
    // A lost claim must stop here: going on would expire the other actions of the delivery
    // although this call chose nothing.
    if (!claimed) return Error();
    // Choosing one action of a delivery closes its other open ones, in the same transaction, so
    // two choices from one delivery cannot both be claimed.
    return tx
        .Exec(ctx,
              "UPDATE feishu_actions SET state = 'expired' WHERE delivery_id = ? AND state = "
              "'pending' AND token_hash <> ?",
              action.delivery_id, token_hash)
        .error();
  });
  if (err) return err;
  return claimed;
}

Error Store::FinishAction(const Context& ctx, std::string_view token_hash, std::string_view state) {
  return db_
      ->Exec(ctx, "UPDATE feishu_actions SET state = ? WHERE token_hash = ?", state, token_hash)
      .error();
}

// Expires what is still pending for the delivery. An action already being resolved is in another
// state and therefore stays untouched.
Error Store::ExpireActionSiblings(const Context& ctx, std::string_view delivery_id) {
  return db_
      ->Exec(ctx,
             "UPDATE feishu_actions SET state = 'expired' WHERE delivery_id = ? AND state = "
             "'pending'",
             delivery_id)
      .error();
}

Result<std::vector<FeishuAction>> Store::ResolvingActions(const Context& ctx,
                                                          std::string_view account_id) {
  return SelectRows<FeishuAction>(*db_, ctx,
                                  Select(kActionColumns, "feishu_actions",
                                         "WHERE account_id = ? AND state = 'resolving' LIMIT 20"),
                                  ScanAction, account_id);
}

Result<std::vector<FeishuAction>> Store::PendingActions(const Context& ctx,
                                                        std::string_view account_id) {
  return SelectRows<FeishuAction>(
      *db_, ctx,
      Select(kActionColumns, "feishu_actions", "WHERE account_id = ? AND state = 'pending'"),
      ScanAction, account_id);
}

// Time counts as well as state: a pending row past its expires_at is left out even though its
// state has not been changed to expired.
Result<int64_t> Store::PendingActionCount(const Context& ctx, std::string_view delivery_id) {
  return db_->Get<int64_t>(ctx,
                           "SELECT COUNT(*) FROM feishu_actions WHERE delivery_id = ? AND state "
                           "IN ('pending', 'resolving') AND expires_at > ?",
                           delivery_id, db_->Now());
}

// An empty request_id widens the search to the whole run. Actions come back in every state, so
// callers must look at state themselves.
Result<std::vector<FeishuAction>> Store::ActionsForRequest(const Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view run_id,
                                                           std::string_view request_id) {
  if (request_id.empty()) {
    return SelectRows<FeishuAction>(
        *db_, ctx, Select(kActionColumns, "feishu_actions", "WHERE session_id = ? AND run_id = ?"),
        ScanAction, session_id, run_id);
  }
  return SelectRows<FeishuAction>(*db_, ctx,
                                  Select(kActionColumns, "feishu_actions",
                                         "WHERE session_id = ? AND run_id = ? AND request_id = ?"),
                                  ScanAction, session_id, run_id, request_id);
}

// Cuts an account off: bindings are disabled, and waiting messages, deliveries and actions are
// closed. Admitted messages and claims in progress are left to finish. The raised revision makes a
// SaveBinding based on an earlier read fail with ErrFeishuConflict.
Error Store::Invalidate(const Context& ctx, std::string_view account_id) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_bindings SET status = 'disabled', revision = revision + 1 "
                      "WHERE account_id = ?",
                      account_id)
                  .error());
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_inbox SET state = 'rejected', updated_at = ? WHERE "
                      "account_id = ? AND state = 'pending'",
                      tx.Now(), account_id)
                  .error());
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_deliveries SET state = 'cancelled' WHERE account_id = ? AND "
                      "state IN ('pending', 'failed')",
                      account_id)
                  .error());
    return tx
        .Exec(ctx,
              "UPDATE feishu_actions SET state = 'expired' WHERE account_id = ? AND state = "
              "'pending'",
              account_id)
        .error();
  });
}

// Unlike Invalidate, this keeps bindings and queued deliveries as they are, so the account can go
// on with the same revisions. Actions being resolved are expired here as well.
Error Store::PauseAccount(const Context& ctx, std::string_view account_id) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_inbox SET state = 'rejected', updated_at = ? WHERE "
                      "account_id = ? AND state = 'pending'",
                      tx.Now(), account_id)
                  .error());
    return tx
        .Exec(ctx,
              "UPDATE feishu_actions SET state = 'expired' WHERE account_id = ? AND state IN "
              "('pending', 'resolving')",
              account_id)
        .error();
  });
}

Error Store::SuspendProject(const Context& ctx, std::string_view project_id) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The status test makes a second call harmless to the revision: a binding at 4 goes to 5 once
    // and stays there, though the two updates below still run each time.
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_bindings SET status = 'disabled', revision = revision + 1 "
                      "WHERE project_id = ? AND status = 'active'",
                      project_id)
                  .error());
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE feishu_deliveries SET state = 'cancelled' WHERE project_id = ? AND "
                      "state IN ('pending', 'failed')",
                      project_id)
                  .error());
    return tx
        .Exec(ctx,
              "UPDATE feishu_actions SET state = 'expired' WHERE project_id = ? AND state IN "
              "('pending', 'resolving')",
              project_id)
        .error();
  });
}

// Stores what a batch of session events produced, together with the position reached. Because it
// is one transaction, a failure leaves last_event_sequence where it was and the batch can be
// applied again. Repeated deliveries and actions are skipped by their id and token_hash, so a
// replay must use the same ones.
Error Store::CommitEvents(const Context& ctx, std::string_view session_id, int64_t last_sequence,
                          std::vector<FeishuDelivery> deliveries,
                          const std::vector<FeishuAction>& actions,
                          const std::vector<std::string>& finished_run_ids) {
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    for (FeishuDelivery& d : deliveries) PLUVO_TRY(AppendDelivery(tx, ctx, d));
    for (const FeishuAction& a : actions) {
      PLUVO_TRY(tx.Exec(ctx,
                        "INSERT INTO feishu_actions (token_hash, delivery_id, account_id, "
                        "tenant_key, chat_id, sender_open_id, project_id, binding_revision, "
                        "session_id, run_id, kind, request_id, action_id, input_values, "
                        "expires_at, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?) ON CONFLICT (token_hash) DO NOTHING",
                        a.token_hash, a.delivery_id, a.account_id, a.tenant_key, a.chat_id,
                        a.sender_open_id, a.project_id, a.binding_revision, a.session_id, a.run_id,
                        a.kind, a.request_id, a.action_id, ActionValues(a.values), a.expires_at,
                        a.state)
                    .error());
    }
    // Runs after the inserts above, so pending actions added in this batch for a finished run are
    // expired too. Setting the inbox rows to done is also what frees the session for its next
    // message.
    for (const std::string& run : finished_run_ids) {
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE feishu_inbox SET state = 'done', updated_at = ? WHERE run_id = ?",
                        tx.Now(), run)
                    .error());
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE feishu_actions SET state = 'expired' WHERE run_id = ? AND state = "
                        "'pending'",
                        run)
                    .error());
    }
    // The position only moves forward: with 12 stored, a late call with 10 changes nothing, and
    // the call still succeeds.
    return tx
        .Exec(ctx,
              "UPDATE feishu_conversations SET last_event_sequence = ? WHERE session_id = ? AND "
              "last_event_sequence < ?",
              last_sequence, session_id, last_sequence)
        .error();
  });
}

}  // namespace pluvo::repository::feishu
