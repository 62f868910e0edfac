// Creation-candidate lists: listing with the library assets, batch adds that report what
// was new, and removal.
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/repository/generationstore/library_assets.h"
#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {
namespace {

// Every part trimmed, nothing else changed: the creation-list service validated them.
GenerationListAssetScope Cleaned(GenerationListAssetScope scope) {
  // List, AddBatch and Delete all pass their scope through here, so a padded " p1 " and a plain
  // "p1" address the same rows; a new method on this table has to do the same.
  scope.project_id = internal::Trimmed(scope.project_id);
  scope.scope_id = internal::Trimmed(scope.scope_id);
  scope.kind = internal::Trimmed(scope.kind);
  return scope;
}

}  // namespace

// Works in two steps: the list rows are read first, then the library assets of all their ids are
// loaded together and attached in memory by id.
Result<std::vector<GenerationListAssetModel>> GenerationListAssetRepository::List(
    const Context& ctx, GenerationListAssetScope scope) const {
  scope = Cleaned(std::move(scope));
  // Rows added by one AddBatch call share a created_at, so asset_id settles the order among them
  // and repeated listings come back the same way.
  Result<std::vector<GenerationListAssetModel>> rows = db_->Select<GenerationListAssetModel>(
      ctx,
      "SELECT " + ColumnList<GenerationListAssetModel>() +
          " FROM generation_list_assets WHERE project_id = ? AND scope_id = ? AND kind = ? "
          "ORDER BY created_at DESC, asset_id ASC",
      scope.project_id, scope.scope_id, scope.kind);
  if (!rows.ok()) return Errorf("listing generation list assets: %w", rows.error());
  std::vector<std::string> ids;
  for (const GenerationListAssetModel& row : *rows) ids.push_back(row.asset_id);
  auto assets = internal::LoadLibraryAssets(ctx, *db_, ids);
  if (!assets.ok()) return Errorf("listing generation list assets: %w", assets.error());
  for (GenerationListAssetModel& row : *rows) {
    // A row whose asset is not among those loaded stays in the result with its asset field left as
    // the select set it.
    auto found = assets->find(row.asset_id);
    if (found != assets->end()) row.asset = found->second;
  }
  return rows;
}

// Inserts the ids one by one inside a single transaction and returns, trimmed and in the given
// order, only those that were not yet in the list.
Result<std::vector<std::string>> GenerationListAssetRepository::AddBatch(
    const Context& ctx, GenerationListAssetScope scope, std::string_view document_id,
    std::string_view section_id, const std::vector<std::string>& asset_ids) const {
  scope = Cleaned(std::move(scope));
  const std::string document = internal::Trimmed(document_id);
  const std::string section = internal::Trimmed(section_id);
  std::vector<std::string> added;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Each run of the body starts from an empty result, so ids gathered by an earlier run could
    // not be reported as well.
    added.clear();
    // Taken once for the whole batch, which is why List falls back on asset_id to order these
    // rows.
    const Time now = tx.Now();
    for (const std::string& raw : asset_ids) {
      const std::string id = internal::Trimmed(raw);
      Result<sqldb::ExecResult> res =
          tx.Exec(ctx,
                  "INSERT INTO generation_list_assets (project_id, scope_id, kind, asset_id, "
                  "document_id, section_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
                  "(project_id, scope_id, kind, asset_id) DO NOTHING",
                  scope.project_id, scope.scope_id, scope.kind, id, document, section, now);
      if (!res.ok()) return Errorf("adding generation list asset %q: %w", id, res.error());
      // DO NOTHING leaves the affected count at 0 for an id already listed, including one repeated
      // in the input: with "b" already listed, {"a", "b", "a"} returns {"a"}.
      if (res->rows_affected > 0) added.push_back(id);
    }
    return Error();
  });
  if (err) return Errorf("adding generation list assets: %w", err);
  return added;
}

Result<bool> GenerationListAssetRepository::Delete(const Context& ctx,
                                                   GenerationListAssetScope scope,
                                                   std::string_view asset_id) const {
  scope = Cleaned(std::move(scope));
  Result<sqldb::ExecResult> res = db_->Exec(
      ctx,
      "DELETE FROM generation_list_assets WHERE project_id = ? AND scope_id = ? AND kind = ? "
      "AND asset_id = ?",
      scope.project_id, scope.scope_id, scope.kind, internal::Trimmed(asset_id));
  if (!res.ok()) return Errorf("deleting generation list asset: %w", res.error());
  // False means that no such row existed, which is not an error.
  return res->rows_affected > 0;
}

}  // namespace pluvo::repository::generationstore
