// The projection of an older file catalog: one transaction of record, folder and link
// rows and the scope's revision, and the reads of the projected records and links.
#include "services/server/internal/repository/assetcatalog/catalog_projection.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/projection_sql.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

// The stored revision and payload of a folder or link row, compared before a rewrite.
struct ProjectedRowHead {
  std::string scope;
  int64_t revision = 0;
  std::string payload;
};

// Looks the row up by id alone, so that a row held by another scope is found and
// CheckProjectedHead can refuse it; filtered by scope, it would look absent and the upsert would
// take it over. No value means that the id is not stored. The table name is pasted into the SQL,
// so callers pass fixed names.
Result<std::optional<ProjectedRowHead>> ProjectedHead(const Context& ctx, sqldb::Handle& tx,
                                                      std::string_view table, std::string_view id) {
  const std::string sql = "SELECT scope, revision, payload FROM " + std::string(table) +
                          " WHERE id = ?" + std::string(internal::ForUpdate(tx));
  std::optional<ProjectedRowHead> head;
  PLUVO_TRY(tx.ForEach(
      ctx, sql,
      [&](const sqldb::Row& row) -> Error {
        ProjectedRowHead h;
        // NULL columns turn into an empty text or 0. A row without a scope therefore differs from
        // a key such as project:p1 and counts as a conflict.
        std::optional<std::string> scope, payload;
        std::optional<int64_t> revision;
        PLUVO_TRY(row.Scan(&scope, &revision, &payload));
        h.scope = scope.value_or("");
        h.revision = revision.value_or(0);
        h.payload = payload.value_or("");
        head = std::move(h);
        // One row is enough, as the id is the conflict key of both tables and so unique.
        return sqldb::Handle::StopRows();
      },
      id));
  return head;
}

// A stored row of another scope, newer, or at the same revision with other bytes.
Error CheckProjectedHead(const std::optional<ProjectedRowHead>& head, const std::string& scope_key,
                         int64_t revision, const std::string& payload) {
  if (!head) return Error();
  // With revision 3 stored, an incoming 2 is a conflict, 4 passes with any payload, and 3 passes
  // only with the same bytes, which is what lets a change list be replayed. The comparison is on
  // the marshalled text, so a change in how json::Marshal writes a value turns replays into
  // conflicts.
  if (head->scope != scope_key || head->revision > revision ||
      (head->revision == revision && head->payload != payload)) {
    return domain::ErrCatalogConflict;
  }
  return Error();
}

// "." for a folder directly under its root.
std::string ProjectedParentPath(const std::string& path) {
  // The path images/cats gives images, and images gives a single dot; CatalogFolders has to be
  // asked for that dot to list the top level.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

Error CatalogProjection::Project(const Context& ctx, const domain::CatalogScope& scope,
                                 int64_t revision,
                                 const std::vector<domain::CatalogChange>& changes) const {
  PLUVO_TRY(scope.Validate());
  // Checked before the transaction opens, like the scope, so refused arguments touch no row.
  if (revision <= 0) return Errorf("%w: revision", domain::ErrInvalidCatalogData);
  sqldb::Handle& db = *repo_.db();
  // Both ways below run the same closure, so ProjectOnce works inside a transaction and an error
  // from one change undoes those before it. It may run several times, which is fine because it
  // only reads scope and changes.
  auto attempt = [&] {
    return db.Transaction(
        ctx, [&](sqldb::Handle& tx) { return ProjectOnce(ctx, tx, scope, revision, changes); });
  };
  // Inside the caller's transaction there is one attempt only: after a deadlock or serialization
  // failure the caller's earlier statements are lost as well, and repeating this part alone would
  // not bring them back. The context is checked here because this path goes around
  // RetryTransaction.
  if (db.InTransaction()) {
    if (ctx.Done()) return ctx.Err();
    return attempt();
  }
  return repository::internal::RetryTransaction(ctx, attempt);
}

Error CatalogProjection::ProjectOnce(const Context& ctx, sqldb::Handle& tx,
                                     const domain::CatalogScope& scope, int64_t revision,
                                     const std::vector<domain::CatalogChange>& changes) const {
  // Records first, so that the links after them find the assets they bind.
  for (const domain::CatalogChange& change : changes) {
    if (!change.record) continue;
    // A change of a different scope stops the whole call; records already written in this loop go
    // away with the transaction.
    if (change.record->scope != scope) return domain::ErrCatalogConflict;
    PLUVO_TRY(repo_.ProjectCatalogRecord(ctx, tx, *change.record));
  }
  // Changes apply in list order, folder before link within one change. If an id occurs twice in
  // the list, the later entry is checked against the row the earlier one has just written.
  for (const domain::CatalogChange& change : changes) {
    if (change.folder) {
      if (change.folder->scope != scope) return domain::ErrCatalogConflict;
      PLUVO_TRY(ProjectFolder(ctx, tx, *change.folder));
    }
    if (change.link) {
      if (change.link->scope != scope) return domain::ErrCatalogConflict;
      PLUVO_TRY(ProjectLink(ctx, tx, *change.link));
    }
  }
  // PostgreSQL has MAX only as an aggregate, hence GREATEST, and there the column needs its table
  // name because excluded.revision is visible too. In SQLite the two-argument MAX returns NULL if
  // either side is NULL, hence the COALESCE. With 6 stored, an incoming 4 leaves 6.
  const std::string greater = tx.dialect().engine() == sqldb::Engine::kPostgres
                                  ? "GREATEST(library_revisions.revision, ?)"
                                  : "MAX(COALESCE(revision, 0), ?)";
  // Reached for an empty change list too, so such a call just raises the scope's revision. The
  // value is bound twice, once for the insert and once for the update.
  return tx
      .Exec(ctx,
            "INSERT INTO library_revisions (scope, revision) VALUES (?, ?) ON CONFLICT (scope) DO "
            "UPDATE SET revision = " +
                greater,
            scope.Key(), revision, revision)
      .error();
}

Error CatalogProjection::ProjectFolder(const Context& ctx, sqldb::Handle& tx,
                                       const domain::CatalogFolder& folder) const {
  PLUVO_TRY(folder.Validate());
  const std::string scope_key = folder.scope.Key();
  // A removed folder loses its row, unlike a removed link, which ProjectLink keeps with a flag.
  // Repeating the removal finds no row and still succeeds.
  if (folder.removed) {
    return tx
        .Exec(ctx, "DELETE FROM library_folders WHERE id = ? AND scope = ? AND revision <= ?",
              folder.id, scope_key, folder.revision)
        .error();
  }
  // Marshalled once for both the comparison and the write, so a later replay is compared with
  // exactly these bytes.
  const std::string payload = json::Marshal(folder);
  PLUVO_ASSIGN_OR_RETURN(std::optional<ProjectedRowHead> head,
                         ProjectedHead(ctx, tx, "library_folders", folder.id));
  PLUVO_TRY(CheckProjectedHead(head, scope_key, folder.revision, payload));
  return tx
      .Exec(ctx,
            "INSERT INTO library_folders (id, scope, location_key, revision, parent_path, payload) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET scope = excluded.scope, "
            "location_key = excluded.location_key, revision = excluded.revision, parent_path = "
            "excluded.parent_path, payload = excluded.payload",
            folder.id, scope_key, folder.location.Key(), folder.revision,
            ProjectedParentPath(folder.location.path), payload)
      .error();
}

Error CatalogProjection::ProjectLink(const Context& ctx, sqldb::Handle& tx,
                                     const domain::CatalogLink& link) const {
  PLUVO_TRY(link.Validate());
  const std::string scope_key = link.scope.Key();
  const std::string payload = json::Marshal(link);
  PLUVO_ASSIGN_OR_RETURN(std::optional<ProjectedRowHead> head,
                         ProjectedHead(ctx, tx, "library_references", link.id));
  PLUVO_TRY(CheckProjectedHead(head, scope_key, link.revision, payload));
  // Runs after the head check, so that an outdated link is refused before it can change its
  // owner's table. A false result is no error: the link is stored with resolved 0 and shows up in
  // UnresolvedLinks.
  PLUVO_ASSIGN_OR_RETURN(bool resolved, RestoreBinding(ctx, tx, link));
  // Flags as 0 and 1: both engines store them in integer columns.
  return tx
      .Exec(ctx,
            "INSERT INTO library_references (removed, resource_type, id, scope, kind, owner_id, "
            "revision, asset_id, resolved, payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
            "CONFLICT (id) DO UPDATE SET removed = excluded.removed, resource_type = "
            "excluded.resource_type, scope = excluded.scope, kind = excluded.kind, owner_id = "
            "excluded.owner_id, revision = excluded.revision, asset_id = excluded.asset_id, "
            "resolved = excluded.resolved, payload = excluded.payload",
            int64_t{link.removed ? 1 : 0}, link.resource_type, link.id, scope_key, link.kind,
            link.owner_id, link.revision, link.asset_id, int64_t{resolved ? 1 : 0}, payload)
      .error();
}

Result<domain::CatalogRecord> CatalogProjection::Record(const Context& ctx,
                                                        const domain::CatalogScope& scope,
                                                        std::string_view id) const {
  Result<std::string> payload = repo_.db()->Get<std::string>(
      ctx, "SELECT payload FROM library_assets WHERE scope = ? AND id = ?", scope.Key(), id);
  if (!payload.ok()) {
    // Only a missing row becomes the domain's not-found error; other database errors go back
    // unchanged.
    if (IsRecordNotFound(payload.error())) return domain::ErrCatalogRecordNotFound;
    return payload.error();
  }
  domain::CatalogRecord record;
  // A stored payload that does not parse is reported as invalid data along with the record's id,
  // so it can't be taken for a missing record.
  if (Error err = json::Unmarshal(*payload, &record)) {
    return Errorf("%w: stored record %s: %w", domain::ErrInvalidCatalogData, std::string(id), err);
  }
  return record;
}

Result<std::vector<domain::CatalogLink>> CatalogProjection::UnresolvedLinks(
    const Context& ctx, const domain::CatalogScope& scope) const {
  // A NULL flag counts as unresolved as well.
  return internal::ProjectedPayloads<domain::CatalogLink>(
      ctx, *repo_.db(),
      "SELECT payload FROM library_references WHERE scope = ? AND COALESCE(resolved, 0) = 0 "
      "ORDER BY id",
      sqldb::MakeArgs(scope.Key()));
}

Result<std::vector<domain::CatalogLink>> CatalogProjection::OwnerLinks(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view kind,
    std::string_view owner_id) const {
  std::string sql = "SELECT payload FROM library_references WHERE scope = ? AND kind = ?";
  sqldb::Args args = sqldb::MakeArgs(scope.Key(), kind);
  if (!owner_id.empty()) {
    // The condition and its value are added together, which keeps the number of question marks and
    // arguments equal in both cases.
    sql += " AND owner_id = ?";
    args.push_back(sqldb::ToValue(owner_id));
  }
  sql += " ORDER BY id";
  return internal::ProjectedPayloads<domain::CatalogLink>(ctx, *repo_.db(), sql, std::move(args));
}

}  // namespace pluvo::repository::assetcatalog
