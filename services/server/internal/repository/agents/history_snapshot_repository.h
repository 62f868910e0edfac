// HistorySnapshotRepository: the weave engine's history snapshots where the web target keeps
// them on PostgreSQL (`agent_history_snapshots`), one row per session, engine session and
// content digest. A row is written once: a second write of the same digest stores nothing
// and reports whether its body is the one already there. The rows go with their session
// (the table's foreign key cascades from agent_sessions).
//
//   HistorySnapshotRepository snapshots(db);
//   PLUVO_ASSIGN_OR_RETURN(HistorySnapshotWrite put, snapshots.Put(ctx, row));
//   PLUVO_ASSIGN_OR_RETURN(std::optional<HistorySnapshotRow> got,
//                          snapshots.Get(ctx, "s1", "weave-…", digest));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::agents {

struct HistorySnapshotRow {
  std::string session_id;
  std::string engine_session_id;
  std::string digest;
  std::string account_id;
  std::string project_id;
  std::string body;
  Time created_at;

  static auto SqlColumns() {
    using M = HistorySnapshotRow;
    return std::make_tuple(
        sqldb::Col("session_id", &M::session_id),
        sqldb::Col("engine_session_id", &M::engine_session_id), sqldb::Col("digest", &M::digest),
        sqldb::Col("account_id", &M::account_id), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("body", &M::body), sqldb::Col("created_at", &M::created_at));
  }
};

enum class HistorySnapshotWrite {
  kCreated,  // this call stored the row
  kSame,     // the row was there with the same body and identity
  kChanged,  // the row was there with another body or identity; nothing was stored
};

class HistorySnapshotRepository {
 public:
  explicit HistorySnapshotRepository(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}

  // Stores the row unless one is there under its key; created_at is set here.
  [[nodiscard]] Result<HistorySnapshotWrite> Put(const Context& ctx,
                                                 const HistorySnapshotRow& row) const;
  // The row under the key, or nullopt.
  [[nodiscard]] Result<std::optional<HistorySnapshotRow>> Get(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view engine_session_id,
                                                              std::string_view digest) const;
  // Removes the rows of digests; rows already gone are no failure.
  [[nodiscard]] Error Remove(const Context& ctx, std::string_view session_id,
                             std::string_view engine_session_id,
                             const std::vector<std::string>& digests) const;

 private:
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace pluvo::repository::agents
