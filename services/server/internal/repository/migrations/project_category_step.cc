// Step 19→20: a project places a library asset in a folder of its own. The placement
// table gains that folder, and every project gets independent copies of the category
// folders its placed assets use (with their ancestors), each placement pointing at its
// project's copy. The global categories, the assets' own folders and their payloads stay
// as they were. Copy ids depend only on the project and the source folder, so a rehearsal
// and the real run give the same ids.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/json_text.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/step_sql.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

// Rebuilds the placement table with its new column, then loads the virtual folders and the
// unarchived, filed placements into memory and handles the placements one by one. For each,
// CategoryCopier climbs to the topmost ancestor, inserts copies from there downwards and remembers
// them, so later placements of the same project reuse them. Revisions are raised last, for the
// projects that received copies and for the workspace scopes. A folder that cannot be copied
// faithfully ends the step with an error, and the caller's transaction has to undo the rows
// written so far.
constexpr std::string_view kProjectAssetsSQLV20 =
    "CREATE TABLE library_project_assets (project_id TEXT NOT NULL REFERENCES projects(id) ON "
    "DELETE CASCADE, asset_id TEXT NOT NULL REFERENCES library_assets(id) ON DELETE CASCADE, "
    "created_at DATETIME NOT NULL, folder_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (project_id, "
    "asset_id))";
constexpr std::string_view kProjectFolderAssetsSQLV20 =
    "CREATE INDEX library_project_folder_assets ON library_project_assets(project_id, folder_id, "
    "asset_id)";
// Limits one climb: the 64th folder still passes with 63 being visited, the 65th is refused. An
// ancestor copied earlier ends the climb, so it adds nothing further to the count.
constexpr size_t kMaxCategoryDepth = 64;

// Scope and revision are optional so that NULL can be read and then refused: an absent scope
// equals no asset's scope, and an absent revision counts as 0.
struct CategoryFolder20 {
  std::string id;
  std::optional<std::string> scope;
  std::optional<int64_t> revision;
  std::string payload;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &CategoryFolder20::id),
                           sqldb::Col("scope", &CategoryFolder20::scope),
                           sqldb::Col("revision", &CategoryFolder20::revision),
                           sqldb::Col("payload", &CategoryFolder20::payload));
  }
};

// Folder and scope are those of the library asset, not of the placement, whose own folder_id is
// still empty when this is read.
struct CategoryPlacement20 {
  std::string project_id;
  std::string asset_id;
  std::string folder_id;
  std::string scope;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("project_id", &CategoryPlacement20::project_id),
                           sqldb::Col("asset_id", &CategoryPlacement20::asset_id),
                           sqldb::Col("folder_id", &CategoryPlacement20::folder_id),
                           sqldb::Col("scope", &CategoryPlacement20::scope));
  }
};

// The path starts with "virtual" and leaves out the "library/" that is put in front of it for
// location_key.
struct ClonedCategory20 {
  std::string id;
  std::string path;
};

class CategoryCopier {
 public:
  // Context and transaction are held by reference and must outlive the copier.
  CategoryCopier(const Context& ctx, sqldb::Handle& tx,
                 std::map<std::string, CategoryFolder20> categories)
      : ctx_(ctx), tx_(tx), categories_(std::move(categories)) {}

  // The project's copy of the folder, made with its ancestors when it does not exist yet.
  Result<ClonedCategory20> Copy(const std::string& project, const std::string& folder,
                                const std::string& scope, std::set<std::string>& visiting) {
    auto category = categories_.find(folder);
    // These checks come before the lookup of finished copies because that lookup ignores the
    // scope. Two assets of different scopes may name the same folder, and the second must be
    // refused rather than given the first one's copy.
    if (category == categories_.end() || category->second.scope != scope ||
        category->second.revision.value_or(0) < 1 || visiting.count(folder) ||
        visiting.size() >= kMaxCategoryDepth) {
      return Errorf("cannot preserve project %s classification %s; original database retained",
                    project, folder);
    }
    if (auto made = copies_.find({project, folder}); made != copies_.end()) return made->second;
    // Holds only the folders on the current climb. Meeting one of them again means a cycle, and
    // removing it afterwards leaves the set as the caller passed it.
    visiting.insert(folder);
    Result<ClonedCategory20> copy = MakeCopy(project, category->second, scope, visiting);
    visiting.erase(folder);
    if (copy.ok()) copies_.emplace(std::make_pair(project, folder), *copy);
    return copy;
  }

 private:
  Result<ClonedCategory20> MakeCopy(const std::string& project, const CategoryFolder20& source,
                                    const std::string& scope, std::set<std::string>& visiting) {
    PLUVO_ASSIGN_OR_RETURN(JSONMembers payload, ReadJSONObject(source.payload));
    const std::string parent_id = StringMember(payload, "parentId").value_or("");
    // Stands for the root above top-level categories: the empty id becomes the copy's parentId and
    // "virtual" its parent_path. A payload without parentId is treated the same way.
    ClonedCategory20 parent{"", "virtual"};
    if (!parent_id.empty()) {
      // The parent is inserted before the child because the child's path contains the parent's new
      // id. The scope is passed on unchanged, so each ancestor must share the asset's scope, and
      // an error names the ancestor that failed.
      PLUVO_ASSIGN_OR_RETURN(parent, Copy(project, parent_id, scope, visiting));
    }

    std::string seed = project;
    // The zero byte keeps pairs apart that would otherwise join to the same text, such as "p1"
    // with "0a" and "p10" with "a". Half of the 32-byte digest gives 32 hex digits.
    seed.push_back('\0');
    seed += source.id;
    ClonedCategory20 copy;
    copy.id = "folder-v20-" + crypto::HexEncode(crypto::Sha256(seed).substr(0, 16));
    copy.path = parent.path + "/" + copy.id;

    // Only id, scope, parentId and location are replaced; other members, such as the name, carry
    // over from the source.
    payload["id"] = JSONString(copy.id);
    payload["scope"] =
        WriteJSONObject({{"kind", JSONString("project")}, {"id", JSONString(project)}});
    payload["parentId"] = JSONString(parent.id);
    payload["location"] =
        WriteJSONObject({{"root", JSONString("library")}, {"path", JSONString(copy.path)}});
    Error err = tx_.Exec(ctx_,
                         "INSERT INTO library_folders (id, scope, location_key, revision, "
                         "parent_path, payload) VALUES (?, ?, ?, ?, ?, ?)",
                         copy.id, "project:" + project, "library/" + copy.path, source.revision,
                         parent.path, WriteJSONObject(payload))
                    .error();
    if (err) return Errorf("preserving project category: %w", err);
    return copy;
  }

  const Context& ctx_;
  sqldb::Handle& tx_;
  std::map<std::string, CategoryFolder20> categories_;
  std::map<std::pair<std::string, std::string>, ClonedCategory20> copies_;
};

Error MigrateProjectCategories20(const Context& ctx, sqldb::Handle& tx) {
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<CategoryFolder20> folders,
      tx.Select<CategoryFolder20>(ctx,
                                  "SELECT id, scope, revision, payload FROM library_folders WHERE "
                                  "json_extract(payload, '$.virtual') = 1"));
  std::map<std::string, CategoryFolder20> categories;
  // The map entry builds its key before its value, so f.id is copied before f is moved from.
  for (CategoryFolder20& f : folders) categories.emplace(f.id, std::move(f));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<CategoryPlacement20> placements,
      tx.Select<CategoryPlacement20>(
          ctx,
          "SELECT p.project_id AS project_id, p.asset_id AS asset_id, a.folder_id AS folder_id, "
          "a.scope AS scope FROM library_project_assets p JOIN library_assets a ON a.id = "
          "p.asset_id WHERE a.archived = 0 AND a.folder_id <> '' ORDER BY p.project_id, "
          "p.asset_id"));

  CategoryCopier copier(ctx, tx, std::move(categories));
  // A set, so a project's revision rises once however many of its placements changed.
  std::set<std::string> projects;
  for (const CategoryPlacement20& placement : placements) {
    std::set<std::string> visiting;
    PLUVO_ASSIGN_OR_RETURN(
        ClonedCategory20 copy,
        copier.Copy(placement.project_id, placement.folder_id, placement.scope, visiting));
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE library_project_assets SET folder_id = ? WHERE project_id = ? AND "
                      "asset_id = ?",
                      copy.id, placement.project_id, placement.asset_id)
                  .error());
    projects.insert(placement.project_id);
  }
  for (const std::string& project : projects) {
    if (strings::TrimSpace(project).empty())
      return Error("project category has no project identity");
    // A project without a revision row starts at 1; an existing 4 becomes 5.
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO library_revisions (scope, revision) VALUES (?, 1) ON "
                      "CONFLICT(scope) DO UPDATE SET revision = revision + 1",
                      "project:" + project)
                  .error());
  }
  // Runs even when no placement needed a copy, and for all workspace scopes, not just those whose
  // folders were copied.
  return tx
      .Exec(ctx,
            "UPDATE library_revisions SET revision = revision + 1 WHERE scope LIKE "
            "'workspace:%'")
      .error();
}

}  // namespace

// Returns the same text that the step executes, so the expected schema and the created table
// cannot drift apart.
SchemaObject LibraryProjectAssetsV20() {
  return {"library_project_assets", std::string(kProjectAssetsSQLV20)};
}

SchemaObject LibraryProjectFolderAssetsV20() {
  return {"library_project_folder_assets", std::string(kProjectFolderAssetsSQLV20)};
}

Error ApplyV19ToV20(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  // Only the three old columns are carried over, so folder_id starts as '' in each row. The index
  // names that column and has to wait for the rebuild.
  Error err = RebuildKeepingRowids(ctx, tx,
                                   {.table = "library_project_assets",
                                    .backup = "library_projects_v20_backup",
                                    .rowid_column = "source_rowid",
                                    .columns = {"project_id", "asset_id", "created_at"},
                                    .create_sql = std::string(kProjectAssetsSQLV20)});
  if (!err) err = tx.Exec(ctx, kProjectFolderAssetsSQLV20).error();
  if (err) return Errorf("adding independent project placement: %w", err);
  // Needs the rebuilt table, since it writes folder_id. Its error is returned without the prefix
  // used above, and the tests rely on how that message begins.
  return MigrateProjectCategories20(ctx, tx);
}

}  // namespace pluvo::repository::migrations
