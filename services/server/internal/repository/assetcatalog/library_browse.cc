// The library browse: one page of a scope's assets with the revision it was read at, the
// browse filters, the media facts of a page, and the directory reads of older catalogs.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 200;

bool IsPostgres(const sqldb::Handle& db) {
  return db.dialect().engine() == sqldb::Engine::kPostgres;
}

// The engine's case-insensitive match with the backslash as escape character.
std::string Like(const sqldb::Handle& db, std::string_view expr) {
  // Each use puts one placeholder into the SQL, so the caller must add one argument at the
  // matching position. The ESCAPE clause has to name the same character that EscapeLike writes.
  return std::string(expr) + (IsPostgres(db) ? " ILIKE ? ESCAPE '\\'" : " LIKE ? ESCAPE '\\'");
}

// Column and path are pasted into the SQL as text and not bound, so they must be constants of the
// code and never come from a request.
std::string JsonText(const sqldb::Handle& db, std::string_view column, std::string_view path) {
  const std::string fn = IsPostgres(db) ? "pluvo_json_text(" : "json_extract(";
  return fn + std::string(column) + ", '" + std::string(path) + "')";
}

// Both functions take the haystack first, count from 1 and return 0 when the needle is absent; the
// direct-member test in AppendBrowseFilters relies on that 0.
std::string Position(const sqldb::Handle& db, std::string_view haystack, std::string_view needle) {
  return (IsPostgres(db) ? "strpos(" : "instr(") + std::string(haystack) + ", " +
         std::string(needle) + ")";
}

// Zero or a negative limit means the default, and larger limits are cut: 50 stays 50, 0 becomes
// 100 and 500 becomes 200.
int PageSize(int limit) {
  if (limit <= 0) return kDefaultPageSize;
  return std::min(limit, kMaxPageSize);
}

}  // namespace

// Makes text match literally inside a LIKE pattern: "50%_off" becomes "50\%\_off". The backslash
// is escaped too, since a search ending in one would otherwise turn the closing "%" of the pattern
// into a plain character.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Extends *sql and *args in step. Placeholders are matched by position, so a new condition must
// push its values in the order of its question marks. Each condition starts with " AND " and uses
// the alias a, so *sql must already hold a WHERE clause over library_assets a.
void AssetCatalogRepository::AppendBrowseFilters(sqldb::Handle& tx,
                                                 const domain::CatalogQuery& query,
                                                 const domain::CatalogScope& folder_scope,
                                                 std::string* sql, sqldb::Args* args) const {
  const std::string& project = query.library_project_id;
  auto arg = [&](auto value) { args->push_back(sqldb::ToValue(value)); };
  if (!project.empty()) {
    *sql +=
        " AND EXISTS (SELECT 1 FROM library_project_assets pl WHERE pl.project_id = ? AND "
        "pl.asset_id = a.id)";
    arg(project);
  }
  if (query.directory) {
    const domain::CatalogLocation& dir = *query.directory;
    const bool at_root = dir.path.empty() || dir.path == ".";
    // The trailing slash keeps siblings apart: with root "legacy-work" and path "a" the prefix is
    // "legacy-work/a/", which "legacy-work/ab/x.png" does not start with. At the root, given as ""
    // or ".", it is "legacy-work/".
    const std::string prefix = at_root ? dir.root + "/" : dir.root + "/" + dir.path + "/";
    // Comparing a leading substring, in place of a LIKE pattern, keeps "%" and "_" in directory
    // names ordinary characters.
    const std::string under_prefix =
        "substr(a.location_key, 1, " + std::to_string(prefix.size()) + ") = ?";
    // Looks for a further slash after the prefix. Behind the 14 characters of "legacy-work/a/",
    // "b.png" has none and is a direct member, while "sub/b.png" gives position 4 and is not.
    const std::string direct_member =
        Position(tx, "substr(a.location_key, " + std::to_string(prefix.size() + 1) + ")", "'/'") +
        " = 0";
    // The library's own uploads belong to the root whatever their location: content in a
    // cloud store has none, and would otherwise never be listed there.
    const std::string uploaded = "EXISTS (SELECT 1 FROM library_imports i WHERE i.asset_id = a.id)";
    // Below the root only the location counts, so uploads are not added here. The prefix is bound
    // once because under_prefix holds the single placeholder; direct_member has its offset written
    // into the SQL.
    if (!at_root) {
      *sql += " AND " + under_prefix;
      if (!query.include_descendants) *sql += " AND " + direct_member;
      arg(prefix);
    } else if (query.include_descendants) {
      *sql += " AND (" + under_prefix + " OR " + uploaded + ")";
      arg(prefix);
    } else if (project.empty()) {
      *sql += " AND ((" + under_prefix + " AND " + direct_member + ") OR (a.folder_id = '' AND " +
              uploaded + "))";
      // Without a library project, an upload counts as directly in the root only while its own
      // folder_id is empty; once filed in a folder it is listed there.
      arg(prefix);
    } else {
      *sql += " AND (" + under_prefix + " OR " + uploaded +
              ") AND EXISTS (SELECT 1 FROM library_project_assets pr WHERE pr.project_id = ? AND "
              "pr.asset_id = a.id AND pr.folder_id = '')";
      // Within a library project, being directly in the root is decided by the project's link
      // having an empty folder_id, not by the depth of the location. The prefix is bound before
      // the project id because its placeholder comes first.
      arg(prefix);
      arg(project);
    }
  }
  // This tests whether a folder was given, not whether its id is non-empty. Without descendants, a
  // given but empty id therefore selects the assets filed in no folder.
  if (query.folder_id) {
    std::string folder_set;
    if (!query.include_descendants) {
      folder_set = "?";
      arg(*query.folder_id);
    } else {
      // Here g is the requested folder and f runs over it and the folders below it. For g at
      // "work/a" the first 7 characters are compared with "work/a/", so "work/a/b" belongs to the
      // set and "work/ab" does not. An id unknown in the folder scope makes the set empty, and no
      // asset matches.
      folder_set =
          "SELECT f.id FROM library_folders f, library_folders g WHERE g.scope = ? AND g.id = ? "
          "AND f.scope = ? AND (f.id = g.id OR substr(f.location_key, 1, length(g.location_key) "
          "+ 1) = g.location_key || '/')";
      arg(folder_scope.Key());
      arg(*query.folder_id);
      arg(folder_scope.Key());
    }
    if (project.empty()) {
      // The arguments of the folder set come after nothing else of this condition.
      *sql += " AND a.folder_id IN (" + folder_set + ")";
    } else {
      // The project id goes before the folder set's arguments.
      const size_t set_args = query.include_descendants ? 3 : 1;
      // The folder set's values were pushed above, but the project's placeholder precedes them in
      // the SQL. With descendants, a tail of scope, folder, scope becomes project, scope, folder,
      // scope. The count must be changed together with the number of placeholders in folder_set.
      args->insert(args->end() - static_cast<std::ptrdiff_t>(set_args), sqldb::ToValue(project));
      *sql +=
          " AND EXISTS (SELECT 1 FROM library_project_assets pf WHERE pf.project_id = ? AND "
          "pf.asset_id = a.id AND pf.folder_id IN (" +
          folder_set + "))";
    }
  }
  if (!query.search.empty()) {
    const std::string pattern = "%" + EscapeLike(query.search) + "%";
    // Finds the current title of the active section a reference points to. For a reference scope
    // "project:p1" the first eight characters match, and the text from the ninth on, "p1", is the
    // project id. For other scopes the subquery gives NULL.
    const std::string section_title =
        "(SELECT s.title FROM document_sections s WHERE substr(r.scope, 1, 8) = 'project:' AND "
        "s.project_id = substr(r.scope, 9) AND s.section_id = " +
        JsonText(tx, "r.payload", "$.sectionId") +
        " AND s.document_id = " + JsonText(tx, "r.payload", "$.documentId") +
        " AND s.status = 'active' LIMIT 1)";
    // Takes the first title that is not empty: the section's, then resourceTitle, then label.
    // NULLIF turns an empty string into NULL, without which COALESCE would stop at it. With all
    // three missing the result is NULL and the match fails.
    const std::string title = "COALESCE(NULLIF(" + section_title + ", ''), NULLIF(" +
                              JsonText(tx, "r.payload", "$.resourceTitle") + ", ''), NULLIF(" +
                              JsonText(tx, "r.payload", "$.label") + ", ''))";
    *sql += " AND (" + Like(tx, "a.filename") +
            " OR EXISTS (SELECT 1 FROM library_references r WHERE r.scope = a.scope AND "
            "r.asset_id = a.id AND r.removed = 0 AND r.resolved = 1 AND " +
            Like(tx, title) + "))";
    // Bound twice, once for the filename and once for the reference title.
    arg(pattern);
    arg(pattern);
  }
}

namespace {

// The folder each of the rows is filed in below the library project.
Result<std::map<std::string, std::string>> LinkFolders(const Context& ctx, sqldb::Handle& tx,
                                                       const std::string& project_id,
                                                       const std::vector<AssetModel>& rows) {
  // The caller must pass at least one row, as Query does, because the ids form the IN list. The
  // project id is the first argument, matching the first placeholder. Rows without a link simply
  // have no entry in the result.
  std::map<std::string, std::string> link_folders;
  sqldb::Args link_args = sqldb::MakeArgs(project_id);
  for (const AssetModel& row : rows) link_args.push_back(sqldb::ToValue(row.id));
  PLUVO_TRY(tx.QueryArgs(
      ctx,
      "SELECT asset_id, folder_id FROM library_project_assets WHERE project_id = ? AND "
      "asset_id IN (" +
          Placeholders(rows.size()) + ")",
      std::move(link_args), [&](const sqldb::Row& row) -> Error {
        std::string asset_id, folder_id;
        PLUVO_TRY(row.Scan(&asset_id, &folder_id));
        link_folders[asset_id] = std::move(folder_id);
        return Error();
      }));
  return link_folders;
}

}  // namespace

// One run of the page query: the ids and sort keys of one owner's rows of one status, in
// page order and cut at the page size.
std::string AssetCatalogRepository::PageRun(sqldb::Handle& tx, const domain::CatalogQuery& query,
                                            const domain::CatalogScope& folder_scope,
                                            const std::string& owner, std::string_view status,
                                            const std::string& after_sort, int limit,
                                            sqldb::Args* args) const {
  // Owner, scope and status are fixed by equality, so the rows left are already in sort order
  // within the index that Query describes. The three values are pushed before any filter adds its
  // own.
  std::string run =
      "SELECT a.id, a.created_at_sort FROM library_assets a WHERE a.owner_account_id = ? "
      "AND a.scope = ? AND a.status = ? AND a.archived = 0";
  args->push_back(sqldb::ToValue(owner));
  args->push_back(sqldb::ToValue(query.scope.Key()));
  args->push_back(sqldb::ToValue(std::string(status)));
  AppendBrowseFilters(tx, query, folder_scope, &run, args);
  // A selection with no kinds leaves the kind open; it still limits the status, which Query
  // decides.
  if (query.selection && !query.selection->kinds.empty()) {
    run += " AND a.kind IN (" + Placeholders(query.selection->kinds.size()) + ")";
    for (const std::string& kind : query.selection->kinds) {
      args->push_back(sqldb::ToValue(kind));
    }
  }
  if (!query.content_hash.empty()) {
    run += " AND a.content_hash = ?";
    args->push_back(sqldb::ToValue(query.content_hash));
  }
  if (!query.after_id.empty()) {
    // The bound on the sort key alone keeps the run a range of the index.
    run += " AND a.created_at_sort <= ? AND (a.created_at_sort < ? OR a.id > ?)";
    // Continues strictly after the cursor in the order "sort key descending, id ascending". After
    // the asset "b" with sort key 5, the row (5, "c") passes, (5, "a") does not, and (4, "a")
    // does. The sort key is bound twice, for both comparisons.
    args->push_back(sqldb::ToValue(after_sort));
    args->push_back(sqldb::ToValue(after_sort));
    args->push_back(sqldb::ToValue(query.after_id));
  }
  // One row more than the page is needed to tell whether another page follows. Cutting every run
  // at the same number loses nothing, since no run can contribute more rows than that to the
  // merged result.
  run += " ORDER BY a.created_at_sort DESC, a.id ASC LIMIT " + std::to_string(limit + 1);
  return run;
}

Result<domain::CatalogPage> AssetCatalogRepository::Query(const Context& ctx,
                                                          const domain::CatalogQuery& query) const {
  PLUVO_TRY(query.scope.Validate());
  const int limit = PageSize(query.limit);
  // Folder ids belong to the library project when one is given, although the assets are still read
  // from query.scope. The two scopes must not be swapped in the calls below.
  const domain::CatalogScope folder_scope =
      query.library_project_id.empty()
          ? query.scope
          : domain::CatalogScope{std::string(domain::kCatalogScopeProject),
                                 query.library_project_id};
  domain::CatalogPage page;
  // Read-only: a page neither queues behind writers for the write lock nor holds them up.
  Error err = Transaction(
      ctx, *db_,
      [&](sqldb::Handle& tx) -> Error {
        // The body fills a variable outside itself, so it starts from an empty page; should it run
        // again, nothing of an earlier pass is left. The revisions are read in the same
        // transaction as the rows they describe.
        page = domain::CatalogPage();
        PLUVO_ASSIGN_OR_RETURN(ScopeRevisions revisions, ScopeRevisionsIn(ctx, tx, query.scope));
        page.revision = revisions.revision;
        page.listing_revision = revisions.listing;

        std::string after_sort;
        if (!query.after_id.empty()) {
          Result<std::string> after = tx.Get<std::string>(
              ctx, "SELECT created_at_sort FROM library_assets WHERE scope = ? AND id = ?",
              query.scope.Key(), query.after_id);
          // The asset the cursor continues after is gone: like any stale cursor, the client
          // starts again from the first page.
          if (!after.ok()) {
            return IsRecordNotFound(after.error()) ? domain::ErrCatalogConflict : after.error();
          }
          after_sort = *std::move(after);
        }
        std::vector<std::string> owners;
        if (account_scoped_) {
          // Account scoping without an account id yields a page with revisions but no assets, and
          // does not fall back to all owners.
          if (account_id_.empty()) return Error();
          owners.push_back(account_id_);
        } else {
          PLUVO_ASSIGN_OR_RETURN(owners, ScopeOwners(ctx, tx, query.scope));
        }
        // Every status a listed row may have: the record statuses other than "trashed".
        const std::vector<std::string_view> statuses =
            query.selection ? std::vector<std::string_view>{domain::kCatalogStatusReady}
                            : std::vector<std::string_view>{domain::kCatalogStatusMissing,
                                                            domain::kCatalogStatusReady};

        // The page is chosen over ids and sort keys alone and only its rows are read whole, so
        // ordering a large scope moves no payloads. Each owner and status is one run of the
        // index on (owner, scope, status, sort key, id), read in page order and cut at the
        // page size, so a page costs the page and not the scope.
        std::string sql;
        // One argument list is shared by the runs. Each PageRun call appends to it, so the SQL
        // texts must be joined in the same order as the calls are made.
        sqldb::Args args;
        for (const std::string& owner : owners) {
          for (std::string_view status : statuses) {
            const std::string run =
                PageRun(tx, query, folder_scope, owner, status, after_sort, limit, &args);
            // The argument count gives each subquery its own alias, because every run adds at
            // least three values: without filters or cursor the first is r3 and the second r6.
            sql += (sql.empty() ? "SELECT * FROM (" : " UNION ALL SELECT * FROM (") + run + ") r" +
                   std::to_string(args.size());
          }
        }
        // No owner has assets in the scope, so there is no run to select from; the empty page is a
        // success.
        if (sql.empty()) return Error();
        // UNION ALL promises no order between or within the runs, so the merged keys are sorted
        // again in the page order and cut once more. The order here must stay the same as in
        // PageRun.
        sql = "SELECT " + ColumnList<AssetModel>("f") + " FROM (" + sql +
              ") k JOIN library_assets f ON f.id = k.id ORDER BY k.created_at_sort DESC, k.id ASC "
              "LIMIT " +
              std::to_string(limit + 1);

        PLUVO_ASSIGN_OR_RETURN(std::vector<AssetModel> rows,
                               SelectArgs<AssetModel>(ctx, tx, sql, std::move(args)));
        // With a limit of 2 and three rows read, the third is dropped and next_id becomes the id
        // of the second, which the next request sends back as after_id. If no extra row came,
        // next_id stays empty and the listing ends.
        if (static_cast<int>(rows.size()) > limit) {
          rows.resize(static_cast<size_t>(limit));
          page.next_id = rows.back().id;
        }

        std::map<std::string, std::string> link_folders;
        if (!query.library_project_id.empty() && !rows.empty()) {
          PLUVO_ASSIGN_OR_RETURN(link_folders,
                                 LinkFolders(ctx, tx, query.library_project_id, rows));
        }
        page.items.reserve(rows.size());
        for (const AssetModel& row : rows) {
          domain::CatalogRecord record;
          // One payload that cannot be decoded fails the whole page; the row is not skipped.
          if (Error decode = json::Unmarshal(row.payload, &record)) {
            return Errorf("decoding catalog projection: %w", decode);
          }
          // Seen through a library project, an asset is filed where the project's link says, so
          // the folder_id from the payload is replaced, by "" when no link was found.
          if (!query.library_project_id.empty()) {
            auto link = link_folders.find(row.id);
            record.folder_id = link == link_folders.end() ? "" : link->second;
          }
          page.items.push_back(std::move(record));
        }
        // Runs after the items are complete, because it picks the assets to look up from them.
        PLUVO_ASSIGN_OR_RETURN(page.media, BrowseMediaInfo(ctx, tx, query.scope, page.items));
        return Error();
      },
      sqldb::TxOptions{.read_only = true});
  if (err) return err;
  return page;
}

Result<std::map<std::string, domain::CatalogMediaInfo>> AssetCatalogRepository::BrowseMediaInfo(
    const Context& ctx, sqldb::Handle& tx, const domain::CatalogScope& scope,
    const std::vector<domain::CatalogRecord>& records) const {
  std::map<std::string, domain::CatalogMediaInfo> media;
  sqldb::Args args;
  // Linked assets and those that are not ready get no entry in the media map, so a caller must
  // expect ids without one.
  for (const domain::CatalogRecord& r : records) {
    if (r.storage_kind != domain::kStorageLinked && r.status == domain::kCatalogStatusReady) {
      args.push_back(sqldb::ToValue(r.id));
    }
  }
  if (args.empty()) return media;
  // By primary key only: with the scope in the WHERE clause the planner chose the
  // project_id index and read every row of the scope for one page. The scope is
  // checked here instead.
  const bool project_scope = scope.kind == domain::kCatalogScopeProject;
  std::string sql =
      "SELECT id, width, height, duration_seconds, palette_color, palette_version, "
      "metadata_status, project_id FROM library_assets WHERE id IN (" +
      Placeholders(args.size()) + ")";
  PLUVO_TRY(tx.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) -> Error {
    std::string id;
    std::optional<std::string> project_id;
    domain::CatalogMediaInfo info;
    PLUVO_TRY(row.Scan(&id, &info.width, &info.height, &info.duration_seconds, &info.palette_color,
                       &info.palette_version, &info.metadata_status, &project_id));
    const std::string owner_project = project_id.value_or("");
    // A project scope needs the row's project to be its own, and another scope needs a row without
    // a project, with NULL treated as "". A row that does not fit is left out without an error.
    if (project_scope ? owner_project != scope.id : !owner_project.empty()) return Error();
    // A size is known only with both sides.
    if (info.width <= 0 || info.height <= 0) info.width = info.height = 0;
    if (info.duration_seconds < 0) info.duration_seconds = 0;
    media[id] = std::move(info);
    return Error();
  }));
  return media;
}

Result<std::vector<std::string>> AssetCatalogRepository::ScopeOwners(
    const Context& ctx, sqldb::Handle& tx, const domain::CatalogScope& scope) const {
  // Two index seeks per owner of the table, in place of a scan of the scope: a library
  // without accounts has one owner, "".
  std::vector<std::string> owners;
  std::optional<std::string> owner = std::string();
  // The first lookup uses ">=" so that the owner "" is found; the later ones use ">" to step past
  // the current owner. With owners "", "u1" and "u2" the loop makes four lookups, the last finding
  // nothing and ending it.
  bool first = true;
  while (owner) {
    Result<std::string> next = tx.Get<std::string>(
        ctx,
        first ? "SELECT owner_account_id FROM library_assets WHERE owner_account_id >= ? ORDER BY "
                "owner_account_id LIMIT 1"
              : "SELECT owner_account_id FROM library_assets WHERE owner_account_id > ? ORDER BY "
                "owner_account_id LIMIT 1",
        *owner);
    first = false;
    if (!next.ok()) {
      if (!IsRecordNotFound(next.error())) return next.error();
      break;
    }
    owner = *next;
    // The inner LIMIT 1 stops at the first match, so the count is 0 or 1. COUNT returns a row even
    // for no match, which keeps "no assets in this scope" apart from a failed query.
    Result<int64_t> in_scope = tx.Get<int64_t>(
        ctx,
        "SELECT COUNT(*) FROM (SELECT 1 FROM library_assets WHERE owner_account_id = ? AND "
        "scope = ? LIMIT 1) o",
        *owner, scope.Key());
    if (!in_scope.ok()) return in_scope.error();
    if (*in_scope > 0) owners.push_back(*owner);
  }
  return owners;
}

// Returns those of the given ids that have an import row. Repeated ids or several imports of one
// asset collapse in the set, and an empty list is answered without a query.
Result<std::set<std::string>> AssetCatalogRepository::UploadedAssetIDs(
    const Context& ctx, const std::vector<std::string>& asset_ids) const {
  std::set<std::string> uploaded;
  if (asset_ids.empty()) return uploaded;
  sqldb::Args args;
  for (const std::string& id : asset_ids) args.push_back(sqldb::ToValue(id));
  PLUVO_TRY(db_->QueryArgs(ctx,
                           "SELECT asset_id FROM library_imports WHERE asset_id IN (" +
                               Placeholders(asset_ids.size()) + ")",
                           std::move(args), [&](const sqldb::Row& row) -> Error {
                             std::string id;
                             PLUVO_TRY(row.Scan(&id));
                             uploaded.insert(std::move(id));
                             return Error();
                           }));
  return uploaded;
}

// Lists the non-virtual folders directly below one path, ordered by location key and then id. The
// arguments are pushed in the order in which the conditions are added, so moving a condition means
// moving its values too.
Result<std::vector<domain::CatalogFolder>> AssetCatalogRepository::DirectoryFolders(
    const Context& ctx, const domain::CatalogDirectoryFolders& request) const {
  const std::string scope = request.scope.Key();
  sqldb::Handle& db = *db_;
  std::string sql = "SELECT payload FROM library_folders WHERE scope = ? AND parent_path = ? AND " +
                    JsonText(db, "payload", "$.location.root") + " = ?";
  sqldb::Args args = sqldb::MakeArgs(scope, request.parent_path, request.root);
  // Only the older catalog's directories: a virtual folder is the library's own.
  sql += IsPostgres(db) ? " AND COALESCE(pluvo_json_int(payload, '$.virtual'), 0) = 0"
                        : " AND COALESCE(json_extract(payload, '$.virtual'), 0) = 0";
  if (!request.search.empty()) {
    // The search covers only the part of the key below the parent. For "legacy-work/a/d" the
    // prefix is 14 characters long and the match sees "d", so searching for "work" does not hit
    // every folder. A parent path of "." adds no segment.
    std::string prefix = request.root + "/";
    if (request.parent_path != ".") prefix += request.parent_path + "/";
    sql += " AND (" + Like(db, "substr(location_key, " + std::to_string(prefix.size() + 1) + ")");
    args.push_back(sqldb::ToValue("%" + EscapeLike(request.search) + "%"));
    // Folders named in matches are let in beside the text match, but only when there is a search.
    // The surrounding parentheses keep this OR from bypassing the scope and parent conditions.
    if (!request.matches.empty()) {
      sql += " OR id IN (" + Placeholders(request.matches.size()) + ")";
      for (const std::string& id : request.matches) args.push_back(sqldb::ToValue(id));
    }
    sql += ")";
  }
  if (!request.hidden.empty()) {
    sql += " AND id NOT IN (" + Placeholders(request.hidden.size()) + ")";
    for (const std::string& id : request.hidden) args.push_back(sqldb::ToValue(id));
  }
  if (!request.after_id.empty()) {
    std::string after_key, after_parent, after_payload;
    bool found = false;
    PLUVO_TRY(db.ForEach(
        ctx,
        "SELECT location_key, parent_path, payload FROM library_folders WHERE scope = ? AND id = ?",
        [&](const sqldb::Row& row) -> Error {
          // The flag tells a missing row from one whose columns are empty, since finding no row
          // leaves the strings empty as well.
          found = true;
          return row.Scan(&after_key, &after_parent, &after_payload);
        },
        scope, request.after_id));
    if (!found) return domain::ErrCatalogConflict;
    domain::CatalogFolder after;
    if (Error decode = json::Unmarshal(after_payload, &after)) return decode;
    // A directory that now has another parent no longer marks a place in this listing, so the
    // client gets a conflict. A virtual folder is accepted as a cursor whatever its parent,
    // although the listing itself leaves it out.
    if (after_parent != request.parent_path && !after.is_virtual) return domain::ErrCatalogConflict;
    // Continues after the cursor's location key, with the id deciding between rows of the same
    // key. This must follow the same columns as the ORDER BY below, or pages would skip or repeat
    // folders.
    sql += " AND (location_key > ? OR (location_key = ? AND id > ?))";
    args.push_back(sqldb::ToValue(after_key));
    args.push_back(sqldb::ToValue(after_key));
    args.push_back(sqldb::ToValue(request.after_id));
  }
  sql += " ORDER BY location_key, id";
  // Zero or a negative limit returns all the folders; PageSize and its upper bound are not applied
  // here.
  if (request.limit > 0) sql += " LIMIT " + std::to_string(request.limit);
  std::vector<domain::CatalogFolder> folders;
  PLUVO_TRY(db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) -> Error {
    std::string payload;
    PLUVO_TRY(row.Scan(&payload));
    domain::CatalogFolder folder;
    if (Error decode = json::Unmarshal(payload, &folder)) return decode;
    folders.push_back(std::move(folder));
    return Error();
  }));
  return folders;
}

// Looks up the folder stored at exactly this location, without walking up to a parent. Virtual
// folders are not filtered out, unlike in DirectoryFolders.
Result<domain::CatalogFolder> AssetCatalogRepository::DirectoryAncestor(
    const Context& ctx, const domain::CatalogScope& scope,
    const domain::CatalogLocation& location) const {
  Result<std::string> payload = db_->Get<std::string>(
      ctx, "SELECT payload FROM library_folders WHERE scope = ? AND location_key = ?", scope.Key(),
      location.root + "/" + location.path);
  if (!payload.ok()) {
    // Only a missing row becomes the domain's not-found error; other database errors pass through,
    // so a failed read is not taken for an absent folder.
    if (IsRecordNotFound(payload.error())) return domain::ErrCatalogRecordNotFound;
    return payload.error();
  }
  domain::CatalogFolder folder;
  if (Error decode = json::Unmarshal(*payload, &folder)) return decode;
  return folder;
}

}  // namespace pluvo::repository::assetcatalog
