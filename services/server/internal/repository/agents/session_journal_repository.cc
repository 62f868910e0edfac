/*
 * Stores two kinds of per-scope text in SQL tables: session events numbered through a head row,
 * and chat history lines numbered from the highest line present. Appends run in read-committed
 * transactions; event appends queue on the head row, while history appends take no such lock and
 * retry on a collision. Reads go straight to the handle and return rows in number order. Deleting
 * a head removes its events as well, so the deletes here touch only the heads table. The only
 * state held is the shared database handle, and every operation returns an error when it is null.
 */
#include "services/server/internal/repository/agents/session_journal_repository.h"

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::agents {
namespace {

constexpr char kMissingDB[] = "session journal repository is not configured";
// PostgreSQL's unique_violation.
constexpr std::string_view kUniqueViolation = "23505";
// Two writers of one scope's history may pick the same line number; the later one tries
// again, so this only has to outlast a burst.
constexpr int kHistoryAttempts = 20;

// Callers must bind account, project and session in this order, ahead of any placeholder they add
// after the clause.
constexpr std::string_view kKeyClause = "account_id = ? AND project_id = ? AND session_id = ?";

// The head row's lock orders a journal's appenders; a serializable transaction would make
// every appender that waited for it fail instead of going on after it.
constexpr sqldb::TxOptions kAppendTx{.isolation = sqldb::Isolation::kReadCommitted};

// Ends the transaction of an append whose event was there already.
const Error& ErrAlreadyAppended() {
  static const Error err = Sentinel("agent event already journaled");
  return err;
}

}  // namespace

Result<AppendedJournalEvent> SessionJournalRepository::Append(
    const Context& ctx, const SessionJournalKey& key, std::string_view event_id, Time created_at,
    const JournalEventEncoder& encode, bool once) const {
  if (!db_) return Error(kMissingDB);
  // Used only if the insert below creates the head. On conflict the update leaves the stored epoch
  // alone, so it stays the same for as long as the head row lives.
  PLUVO_ASSIGN_OR_RETURN(std::string epoch, crypto::RandomHex(8));
  AppendedJournalEvent out;
  Error err = Transaction(
      ctx, *db_,
      [&](sqldb::Handle& tx) -> Error {
        // Taking the head row first serialises the journal's appenders until commit.
        PLUVO_ASSIGN_OR_RETURN(
            out.sequence,
            tx.Get<int64_t>(
                ctx,
                "INSERT INTO agent_session_journal_heads (account_id, project_id, "
                "session_id, last_sequence, epoch, updated_at) VALUES (?, ?, ?, 1, ?, ?) "
                "ON CONFLICT (account_id, project_id, session_id) DO UPDATE SET "
                "last_sequence = agent_session_journal_heads.last_sequence + 1, "
                "updated_at = excluded.updated_at RETURNING last_sequence",
                key.account_id, key.project_id, key.session_id, epoch, created_at));
        // This lookup must come after the head row is taken: two appenders of the same id then run
        // one after the other, and the second sees the first's committed event instead of
        // inserting a duplicate.
        if (once) {
          Result<std::string> stored =
              tx.Get<std::string>(ctx,
                                  "SELECT event_json FROM agent_session_events WHERE " +
                                      std::string(kKeyClause) + " AND event_id = ?",
                                  key.account_id, key.project_id, key.session_id, event_id);
          if (stored.ok()) {
            out.event_json = std::move(stored).value();
            // Returning an error rolls back the head update too. With last_sequence at 7, the
            // upsert gives 8, the duplicate is found, and the head is back at 7, so the next new
            // event gets 8 and no gap appears.
            return ErrAlreadyAppended();
          }
          // Not found is the expected result for a new event; other errors end the append.
          if (!Is(stored.error(), sqldb::ErrRecordNotFound())) return stored.error();
        }
        // The encoder runs while the head row is locked, so a slow one holds up the journal's
        // other appenders. If it fails, the sequence is rolled back with it.
        PLUVO_ASSIGN_OR_RETURN(out.event_json, encode(out.sequence));
        return tx
            .Exec(ctx,
                  "INSERT INTO agent_session_events (account_id, project_id, session_id, sequence, "
                  "event_id, event_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  key.account_id, key.project_id, key.session_id, out.sequence, event_id,
                  out.event_json, created_at)
            .error();
      },
      kAppendTx);
  if (Is(err, ErrAlreadyAppended())) {
    // The number set inside the rolled-back transaction was never committed, so it is cleared;
    // event_json keeps the stored text.
    out.sequence = 0;
    out.written = false;
    return out;
  }
  if (err) return err;
  out.written = true;
  return out;
}

Result<std::vector<std::string>> SessionJournalRepository::LoadAfter(const Context& ctx,
                                                                     const SessionJournalKey& key,
                                                                     int64_t after_sequence,
                                                                     int limit) const {
  if (!db_) return Error(kMissingDB);
  // The bound is exclusive: after_sequence 5 with limit 2 gives events 6 and 7 if both exist. An
  // empty result is not an error.
  return db_->Select<std::string>(
      ctx,
      "SELECT event_json FROM agent_session_events WHERE " + std::string(kKeyClause) +
          " AND sequence > ? ORDER BY sequence LIMIT ?",
      key.account_id, key.project_id, key.session_id, after_sequence, static_cast<int64_t>(limit));
}

Result<std::optional<SessionJournalHead>> SessionJournalRepository::Head(
    const Context& ctx, const SessionJournalKey& key) const {
  if (!db_) return Error(kMissingDB);
  std::optional<SessionJournalHead> head;
  // Visiting rows makes a missing head an empty optional rather than a not-found error.
  PLUVO_TRY(db_->ForEach(
      ctx,
      "SELECT last_sequence, epoch FROM agent_session_journal_heads WHERE " +
          std::string(kKeyClause),
      [&](const sqldb::Row& row) -> Error {
        SessionJournalHead h;
        PLUVO_TRY(row.Scan(&h.last_sequence, &h.epoch));
        head = std::move(h);
        return Error();
      },
      key.account_id, key.project_id, key.session_id));
  return head;
}

// The events go with their head (the foreign key cascades).
Error SessionJournalRepository::DeleteJournal(const Context& ctx,
                                              const SessionJournalKey& key) const {
  if (!db_) return Error(kMissingDB);
  // Succeeds even if no row matched. A later Append starts again at sequence 1 with a fresh epoch,
  // which is how a reader can tell the new journal from the old one.
  return db_
      ->Exec(ctx, "DELETE FROM agent_session_journal_heads WHERE " + std::string(kKeyClause),
             key.account_id, key.project_id, key.session_id)
      .error();
}

Error SessionJournalRepository::DeleteAccountJournals(const Context& ctx,
                                                      std::string_view account_id,
                                                      std::string_view session_id) const {
  if (!db_) return Error(kMissingDB);
  // Leaving project_id out of the condition is what makes this span projects.
  return db_
      ->Exec(ctx, "DELETE FROM agent_session_journal_heads WHERE account_id = ? AND session_id = ?",
             account_id, session_id)
      .error();
}

Error SessionJournalRepository::DeleteScopeJournals(const Context& ctx,
                                                    std::string_view project_id) const {
  if (!db_) return Error(kMissingDB);
  return db_
      ->Exec(ctx,
             "DELETE FROM agent_session_journal_heads WHERE account_id = '' AND project_id = ?",
             project_id)
      .error();
}

Error SessionJournalRepository::AppendHistoryLines(const Context& ctx, std::string_view project_id,
                                                   const std::vector<std::string>& lines,
                                                   Time at) const {
  if (!db_) return Error(kMissingDB);
  // An empty batch succeeds without opening a transaction.
  if (lines.empty()) return Error();
  Error err;
  for (int attempt = 0; attempt < kHistoryAttempts; ++attempt) {
    err = Transaction(
        ctx, *db_,
        [&](sqldb::Handle& tx) -> Error {
          for (const std::string& line : lines) {
            PLUVO_TRY(
                tx.Exec(ctx,
                        "INSERT INTO agent_chat_history_lines (project_id, line, message_json, "
                        "created_at) SELECT ?, COALESCE(MAX(line), 0) + 1, ?, ? FROM "
                        "agent_chat_history_lines WHERE project_id = ?",
                        project_id, line, at, project_id)
                    .error());
          }
          return Error();
        },
        kAppendTx);
    // Only a number collision is retried, with the whole batch, since the failed transaction left
    // none of its lines behind. Success and other errors return at once.
    if (!err || sqldb::SQLState(err) != kUniqueViolation) return err;
  }
  // Reached when all attempts collided; the caller gets the last violation and nothing was stored.
  return err;
}

Result<SessionJournalRepository::HistoryLines> SessionJournalRepository::LoadHistory(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(kMissingDB);
  HistoryLines out;
  PLUVO_TRY(db_->ForEach(
      ctx,
      "SELECT message_json, created_at FROM agent_chat_history_lines WHERE project_id = ? "
      "ORDER BY line",
      [&](const sqldb::Row& row) -> Error {
        std::string line;
        Time at;
        PLUVO_TRY(row.Scan(&line, &at));
        out.lines.push_back(std::move(line));
        // Overwritten on each row, so the highest line's time remains; it stays unset when there
        // is no history.
        out.updated_at = at;
        return Error();
      },
      project_id));
  return out;
}

Error SessionJournalRepository::ClearHistory(const Context& ctx,
                                             std::string_view project_id) const {
  if (!db_) return Error(kMissingDB);
  // Numbering restarts at 1 afterwards, because it is derived from the rows present.
  return db_->Exec(ctx, "DELETE FROM agent_chat_history_lines WHERE project_id = ?", project_id)
      .error();
}

}  // namespace pluvo::repository::agents
