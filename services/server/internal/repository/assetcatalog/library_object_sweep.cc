// Which local object directories of the library no row accounts for, for the start-up
// sweep of uploads that a killed process stored but never published.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::assetcatalog {
namespace {

// Ids per statement: well below every engine's bound on parameters.
constexpr size_t kSweepIDRun = 200;

}  // namespace

Result<std::vector<std::string>> AssetCatalogRepository::UnreferencedLibraryObjectIDs(
    const Context& ctx, const std::vector<std::string>& candidates) const {
  sqldb::Handle& db = *db_;
  // Every account's rows count: the sweep runs on the whole workspace.
  std::set<std::string> rowed;
  for (size_t start = 0; start < candidates.size(); start += kSweepIDRun) {
    const size_t n = std::min(kSweepIDRun, candidates.size() - start);
    sqldb::Args args;
    for (size_t i = start; i < start + n; ++i) args.push_back(sqldb::ToValue(candidates[i]));
    PLUVO_TRY(db.QueryArgs(ctx,
                           "SELECT id FROM library_assets WHERE id IN (" + Placeholders(n) + ")",
                           std::move(args), [&](const sqldb::Row& row) -> Error {
                             std::string id;
                             PLUVO_TRY(row.Scan(&id));
                             rowed.insert(std::move(id));
                             return Error();
                           }));
  }
  std::vector<std::string> out;
  for (const std::string& id : candidates) {
    if (rowed.count(id) > 0 || id.size() < 2) continue;
    // Rare: only directories without their own row get here.
    const std::string pattern = EscapeLike("library/" + id.substr(0, 2) + "/" + id + "/") + "%";
    PLUVO_ASSIGN_OR_RETURN(
        int64_t referencing,
        db.Get<int64_t>(ctx,
                        "SELECT COUNT(*) FROM library_assets WHERE rel_path LIKE ? ESCAPE '\\' "
                        "OR poster_rel_path LIKE ? ESCAPE '\\'",
                        pattern, pattern));
    if (referencing == 0) out.push_back(id);
  }
  return out;
}

}  // namespace pluvo::repository::assetcatalog
