/*
 * Keeps history snapshots as database rows by fitting a repository's Put, Get and Remove to the
 * HistoryStore contract. The key's session, engine session and digest pick the row; the path
 * serves only to word the error for a missing one. Load checks size, account and project itself,
 * while matching the bytes against the digest is left to ReadHistory.
 */
#include "services/server/internal/service/agentapp/engine/weave/history_database.h"

#include "packages/base/format.h"
#include "services/server/internal/repository/agents/history_snapshot_repository.h"

namespace pluvo::service::agentapp::engine::weave {
namespace {

namespace repo = ::pluvo::repository::agents;

class HistoryDatabaseStore final : public HistoryStore {
 public:
  explicit HistoryDatabaseStore(std::shared_ptr<sqldb::DB> db) : snapshots_(std::move(db)) {}

  Result<bool> Publish(const Context& ctx, const std::string&, const HistoryKey& key,
                       const std::string& bytes) override {
    PLUVO_ASSIGN_OR_RETURN(
        repo::HistorySnapshotWrite written,
        snapshots_.Put(ctx, repo::HistorySnapshotRow{.session_id = key.session_id,
                                                     .engine_session_id = key.engine_session_id,
                                                     .digest = key.digest,
                                                     .account_id = key.account_id,
                                                     .project_id = key.project_id,
                                                     .body = bytes}));
    switch (written) {
      case repo::HistorySnapshotWrite::kCreated:
        return true;
      case repo::HistorySnapshotWrite::kSame:
        return false;
      // Leaving the switch reaches the error below, so a conflict is never mistaken for the
      // "already there" answer of false.
      case repo::HistorySnapshotWrite::kChanged:
        break;
    }
    return Error("Weave history snapshot changed");
  }

  Result<std::string> Load(const Context& ctx, const std::string& path,
                           const HistoryKey& key) override {
    Result<std::optional<repo::HistorySnapshotRow>> row =
        snapshots_.Get(ctx, key.session_id, key.engine_session_id, key.digest);
    if (!row.ok()) return Errorf("读取 Weave 历史失败，原始数据已保留: %w", row.error());
    // A query that succeeds without finding a row opens its message like a failed query does, so
    // both read as unreadable history.
    if (!*row) {
      return Errorf("读取 Weave 历史失败，原始数据已保留: %s: no stored snapshot", path);
    }
    if ((*row)->body.size() > kMaxHistoryBytes) return Error("读取 Weave 历史失败或历史过大");
    // The row's own identity columns must agree before its body is even looked at.
    if ((*row)->account_id != key.account_id || (*row)->project_id != key.project_id) {
      // The lookup does not filter on account or project, so a row found by its key can still
      // belong to another pair.
      return Error("Weave 历史与当前账号和会话不匹配");
    }
    // The row is local to this call, so its body, up to 32 MiB, is moved out instead of copied.
    return std::move((*row)->body);
  }

  void Remove(const Context& ctx, const std::string&, const HistoryKey& key) override {
    // A row left behind is harmless: nothing names it, and it goes with its session.
    snapshots_.Remove(ctx, key.session_id, key.engine_session_id, {key.digest}).Ignore();
  }

 private:
  repo::HistorySnapshotRepository snapshots_;
};

}  // namespace

std::shared_ptr<HistoryStore> NewDatabaseHistoryStore(std::shared_ptr<sqldb::DB> db) {
  return std::make_shared<HistoryDatabaseStore>(std::move(db));
}

}  // namespace pluvo::service::agentapp::engine::weave
