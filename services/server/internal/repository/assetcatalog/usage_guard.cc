// The usage guard: whether documents, generation tasks or project resources still use a
// library asset, so that it may not be trashed or unlinked.
#include <string>
#include <utility>
#include <vector>

#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::assetcatalog {
namespace {

// One check: a WHERE clause over the asset id (and the project id when one is given).
struct UseCheck {
  std::string sql;
  sqldb::Args args;
};

// "position of needle in haystack > 0" in the engine's string function.
std::string Contains(bool postgres, std::string_view haystack) {
  return (postgres ? "strpos(" : "instr(") + std::string(haystack) + ", ?) > 0";
}

std::vector<UseCheck> UseChecks(bool postgres, std::string_view asset_id,
                                std::string_view project_id) {
  const std::string id(asset_id);
  const std::string catalog_address = "/asset-catalog/assets/" + id + "/";
  const std::string media_address = "/media-assets/" + id + "/";
  const bool in_project = !project_id.empty();
  const std::string task_in_project =
      " AND EXISTS (SELECT 1 FROM generation_tasks t WHERE t.id = r.task_id AND t.project_id = ?)";
  std::vector<UseCheck> checks;

  // The list is walked only where it is an array; a snapshot without one may still cite
  // the asset by address.
  const std::string listed =
      postgres ? "CASE WHEN jsonb_typeof(CAST(d.snapshot_json AS jsonb) #> '{document,assetIds}') "
                 "= 'array' THEN (CAST(d.snapshot_json AS jsonb) #> '{document,assetIds}') @> "
                 "jsonb_build_array(CAST(? AS text)) ELSE false END"
               : "EXISTS (SELECT 1 FROM json_each(d.snapshot_json, '$.document.assetIds') j "
                 "WHERE j.value = ?)";
  UseCheck documents{"FROM document_contents d WHERE (" + listed + " OR " +
                         Contains(postgres, "d.snapshot_json") + " OR " +
                         Contains(postgres, "d.snapshot_json") + ")",
                     sqldb::MakeArgs(id, catalog_address, media_address)};
  if (in_project) {
    documents.sql += " AND d.project_id = ?";
    documents.args.push_back(sqldb::ToValue(project_id));
  }
  checks.push_back(std::move(documents));

  for (const char* table : {"generation_task_references", "generation_task_assets"}) {
    UseCheck tasks{std::string("FROM ") + table + " r WHERE r.asset_id = ?", sqldb::MakeArgs(id)};
    if (in_project) {
      tasks.sql += task_in_project;
      tasks.args.push_back(sqldb::ToValue(project_id));
    }
    checks.push_back(std::move(tasks));
  }

  UseCheck versions{"FROM document_section_versions v WHERE (" +
                        Contains(postgres, "v.section_markdown") + " OR " +
                        Contains(postgres, "v.section_markdown") + ")",
                    sqldb::MakeArgs(catalog_address, media_address)};
  if (in_project) {
    versions.sql +=
        " AND EXISTS (SELECT 1 FROM generation_tasks t WHERE t.source_section_version_id = v.id "
        "AND t.project_id = ?)";
    versions.args.push_back(sqldb::ToValue(project_id));
  }
  checks.push_back(std::move(versions));

  // Selections are deleted softly: a deleted selection no longer uses the asset.
  const std::vector<std::string> project_tables = {
      "project_selected_assets p WHERE p.asset_id = ? AND p.deleted_at IS NULL",
      "generation_list_assets p WHERE p.asset_id = ?",
      "project_reference_assets p WHERE p.asset_id = ?"};
  for (const std::string& from : project_tables) {
    UseCheck rows{"FROM " + from, sqldb::MakeArgs(id)};
    if (in_project) {
      rows.sql += " AND p.project_id = ?";
      rows.args.push_back(sqldb::ToValue(project_id));
    }
    checks.push_back(std::move(rows));
  }

  UseCheck links{"FROM library_references p WHERE p.asset_id = ? AND p.removed = 0",
                 sqldb::MakeArgs(id)};
  if (in_project) {
    links.sql += " AND p.scope = ?";
    links.args.push_back(sqldb::ToValue("project:" + std::string(project_id)));
  }
  checks.push_back(std::move(links));
  return checks;
}

}  // namespace

Result<bool> AssetCatalogRepository::LibraryAssetUsed(const Context& ctx, sqldb::Handle& tx,
                                                      std::string_view asset_id,
                                                      std::string_view project_id) const {
  const bool postgres = tx.dialect().engine() == sqldb::Engine::kPostgres;
  for (UseCheck& check : UseChecks(postgres, asset_id, project_id)) {
    // One use is enough: each check stops at its first row.
    const std::string sql = "SELECT COUNT(*) FROM (SELECT 1 " + check.sql + " LIMIT 1) u";
    PLUVO_ASSIGN_OR_RETURN(int64_t used, GetArgs<int64_t>(ctx, tx, sql, std::move(check.args)));
    if (used > 0) return true;
  }
  return false;
}

Error AssetCatalogRepository::RequireLibraryUnused(const Context& ctx, sqldb::Handle& tx,
                                                   std::string_view asset_id,
                                                   std::string_view project_id) const {
  PLUVO_ASSIGN_OR_RETURN(bool used, LibraryAssetUsed(ctx, tx, asset_id, project_id));
  return used ? domain::ErrAssetInUse : Error();
}

}  // namespace pluvo::repository::assetcatalog
