/*
 * Keeps write-once snapshots under the key of session, engine session and digest. Put lets the
 * insert decide whether the key is new, and if it is not, reads the row through Get and compares
 * it. The statements are not joined in a transaction, so another caller can act between them, and
 * Put allows for that by trying again. The only state is the database handle, and the methods
 * return an error when they need it and it is null.
 */
#include "services/server/internal/repository/agents/history_snapshot_repository.h"

#include "packages/base/format.h"

namespace pluvo::repository::agents {
namespace {

constexpr char kHistorySnapshotsMissingDB[] = "history snapshot repository is not configured";
constexpr char kSelectHistorySnapshot[] =
    "SELECT session_id, engine_session_id, digest, account_id, project_id, body, created_at "
    "FROM agent_history_snapshots WHERE session_id = ? AND engine_session_id = ? AND digest = ?";

// The key columns already match through the lookup, so only the rest is compared. created_at is
// left out because Put takes a new time on each call, and comparing it would make an identical
// second write look changed.
bool SameStoredSnapshot(const HistorySnapshotRow& stored, const HistorySnapshotRow& row) {
  return stored.body == row.body && stored.account_id == row.account_id &&
         stored.project_id == row.project_id;
}

}  // namespace

Result<HistorySnapshotWrite> HistorySnapshotRepository::Put(const Context& ctx,
                                                            const HistorySnapshotRow& row) const {
  if (!db_) return Error(kHistorySnapshotsMissingDB);
  // A removal may take the row between the insert that found it and the read; the next
  // round then stores it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<sqldb::ExecResult> inserted = db_->Exec(
        ctx,
        "INSERT INTO agent_history_snapshots (session_id, engine_session_id, digest, account_id, "
        "project_id, body, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (session_id, engine_session_id, digest) DO NOTHING",
        row.session_id, row.engine_session_id, row.digest, row.account_id, row.project_id, row.body,
        Time::Now());
    if (!inserted.ok()) return Errorf("storing history snapshot: %w", inserted.error());
    // With DO NOTHING, an existing key is no error but gives 0 affected rows. Of several callers
    // writing a new key at once, one sees 1 here and the others go on to compare.
    if (inserted->rows_affected == 1) return HistorySnapshotWrite::kCreated;
    PLUVO_ASSIGN_OR_RETURN(std::optional<HistorySnapshotRow> stored,
                           Get(ctx, row.session_id, row.engine_session_id, row.digest));
    if (stored) {
      return SameStoredSnapshot(*stored, row) ? HistorySnapshotWrite::kSame
                                              : HistorySnapshotWrite::kChanged;
    }
  }
  // Reached only when the insert found a row and the read found none, three times in a row.
  return Error("storing history snapshot: the row kept changing");
}

Result<std::optional<HistorySnapshotRow>> HistorySnapshotRepository::Get(
    const Context& ctx, std::string_view session_id, std::string_view engine_session_id,
    std::string_view digest) const {
  if (!db_) return Error(kHistorySnapshotsMissingDB);
  Result<std::vector<HistorySnapshotRow>> rows =
      db_->Select<HistorySnapshotRow>(ctx, kSelectHistorySnapshot, std::string(session_id),
                                      std::string(engine_session_id), std::string(digest));
  if (!rows.ok()) return Errorf("reading history snapshot: %w", rows.error());
  if (rows->empty()) return std::optional<HistorySnapshotRow>();
  // The conflict target of the insert requires these three columns to be unique, so there is at
  // most one row to take.
  return std::optional<HistorySnapshotRow>(std::move(rows->front()));
}

Error HistorySnapshotRepository::Remove(const Context& ctx, std::string_view session_id,
                                        std::string_view engine_session_id,
                                        const std::vector<std::string>& digests) const {
  // Comes before the handle check, so removing nothing succeeds even without a database, and no
  // statement is sent with an empty list.
  if (digests.empty()) return Error();
  if (!db_) return Error(kHistorySnapshotsMissingDB);
  Result<sqldb::ExecResult> removed =
      db_->Exec(ctx,
                "DELETE FROM agent_history_snapshots WHERE session_id = ? AND "
                "engine_session_id = ? AND digest IN ?",
                std::string(session_id), std::string(engine_session_id), digests);
  if (!removed.ok()) return Errorf("removing history snapshots: %w", removed.error());
  return Error();
}

}  // namespace pluvo::repository::agents
