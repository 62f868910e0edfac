/*
 * Reads library assets by id and attaches each one's project, using two rounds of chunked IN
 * queries that are joined in memory. The first round yields the assets, whose distinct project ids
 * feed the second. Ids without a row are simply missing from the returned map, and a failed query
 * ends the load with its error.
 */
#include "services/server/internal/repository/generationstore/library_assets.h"

#include <set>
#include <utility>

#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::generationstore::internal {
Result<std::map<std::string, AssetModel>> LoadLibraryAssets(const Context& ctx, sqldb::Handle& db,
                                                            const std::vector<std::string>& ids) {
  std::map<std::string, AssetModel> assets;
  // Without duplicates no id is asked for in two chunks.
  std::set<std::string> unique(ids.begin(), ids.end());
  if (unique.empty()) return assets;
  const std::string asset_sql =
      "SELECT " + ColumnList<AssetModel>() + " FROM library_assets WHERE id IN ?";
  PLUVO_TRY(ForChunks({unique.begin(), unique.end()}, [&](std::vector<std::string> chunk) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<AssetModel> rows,
                           SelectArgs<AssetModel>(ctx, db, asset_sql, sqldb::MakeArgs(chunk)));
    // The map entry builds its key before its value, so row.id is copied before the row is moved
    // from.
    for (AssetModel& row : rows) assets.emplace(row.id, std::move(row));
    return Error();
  }));

  std::set<std::string> project_ids;
  for (const auto& [id, asset] : assets) {
    if (asset.project_id) project_ids.insert(*asset.project_id);
  }
  if (project_ids.empty()) return assets;
  std::map<std::string, projects::WorkspaceProjectModel> projects;
  const std::string project_sql =
      "SELECT " + ColumnList<projects::WorkspaceProjectModel>() + " FROM projects WHERE id IN ?";
  PLUVO_TRY(
      ForChunks({project_ids.begin(), project_ids.end()}, [&](std::vector<std::string> chunk) {
        PLUVO_ASSIGN_OR_RETURN(std::vector<projects::WorkspaceProjectModel> rows,
                               SelectArgs<projects::WorkspaceProjectModel>(ctx, db, project_sql,
                                                                           sqldb::MakeArgs(chunk)));
        for (auto& row : rows) projects.emplace(row.id, std::move(row));
        return Error();
      }));
  for (auto& [id, asset] : assets) {
    if (!asset.project_id) continue;
    auto found = projects.find(*asset.project_id);
    // Copied, not moved, because several assets may share one project.
    if (found != projects.end()) asset.project = found->second;
  }
  return assets;
}

}  // namespace pluvo::repository::generationstore::internal
