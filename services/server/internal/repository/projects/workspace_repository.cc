/*
 * Reads and writes project rows in SQL, limits them to one account when asked, and rewrites stored
 * directories to a current root as rows are read. A read builds its SQL from a column list, a
 * status filter and the account scope, then passes rows through Place; updates go through
 * ExecScoped and store the paths they are given. Copies made for an account or a root share the
 * database handle and differ in the account and root fields. Deletion removes rows in one
 * transaction and leaves a pending record for a trashed directory, which is completed separately.
 */
#include "services/server/internal/repository/projects/workspace_repository.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/time_codec.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::projects {
namespace {

// ListByStatus swaps this list for a narrower one when a caller needs less. A column left out
// keeps the model's default value.
constexpr std::string_view kColumns =
    "owner_account_id, id, name, category, status, description, storage_mode, project_dir, "
    "relative_dir, original_project_dir, trash_project_dir, brief_json, archived_at, trashed_at, "
    "created_at, updated_at";

// InsertArgs binds its sixteen values by position, so a column added or moved here has to be added
// or moved there as well.
constexpr std::string_view kInsertProject =
    "INSERT INTO projects (owner_account_id, id, name, category, status, description, "
    "storage_mode, project_dir, relative_dir, original_project_dir, trash_project_dir, "
    "brief_json, archived_at, trashed_at, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The columns an unscoped upsert takes from the new row; owner, storage mode, brief and
// creation time stay as stored.
constexpr std::string_view kUpsertUpdate =
    " ON CONFLICT (id) DO UPDATE SET name = excluded.name, category = excluded.category, "
    "status = excluded.status, description = excluded.description, "
    "project_dir = excluded.project_dir, relative_dir = excluded.relative_dir, "
    "original_project_dir = excluded.original_project_dir, "
    "trash_project_dir = excluded.trash_project_dir, archived_at = excluded.archived_at, "
    "trashed_at = excluded.trashed_at, updated_at = excluded.updated_at";

// Work that keeps a project alive: unfinished generation tasks (or their busy runtime
// execution), queued or running agent runs, and an unexpired root-run lease.
constexpr std::string_view kActiveWork =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM generation_tasks t "
    "LEFT JOIN generation_plugin_executions e ON e.id = t.execution_id "
    "WHERE t.project_id = ? AND (t.status IN ('queued', 'submitting', 'submitted', 'running', "
    "'pending', 'processing') OR e.busy = 1)) "
    "OR EXISTS (SELECT 1 FROM agent_runs WHERE project_id = ? AND status IN ('queued', "
    "'running')) "
    "OR EXISTS (SELECT 1 FROM agent_session_control WHERE project_id = ? "
    "AND root_run_lease_until > ?) THEN 1 ELSE 0 END";

// One cleanup step: delete_sql takes the project id as its single parameter, and failure is an
// Errorf format whose %w wraps the database error.
struct DependentTable {
  std::string_view delete_sql;
  std::string_view failure;
};

// Removed after the project row, in this order.
constexpr DependentTable kDependentTables[] = {
    {"DELETE FROM episode_timelines WHERE project_id = ?", "deleting episode timelines: %w"},
    {"DELETE FROM document_operation_logs WHERE project_id = ?",
     "deleting document operation logs: %w"},
    {"DELETE FROM document_tool_approvals WHERE project_id = ?",
     "deleting document tool approvals: %w"},
    {"DELETE FROM document_edit_streams WHERE project_id = ?",
     "deleting document edit streams: %w"},
    {"DELETE FROM project_reference_assets WHERE project_id = ?", "deleting project assets: %w"},
    {"DELETE FROM agent_sessions WHERE project_id = ?", "deleting agent sessions: %w"},
    {"DELETE FROM agent_selections WHERE project_id = ?", "deleting agent selections: %w"},
};

// The most of the database file a read through a map maps.
constexpr int64_t kMapForRead = int64_t{256} << 20;

// kColumns with no brief in place of the stored one.
constexpr std::string_view kColumnsWithoutBrief =
    "owner_account_id, id, name, category, status, description, storage_mode, project_dir, "
    "relative_dir, original_project_dir, trash_project_dir, NULL AS brief_json, archived_at, "
    "trashed_at, created_at, updated_at";

// Only what a project listing shows: the sort carries every selected column of every row,
// so each column left out makes it cheaper. Owner, category and brief keep their defaults.
constexpr std::string_view kListedColumns =
    "id, name, status, description, storage_mode, project_dir, relative_dir, "
    "original_project_dir, trash_project_dir, archived_at, trashed_at, created_at, updated_at";

// What start-up recovery compares with the directories on disk; the sort carries only these.
constexpr std::string_view kLocationColumns =
    "id, name, status, description, storage_mode, project_dir, relative_dir";

// The same with both times as stored, for the listing ordered here instead of by SQLite.
constexpr std::string_view kListedColumnsWithTimeText =
    "id, name, status, description, storage_mode, project_dir, relative_dir, "
    "original_project_dir, trash_project_dir, archived_at, trashed_at, "
    "created_at AS created_at_text, updated_at AS updated_at_text, "
    "(typeof(created_at) = 'text' AND typeof(updated_at) = 'text') AS times_are_text";

// The stored texts of a listed row's times, the order's keys.
struct ListedTimes {
  std::string created;
  std::string updated;
};

// SQLite's order of "updated_at DESC, created_at DESC" over text values: bytes compared as
// memcmp does, a prefix before the longer text.
bool ListedBefore(const ListedTimes& a, const ListedTimes& b) {
  // A positive result means that a holds the greater text, which a descending order puts first.
  // When both texts are equal the answer is false either way round, so the stable sort keeps the
  // two rows in the order they were read.
  if (int c = a.updated.compare(b.updated)) return c > 0;
  return a.created.compare(b.created) > 0;
}

// Rearranges rows in place so that the k-th row is the one that was at order[k]: a listing
// is megabytes, and a second vector of it costs more in fresh memory than the moves.
void ApplyListingOrder(std::vector<WorkspaceProjectModel>& rows, std::vector<uint32_t>& order) {
  // Follows each cycle of the permutation with one row held aside. For rows A B C and order {2, 0,
  // 1}, A is held, C moves to 0, B moves to 2 and A lands at 1, giving C A B. The order must hold
  // each index of rows exactly once, and it is left as the identity.
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    WorkspaceProjectModel first = std::move(rows[start]);
    for (uint32_t k = start;;) {
      const uint32_t from = order[k];
      // Marks the slot as settled, so the outer loop skips it instead of walking the same cycle
      // again.
      order[k] = k;
      if (from == start) {
        rows[k] = std::move(first);
        break;
      }
      rows[k] = std::move(rows[from]);
      k = from;
    }
  }
}

// The text ends at WHERE, so a caller has to add a condition, "1 = 1" if it has none.
std::string SelectProjects() { return Sprintf("SELECT %s FROM projects WHERE ", kColumns); }

// Where a managed directory lies below the workspace that stored it: "projects/<name>", or
// its path below the workspace trash; empty for a directory of any other shape.
std::string PlaceBelowWorkspace(std::string_view dir) {
  constexpr std::string_view kTrashInfix = "/.quorvel-pluvo/trash/projects/";
  const std::string clean = filepath::Clean(strings::TrimSpace(dir));
  // The trash has to be tested first, since its directories also lie in one named "projects".
  // "/srv/a/.quorvel-pluvo/trash/projects/x-1" gives ".quorvel-pluvo/trash/projects/x-1" here,
  // while the test below would cut it down to "projects/x-1". The + 1 drops the leading slash.
  if (size_t at = clean.find(kTrashInfix); at != std::string::npos && at > 0) {
    return clean.substr(at + 1);
  }
  const std::string parent = filepath::Dir(clean);
  // Just a direct child of a "projects" directory counts: "/srv/a/projects/p1" gives
  // "projects/p1", while "/srv/a/projects/p1/sub" and "/home/u/old" give an empty text.
  if (filepath::Base(parent) == "projects" && parent != clean) {
    return filepath::Join("projects", filepath::Base(clean));
  }
  return "";
}

// The root of a managed directory: "<root>/projects/<name>" or below
// "<root>/.quorvel-pluvo/trash/projects"; empty for a directory of any other shape.
std::string ManagedRoot(std::string_view dir) {
  const std::string place = PlaceBelowWorkspace(dir);
  if (place.empty()) return "";
  const std::string clean = filepath::Clean(strings::TrimSpace(dir));
  // The place is a suffix of the cleaned path, so cutting it and the slash before it leaves the
  // root. For "/srv/a/projects/p1" that is 18 - 11 - 1 = 6 characters, "/srv/a".
  return clean.substr(0, clean.size() - place.size() - 1);
}

// The root of the workspace that stored a project directory with its relative directory:
// the directory less the relative one, when it ends in it; empty otherwise.
std::string StoringRoot(std::string_view project_dir, std::string_view relative_dir) {
  if (strings::TrimSpace(relative_dir).empty()) return "";
  const std::string relative = filepath::Clean(strings::TrimSpace(relative_dir));
  // An absolute relative directory, or one that climbs out with "..", says nothing about where the
  // workspace began.
  if (relative == "." || !filepath::IsLocal(relative)) return "";
  const std::string dir = filepath::Clean(strings::TrimSpace(project_dir));
  // The size test also guarantees that the prefix has at least one character, which back() below
  // needs.
  if (dir.size() <= relative.size() || !strings::HasSuffix(dir, relative)) return "";
  const std::string prefix = dir.substr(0, dir.size() - relative.size());
  // The match has to start at a path component. "/srv/xprojects/p1" ends in "projects/p1" too, but
  // the prefix "/srv/x" has no closing slash, so no root is claimed.
  if (prefix.back() != '/') return "";
  // The closing slash is dropped, except that a project directly below the filesystem root keeps
  // "/" as its root.
  return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
}

// Whether the cleaned path is root or lies below it.
bool WithinRoot(std::string_view path, std::string_view root) {
  if (path == root) return true;
  // "/" already ends in the separator that the general test looks for after the root, so it needs
  // its own case.
  if (root == "/") return strings::HasPrefix(path, "/");
  // The byte after the root must be a slash, so "/srv/ab" is not within "/srv/a". The size test
  // comes first and keeps that index inside the path.
  return path.size() > root.size() && strings::HasPrefix(path, root) && path[root.size()] == '/';
}

// dir at the same place below to as it lies below from; unchanged when it does not.
std::string MovedBelow(const std::string& dir, const std::string& from, const std::string& to) {
  // A blank directory means that none is stored and stays blank; cleaning it would turn it into
  // ".".
  if (strings::TrimSpace(dir).empty()) return dir;
  const std::string clean = filepath::Clean(strings::TrimSpace(dir));
  if (!WithinRoot(clean, from)) return dir;
  // Moving "/srv/a/projects/p1" from "/srv/a" to "/srv/b" joins "/srv/b" with the text from
  // position 7, "projects/p1". For "/" just one character is skipped, as the root is itself the
  // slash.
  return clean == from ? to : filepath::Join(to, clean.substr(from == "/" ? 1 : from.size() + 1));
}

// The id of a project's overview page among its stored documents.
constexpr std::string_view kOverviewDocumentID = "overview";

// The projects of a NormalizeProjectStatus word; a blank stored status counts as active.
void AppendStatusFilter(std::string_view word, std::string* sql, sqldb::Args* args) {
  // Each branch adds a complete condition, so that " AND ..." can follow it; "1 = 1" serves that
  // purpose when nothing is filtered. The word is expected to have been through
  // NormalizeProjectStatus, and its argument is pushed in step with its placeholder.
  if (word == kProjectStatusAll) {
    sql->append("1 = 1");
  } else if (word == kProjectStatusActive) {
    sql->append("(status = '' OR status = ?)");
    args->push_back(sqldb::ToValue(word));
  } else {
    sql->append("status = ?");
    args->push_back(sqldb::ToValue(word));
  }
}

std::string Trimmed(std::string_view text) { return std::string(strings::TrimSpace(text)); }

Time TimeArg(std::string_view text) { return domain::TimeFromString(text); }

void NormalizeStatus(WorkspaceProjectModel* row) {
  row->status = NormalizeProjectStatus(row->status);
}

// What the table's defaults and the insert-time clock give a row that leaves them unset.
void FillInsertDefaults(WorkspaceProjectModel* row, const Time& now) {
  // kInsertProject names these columns, so the table's own defaults would not apply and an empty
  // text would be stored as it is. When both times are unset they get the same instant.
  if (row->category.empty()) row->category = "agent";
  if (row->status.empty()) row->status = std::string(kProjectStatusActive);
  if (row->storage_mode.empty()) row->storage_mode = std::string(kStorageModeLegacyFiles);
  if (row->created_at.IsZero()) row->created_at = now;
  if (row->updated_at.IsZero()) row->updated_at = now;
}

// The order is that of the placeholders in kInsertProject. A swap of two text fields would still
// compile and bind, and would store them in each other's columns.
sqldb::Args InsertArgs(const WorkspaceProjectModel& row) {
  return sqldb::MakeArgs(row.owner_account_id, row.id, row.name, row.category, row.status,
                         row.description, row.storage_mode, row.project_dir, row.relative_dir,
                         row.original_project_dir, row.trash_project_dir, row.brief_json,
                         row.archived_at, row.trashed_at, row.created_at, row.updated_at);
}

// Where a project's files are: its trimmed id, directory and path below the projects
// root, each required.
struct ProjectLocation {
  std::string id;
  std::string dir;
  std::string relative;
};

Result<ProjectLocation> RequiredLocation(std::string_view id, std::string_view dir,
                                         std::string_view relative) {
  // Texts are trimmed before they are tested, so blanks count as missing. A missing id is reported
  // ahead of a missing directory or relative path.
  ProjectLocation location{Trimmed(id), Trimmed(dir), Trimmed(relative)};
  if (location.id.empty()) return ErrProjectIDRequired;
  if (location.dir.empty() || location.relative.empty()) {
    return ErrProjectStorageLocationRequired;
  }
  return location;
}

// A LIKE pattern that matches the text literally anywhere: the escape character and both
// wildcards are escaped.
std::string ContainsPattern(std::string_view lowered) {
  // The backslash has to be doubled first; done later, it would also double the ones added for the
  // wildcards. "50%_a" becomes "%50\%\_a%", which finds that text literally when the query names
  // the backslash as its ESCAPE character.
  std::string escaped = strings::ReplaceAll(lowered, "\\", "\\\\");
  escaped = strings::ReplaceAll(escaped, "%", "\\%");
  escaped = strings::ReplaceAll(escaped, "_", "\\_");
  return "%" + escaped + "%";
}

}  // namespace

WorkspaceRepository::WorkspaceRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}

WorkspaceRepository WorkspaceRepository::ForAccount(std::string_view account_id) const {
  // Built from the handle alone and filled field by field, unlike the two copies below that start
  // from *this. A new field of the repository has to be carried over here by hand.
  WorkspaceRepository copy(db_);
  copy.account_id_ = Trimmed(account_id);
  // Set even when the id trims to nothing. Such a copy is still scoped and matches no row, rather
  // than falling back to seeing every account.
  copy.account_scoped_ = true;
  copy.local_root_ = local_root_;
  copy.workspace_root_ = workspace_root_;
  return copy;
}

WorkspaceRepository WorkspaceRepository::LocalizedAt(std::string_view local_root) const {
  // Copies the scope and the other root too, so the copies can be chained. A blank root switches
  // the relocation off again.
  WorkspaceRepository copy = *this;
  copy.local_root_ =
      strings::TrimSpace(local_root).empty() ? std::string() : filepath::Clean(local_root);
  return copy;
}

std::string WorkspaceRepository::LocalDir(std::string_view stored) const {
  if (local_root_.empty() || strings::TrimSpace(stored).empty()) return std::string(stored);
  // The shape of the path decides, not the root it was stored under. With "/local" as root,
  // "/srv/a/projects/p1" reads as "/local/projects/p1", and a path of another shape is returned
  // exactly as stored.
  const std::string place = PlaceBelowWorkspace(stored);
  if (place.empty()) return std::string(stored);
  return filepath::Join(local_root_, place);
}

void WorkspaceRepository::Localize(WorkspaceProjectModel* row) const {
  // A read-only project may lie anywhere on disk, so its directories are kept as stored.
  if (local_root_.empty() || row->ReadOnly()) return;
  const std::string relative = filepath::Clean(strings::TrimSpace(row->relative_dir));
  // A usable relative directory states the place below the root outright and is preferred to
  // guessing from the shape of project_dir. The blank test looks at the stored text, because
  // cleaning an empty path gives ".".
  if (!strings::TrimSpace(row->relative_dir).empty() && relative != "." &&
      filepath::IsLocal(relative)) {
    row->project_dir = filepath::Join(local_root_, relative);
  } else {
    row->project_dir = LocalDir(row->project_dir);
  }
  // These two have no relative directory of their own, so their place is read from their shape. A
  // blank one stays blank.
  row->original_project_dir = LocalDir(row->original_project_dir);
  row->trash_project_dir = LocalDir(row->trash_project_dir);
}

WorkspaceRepository WorkspaceRepository::OwnedByWorkspace(std::string_view workspace_root) const {
  // Gives reads a second kind of relocation, done by Rehome: it touches rows whose directory lies
  // outside this root, can include read-only ones, and marks what it moved as relocated.
  WorkspaceRepository copy = *this;
  copy.workspace_root_ = strings::TrimSpace(workspace_root).empty()
                             ? std::string()
                             : filepath::Clean(strings::TrimSpace(workspace_root));
  return copy;
}

void WorkspaceRepository::Rehome(WorkspaceProjectModel* row) const {
  if (workspace_root_.empty() || strings::TrimSpace(row->project_dir).empty()) return;
  // A row already below the current root is left alone, and relocated stays false for it.
  if (WithinRoot(filepath::Clean(strings::TrimSpace(row->project_dir)), workspace_root_)) return;
  std::string from = StoringRoot(row->project_dir, row->relative_dir);
  // A read-only project may have been reopened from anywhere: only its relative directory
  // tells that it lay inside its workspace.
  if (from.empty() && !row->ReadOnly()) from = ManagedRoot(row->project_dir);
  if (from.empty() || from == workspace_root_) return;
  // The three directories move by the same pair of roots. With "/srv/a" found as the old root and
  // "/srv/b" as the current one, "/srv/a/projects/p1" becomes "/srv/b/projects/p1"; a directory
  // that does not lie below "/srv/a" stays as it is.
  for (std::string* dir :
       {&row->project_dir, &row->original_project_dir, &row->trash_project_dir}) {
    *dir = MovedBelow(*dir, from, workspace_root_);
  }
  row->relocated = true;
}

void WorkspaceRepository::Place(WorkspaceProjectModel* row) const {
  // Localize goes first, so Rehome judges the directory already moved below the local root. If
  // both roots are the same, a writable row that was localized is then within the root and is not
  // marked as relocated.
  Localize(row);
  Rehome(row);
}

void WorkspaceRepository::AppendScope(std::string* sql, sqldb::Args* args) const {
  // Has to be called after a WHERE condition and before GROUP BY, ORDER BY or LIMIT, with the
  // arguments of earlier placeholders already pushed. An unscoped repository adds nothing and sees
  // the rows of every account.
  if (!account_scoped_) return;
  // The second test keeps a scope with an empty account id from matching rows that have no owner,
  // whose owner_account_id is also ''.
  sql->append(" AND owner_account_id = ? AND owner_account_id <> ''");
  args->push_back(sqldb::ToValue(account_id_));
}

Result<int64_t> WorkspaceRepository::ExecScoped(const Context& ctx, sqldb::Handle& db,
                                                std::string sql, sqldb::Args args) const {
  // The statement has to end in its WHERE condition, since the scope is appended to it. A row of
  // another account is then simply not matched, and the count of 0 looks the same as for a missing
  // row.
  AppendScope(&sql, &args);
  PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult result, db.ExecArgs(ctx, sql, std::move(args)));
  return result.rows_affected;
}

Result<WorkspaceProjectModel> WorkspaceRepository::GetProjectOn(const Context& ctx,
                                                                sqldb::Handle& db,
                                                                std::string_view trimmed_id) const {
  // Runs on the handle it is given, so it can read inside a caller's transaction. The id must be
  // trimmed already. Directories come back relocated but the status stays as stored, so a blank
  // one is not yet "active"; GetProject adds that step.
  std::string sql = SelectProjects() + "id = ?";
  sqldb::Args args = sqldb::MakeArgs(trimmed_id);
  AppendScope(&sql, &args);
  sql += " ORDER BY id LIMIT 1";
  Result<WorkspaceProjectModel> row = GetArgs<WorkspaceProjectModel>(ctx, db, sql, std::move(args));
  if (row.ok()) Place(&*row);
  return row;
}

Time WorkspaceRepository::Now() const { return db_->Now(); }

Result<sqldb::DataMark> WorkspaceRepository::ReadMark(const Context& ctx) const {
  return db_->ReadMark(ctx);
}

Error WorkspaceRepository::RequireProjectWritable(const Context& ctx, std::string_view id) const {
  // A blank id names no project and passes. An id that finds nothing fails with GetProject's error
  // instead of counting as writable.
  if (strings::TrimSpace(id).empty()) return Error();
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, GetProject(ctx, id));
  if (row.ReadOnly()) return domain::ErrLegacyProjectReadOnly;
  return Error();
}

Result<WorkspaceProjectModel> WorkspaceRepository::GetProject(const Context& ctx,
                                                              std::string_view id) const {
  Result<WorkspaceProjectModel> row = GetProjectOn(ctx, *db_, Trimmed(id));
  if (!row.ok()) {
    // Passed on without added text, so a missing project stays distinct from a failed query.
    if (IsRecordNotFound(row.error())) return row.error();
    return Errorf("getting project: %w", row.error());
  }
  NormalizeStatus(&*row);
  return row;
}

Result<bool> WorkspaceRepository::ProjectExists(const Context& ctx, std::string_view id) const {
  // Selects the id alone, which avoids reading the whole row. In a scoped repository a project of
  // another account gives false, just like one that does not exist.
  std::string sql = "SELECT id FROM projects WHERE id = ?";
  sqldb::Args args = sqldb::MakeArgs(Trimmed(id));
  AppendScope(&sql, &args);
  sql += " ORDER BY id LIMIT 1";
  Result<std::string> found = GetArgs<std::string>(ctx, *db_, sql, std::move(args));
  if (found.ok()) return true;
  if (IsRecordNotFound(found.error())) return false;
  return Errorf("checking project: %w", found.error());
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ListProjects(
    const Context& ctx) const {
  return ListProjectsByStatus(ctx, kProjectStatusActive);
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ListProjectsByStatus(
    const Context& ctx, std::string_view status) const {
  return ListByStatus(ctx, status, kColumns);
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ListProjectsWithoutBriefByStatus(
    const Context& ctx, std::string_view status) const {
  return ListByStatus(ctx, status, kColumnsWithoutBrief);
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ListProjectLocations(
    const Context& ctx) const {
  // The times, original and trash directories are not selected, so they hold their defaults in the
  // rows returned.
  return ListByStatus(ctx, kProjectStatusAll, kLocationColumns);
}

Result<std::vector<ProjectPlaceModel>> WorkspaceRepository::ListProjectPlaces(
    const Context& ctx) const {
  std::string sql =
      "SELECT project_dir, relative_dir, CASE WHEN storage_mode = ? THEN 0 ELSE 1 END FROM "
      "projects WHERE 1 = 1";
  // The storage mode's placeholder stands in the select list, ahead of the WHERE clause, so its
  // argument must be pushed before the scope's.
  sqldb::Args args = sqldb::MakeArgs(kStorageModeDocumentDB);
  AppendScope(&sql, &args);
  std::vector<ProjectPlaceModel> places;
  auto read = [&](sqldb::Handle& db) {
    return db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) {
      ProjectPlaceModel& place = places.emplace_back();
      int64_t read_only = 1;
      std::string relative_dir;
      PLUVO_TRY(row.Scan(&place.project_dir, &relative_dir, &read_only));
      place.read_only = read_only != 0;
      if (!place.read_only) place.project_dir = LocalDir(place.project_dir);
      if (!workspace_root_.empty()) {
        // Rehome works on a full row, so a small one is filled with what it reads: the storage
        // mode, which decides whether the shape of the directory may be used, and the two paths.
        // The directory is moved in and taken back afterwards.
        WorkspaceProjectModel placed{
            .storage_mode =
                std::string(place.read_only ? kStorageModeLegacyFiles : kStorageModeDocumentDB),
            .project_dir = std::move(place.project_dir),
            .relative_dir = std::move(relative_dir)};
        Rehome(&placed);
        place.project_dir = std::move(placed.project_dir);
      }
      return Error();
    });
  };
  Error err;
  if (db_->dialect().engine() == sqldb::Engine::kSQLite) {
    // Start-up reads every row of a table no earlier query has touched, one system call
    // per page into a cold page cache; through a map of the file the kernel reads ahead.
    err = db_->Transaction(ctx, read,
                           sqldb::TxOptions{.read_only = true, .map_file_bytes = kMapForRead});
  } else {
    err = read(*db_);
  }
  if (err) return Errorf("listing projects: %w", err);
  return places;
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ListProjectsForListingByStatus(
    const Context& ctx, std::string_view status) const {
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::vector<WorkspaceProjectModel>> ordered,
                         ListOrderedInMemory(ctx, status));
  // An empty optional means that the order could not be reproduced in memory, not that there are
  // no projects. The ordinary query then reads the listing again.
  if (ordered) return std::move(*ordered);
  return ListByStatus(ctx, status, kListedColumns);
}

// SQLite sorts a listing by copying every selected column of every row into its sorter,
// which costs more than reading the rows. When every row stores both times as text, the
// same order comes from sorting the read rows here: SQLite's sorter keeps rows with equal
// keys in the order it read them, as a stable sort does, and without ORDER BY the query
// reads them in that same order through the status index or the table. Scoped copies are
// left to SQLite: their order can come from the account index, which reads differently.
Result<std::optional<std::vector<WorkspaceProjectModel>>> WorkspaceRepository::ListOrderedInMemory(
    const Context& ctx, std::string_view status) const {
  // Returning nothing here and below is a refusal, not an error; the caller falls back to
  // ListByStatus.
  if (account_scoped_ || db_->dialect().engine() != sqldb::Engine::kSQLite) return std::nullopt;
  std::string sql = Sprintf("SELECT %s FROM projects WHERE ", kListedColumnsWithTimeText);
  sqldb::Args args;
  AppendStatusFilter(NormalizeProjectStatus(status), &sql, &args);
  std::vector<WorkspaceProjectModel> rows;
  std::vector<ListedTimes> times;
  bool times_are_text = true;
  Error err = db_->QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) {
    // rows and times grow together, so index i means the same project in both until the rows are
    // rearranged at the end.
    WorkspaceProjectModel& m = rows.emplace_back();
    ListedTimes& t = times.emplace_back();
    int64_t text = 0;
    // Scans by position: the fourteen targets follow kListedColumnsWithTimeText, with the created
    // text before the updated one.
    PLUVO_TRY(row.Scan(&m.id, &m.name, &m.status, &m.description, &m.storage_mode, &m.project_dir,
                       &m.relative_dir, &m.original_project_dir, &m.trash_project_dir,
                       &m.archived_at, &m.trashed_at, &t.created, &t.updated, &text));
    // Numbers sort before texts and would need SQLite's own comparison.
    if (text == 0) times_are_text = false;
    return Error();
  });
  if (err) return Errorf("listing projects: %w", err);
  // One row with a time of another type makes the whole result unusable here, because it would
  // have to be placed among the texts by SQLite's rules.
  if (!times_are_text) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Read as a time column would be; a text that does not read as a time is left to the
    // ordinary read, which reports it.
    Result<Time> created = sqldb::ParseTimeText(times[i].created);
    Result<Time> updated = sqldb::ParseTimeText(times[i].updated);
    if (!created.ok() || !updated.ok()) return std::nullopt;
    rows[i].created_at = *created;
    rows[i].updated_at = *updated;
    NormalizeStatus(&rows[i]);
    Place(&rows[i]);
  }
  // Indices are sorted instead of rows, which keeps the sort's moves small and lets the comparison
  // look the time texts up by position. For n rows the order starts as 0 to n - 1, the order they
  // were read in.
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return ListedBefore(times[a], times[b]); });
  // From here on times no longer lines up with rows, so nothing may look a row's texts up by
  // index.
  ApplyListingOrder(rows, order);
  return rows;
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ListByStatus(
    const Context& ctx, std::string_view status, std::string_view columns) const {
  const std::string word = NormalizeProjectStatus(status);
  // The columns must include storage_mode, project_dir and relative_dir, since Place reads them. A
  // row without its storage mode would look read-only and would not be localized.
  std::string sql = Sprintf("SELECT %s FROM projects WHERE ", columns);
  sqldb::Args args;
  // The filter goes before the scope: it supplies the first condition after WHERE, and the
  // arguments have to follow the order of the placeholders.
  AppendStatusFilter(word, &sql, &args);
  AppendScope(&sql, &args);
  sql += " ORDER BY updated_at DESC, created_at DESC";
  Result<std::vector<WorkspaceProjectModel>> rows =
      SelectArgs<WorkspaceProjectModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing projects: %w", rows.error());
  for (WorkspaceProjectModel& row : *rows) {
    NormalizeStatus(&row);
    Place(&row);
  }
  return rows;
}

Result<std::map<std::string, int64_t>> WorkspaceRepository::CountRegularDocumentsByStatus(
    const Context& ctx, std::string_view status) const {
  // The join keeps the work to the listed projects' rows; the overview document is the
  // project's own page, not one of its documents.
  std::string sql =
      "SELECT document_contents.project_id, COUNT(*) FROM document_contents JOIN projects ON "
      "projects.id = document_contents.project_id WHERE TRIM(document_contents.document_id) <> ? "
      "AND ";
  sqldb::Args args = sqldb::MakeArgs(kOverviewDocumentID);
  // Both the status and the owner column go in without a table name, so document_contents must not
  // have columns called that, or the database would find them ambiguous.
  AppendStatusFilter(NormalizeProjectStatus(status), &sql, &args);
  AppendScope(&sql, &args);
  sql += " GROUP BY document_contents.project_id";
  std::map<std::string, int64_t> counts;
  Error err = db_->QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) {
    std::string id;
    int64_t count = 0;
    PLUVO_TRY(row.Scan(&id, &count));
    // A project appears here just when it has at least one counted document. One with "overview",
    // "a" and "b" gets 2; one with the overview alone has no entry, so a caller should read a
    // missing id as 0.
    counts.emplace(std::move(id), count);
    return Error();
  });
  if (err) return Errorf("counting project documents: %w", err);
  return counts;
}

Result<std::vector<WorkspaceProjectModel>> WorkspaceRepository::ProjectMetadataPage(
    const Context& ctx, const ProjectMetadataPageQuery& query) const {
  // A page of no rows needs no query, and this also keeps a negative limit out of the SQL, where
  // SQLite would take it as no limit.
  if (query.limit < 1) return std::vector<WorkspaceProjectModel>{};
  std::string sql = SelectProjects() + "1 = 1";
  sqldb::Args args;
  // The status is used as given, without NormalizeProjectStatus, so the caller has to pass one of
  // the exact words. "active" also takes rows with a blank stored status.
  if (query.status == kProjectStatusActive) {
    sql += " AND (status = '' OR status = ?)";
    args.push_back(sqldb::ToValue(query.status));
  } else if (query.status != kProjectStatusAll) {
    sql += " AND status = ?";
    args.push_back(sqldb::ToValue(query.status));
  }
  if (!query.search.empty()) {
    // The pattern and both columns are lowered, so letter case does not matter. The same pattern
    // is bound twice, once for the name and once for the description.
    const std::string pattern = ContainsPattern(strings::ToLower(query.search));
    sql += db_->dialect().engine() == sqldb::Engine::kPostgres
               ? " AND (LOWER(name) ILIKE ? ESCAPE '\\' OR LOWER(description) ILIKE ? ESCAPE '\\')"
               : " AND (LOWER(name) LIKE ? ESCAPE '\\' OR LOWER(description) LIKE ? ESCAPE '\\')";
    args.push_back(sqldb::ToValue(pattern));
    args.push_back(sqldb::ToValue(pattern));
  }
  // Continues after the last row of the previous page in the order used below. With a cursor of
  // time T and id "m", the page takes rows updated before T and, among those updated at T, ids
  // below "m", so equal times neither repeat nor skip a row. The id decides whether there is a
  // cursor; a time alone is ignored.
  if (!query.cursor_id.empty()) {
    const Time cursor = TimeArg(query.cursor_time);
    sql += " AND (updated_at < ? OR (updated_at = ? AND id < ?))";
    args.push_back(sqldb::ToValue(cursor));
    args.push_back(sqldb::ToValue(cursor));
    args.push_back(sqldb::ToValue(query.cursor_id));
  }
  AppendScope(&sql, &args);
  // The id breaks ties between equal times and must stay in step with the cursor condition. LIMIT
  // stands after the scope, so its argument is pushed last.
  sql += " ORDER BY updated_at DESC, id DESC LIMIT ?";
  args.push_back(sqldb::ToValue(query.limit));
  PLUVO_ASSIGN_OR_RETURN(std::vector<WorkspaceProjectModel> rows,
                         SelectArgs<WorkspaceProjectModel>(ctx, *db_, sql, std::move(args)));
  for (WorkspaceProjectModel& row : rows) {
    NormalizeStatus(&row);
    Place(&row);
  }
  return rows;
}

Result<bool> WorkspaceRepository::PatchProjectMetadata(
    const Context& ctx, std::string_view name, std::string_view description,
    std::string_view updated_at, const WorkspaceProjectModel& expected) const {
  // Compares and writes in one statement: the update takes effect just when the time, name,
  // description and status still equal what the caller read earlier. A change made in between
  // leaves no matching row and is not overwritten.
  std::string sql =
      "UPDATE projects SET name = ?, description = ?, updated_at = ? "
      "WHERE id = ? AND updated_at = ? AND name = ? AND description = ?";
  // Reading turns a blank status into "active", so an expected "active" has to match a stored
  // blank as well.
  sql += expected.status == kProjectStatusActive ? " AND (status = ? OR status = '')"
                                                 : " AND status = ?";
  PLUVO_ASSIGN_OR_RETURN(
      int64_t rows, ExecScoped(ctx, *db_, std::move(sql),
                               sqldb::MakeArgs(name, description, TimeArg(updated_at), expected.id,
                                               expected.updated_at, expected.name,
                                               expected.description, expected.status)));
  // False covers a row that has changed, is gone or belongs to another account; the caller has to
  // read again to tell which.
  return rows == 1;
}

Result<WorkspaceProjectModel> WorkspaceRepository::RegisterExistingProject(
    const Context& ctx, WorkspaceProjectModel row) const {
  if (account_scoped_) {
    // A scoped insert needs an owner. The account id then replaces whatever owner the caller put
    // into the row.
    if (account_id_.empty()) return domain::ErrInvalidCatalogData;
    row.owner_account_id = account_id_;
  }
  if (!domain::ValidCatalogID(row.id) || !strings::HasPrefix(row.project_dir, "/")) {
    return domain::ErrInvalidCatalogData;
  }
  WorkspaceProjectModel stored;
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The directory is looked up across accounts: one directory is one project.
    Result<WorkspaceProjectModel> holder = GetArgs<WorkspaceProjectModel>(
        ctx, tx, SelectProjects() + "project_dir = ? ORDER BY id LIMIT 1",
        sqldb::MakeArgs(row.project_dir));
    // The same directory under another id is a conflict. Under the same id the call goes on, so
    // registering a project twice can succeed.
    if (holder.ok() && holder->id != row.id) return domain::ErrCatalogConflict;
    if (!holder.ok() && !IsRecordNotFound(holder.error())) return holder.error();

    FillInsertDefaults(&row, tx.Now());
    // An existing row is left untouched and no error is raised, so the insert alone does not tell
    // whether the project is the expected one. The read and comparison below decide that.
    PLUVO_TRY(
        tx.ExecArgs(ctx, std::string(kInsertProject) + " ON CONFLICT DO NOTHING", InsertArgs(row))
            .error());
    // This read is scoped, so an id already held by another account ends in a not-found error
    // instead of exposing that row.
    PLUVO_ASSIGN_OR_RETURN(stored, GetProjectOn(ctx, tx, row.id));
    // The stored row is accepted when it names the same directory and is not trashed. Cleaning
    // both sides lets "/srv/a/p1/" equal "/srv/a/p1".
    if (filepath::Clean(stored.project_dir) != filepath::Clean(row.project_dir) ||
        stored.status == kProjectStatusTrashed) {
      return domain::ErrCatalogConflict;
    }
    return Error();
  });
  if (err) return err;
  return stored;
}

Error WorkspaceRepository::UpsertProjectOn(const Context& ctx, sqldb::Handle& db,
                                           WorkspaceProjectModel row) const {
  // Fills unset times before either branch. When the unscoped upsert updates an existing row,
  // updated_at is taken from here, while created_at keeps its stored value.
  FillInsertDefaults(&row, db.Now());
  if (account_scoped_) {
    if (account_id_.empty()) return sqldb::ErrRecordNotFound();
    row.owner_account_id = account_id_;
    // A scoped write is a plain insert without the update clause, so an account cannot overwrite
    // an existing project by reusing its id; the database reports the duplicate instead.
    return db.ExecArgs(ctx, kInsertProject, InsertArgs(row)).error();
  }
  Error err =
      db.ExecArgs(ctx, std::string(kInsertProject) + std::string(kUpsertUpdate), InsertArgs(row))
          .error();
  if (err) return Errorf("upserting project: %w", err);
  return Error();
}

Error WorkspaceRepository::UpsertProject(const Context& ctx, WorkspaceProjectModel row) const {
  return UpsertProjectOn(ctx, *db_, std::move(row));
}

Error WorkspaceRepository::UpsertProjectWith(
    const Context& ctx, WorkspaceProjectModel row,
    const std::function<Error(sqldb::Handle&)>& also) const {
  // The row is written before also runs, so also may store records that refer to it. An error from
  // either step fails the transaction. The work in also has to go through the handle it is given,
  // or it would not be part of that transaction.
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(UpsertProjectOn(ctx, tx, row));
    return also(tx);
  });
}

Result<bool> WorkspaceRepository::UpdateProjectName(const Context& ctx, std::string_view id,
                                                    std::string_view name,
                                                    std::string_view updated_at) const {
  const std::string project_id = Trimmed(id);
  const std::string new_name = Trimmed(name);
  if (project_id.empty()) return ErrProjectIDRequired;
  if (new_name.empty()) return ErrProjectNameRequired;
  const std::string at = Trimmed(updated_at);
  Result<int64_t> rows =
      ExecScoped(ctx, *db_, "UPDATE projects SET name = ?, updated_at = ? WHERE id = ?",
                 sqldb::MakeArgs(new_name, at.empty() ? db_->Now() : TimeArg(at), project_id));
  if (!rows.ok()) return Errorf("updating project %s name: %w", project_id, rows.error());
  // False means that no row matched: the project is missing or outside the scope.
  return *rows > 0;
}

Error WorkspaceRepository::UpdateProjectBrief(const Context& ctx, std::string_view id,
                                              std::string_view brief_json,
                                              std::string_view updated_at) const {
  Result<int64_t> rows =
      ExecScoped(ctx, *db_, "UPDATE projects SET brief_json = ?, updated_at = ? WHERE id = ?",
                 sqldb::MakeArgs(brief_json, TimeArg(Trimmed(updated_at)), Trimmed(id)));
  if (!rows.ok()) return Errorf("updating project brief: %w", rows.error());
  return Error();
}

Result<bool> WorkspaceRepository::ArchiveProject(const Context& ctx, std::string_view id,
                                                 std::string_view archived_at) const {
  const std::string project_id = Trimmed(id);
  if (project_id.empty()) return ErrProjectIDRequired;
  const Time at = TimeArg(Trimmed(archived_at));
  // A trashed project is not matched and gives false; it has to be restored before it can be
  // archived. One that is already archived matches again and gets the new time. The same instant
  // goes into both archived_at and updated_at.
  Result<int64_t> rows =
      ExecScoped(ctx, *db_,
                 "UPDATE projects SET status = 'archived', archived_at = ?, updated_at = ?, "
                 "trashed_at = NULL WHERE id = ? AND status <> 'trashed'",
                 sqldb::MakeArgs(at, at, project_id));
  if (!rows.ok()) return Errorf("archiving project %s: %w", project_id, rows.error());
  return *rows > 0;
}

Result<bool> WorkspaceRepository::TrashProject(const Context& ctx, std::string_view id,
                                               std::string_view original_dir,
                                               std::string_view trash_dir,
                                               std::string_view relative_dir,
                                               std::string_view trashed_at) const {
  const std::string project_id = Trimmed(id);
  if (project_id.empty()) return ErrProjectIDRequired;
  const std::string original = Trimmed(original_dir);
  const std::string trash = Trimmed(trash_dir);
  const std::string relative = Trimmed(relative_dir);
  // The three paths are needed together: the trash path tells where the files are now, the
  // original one where a restore should put them.
  if (original.empty() || trash.empty() || relative.empty()) return ErrProjectTrashPathsRequired;
  const Time at = TimeArg(Trimmed(trashed_at));
  // The trash directory is bound twice, because it becomes the current project_dir as well. The
  // status test makes a repeated call match nothing, so the stored original directory cannot be
  // replaced by a later call's value.
  Result<int64_t> rows =
      ExecScoped(ctx, *db_,
                 "UPDATE projects SET status = 'trashed', project_dir = ?, trash_project_dir = ?, "
                 "relative_dir = ?, original_project_dir = ?, trashed_at = ?, updated_at = ?, "
                 "archived_at = NULL WHERE id = ? AND status <> 'trashed'",
                 sqldb::MakeArgs(trash, trash, relative, original, at, at, project_id));
  if (!rows.ok()) return Errorf("trashing project %s: %w", project_id, rows.error());
  return *rows > 0;
}

Result<bool> WorkspaceRepository::TrashMissingProject(const Context& ctx, std::string_view id,
                                                      std::string_view original_dir,
                                                      std::string_view trashed_at) const {
  const std::string project_id = Trimmed(id);
  if (project_id.empty()) return ErrProjectIDRequired;
  const Time at = TimeArg(Trimmed(trashed_at));
  // For a project whose files are gone: project_dir and relative_dir stay as stored, and the empty
  // trash directory records that there is nothing to move back or remove.
  Result<int64_t> rows =
      ExecScoped(ctx, *db_,
                 "UPDATE projects SET status = 'trashed', original_project_dir = ?, "
                 "trash_project_dir = '', trashed_at = ?, updated_at = ?, archived_at = NULL "
                 "WHERE id = ? AND status <> 'trashed'",
                 sqldb::MakeArgs(Trimmed(original_dir), at, at, project_id));
  if (!rows.ok()) {
    return Errorf("trashing project %s without files: %w", project_id, rows.error());
  }
  return *rows > 0;
}

Result<bool> WorkspaceRepository::RestoreProject(const Context& ctx, std::string_view id,
                                                 std::string_view project_dir,
                                                 std::string_view relative_dir,
                                                 std::string_view updated_at) const {
  PLUVO_ASSIGN_OR_RETURN(ProjectLocation location, RequiredLocation(id, project_dir, relative_dir));
  // There is no test of the current status, so an archived project becomes active here too. The
  // original and trash directories are cleared, since the project again lives at project_dir.
  Result<int64_t> rows = ExecScoped(
      ctx, *db_,
      "UPDATE projects SET status = 'active', archived_at = NULL, trashed_at = NULL, "
      "project_dir = ?, relative_dir = ?, original_project_dir = '', trash_project_dir = '', "
      "updated_at = ? WHERE id = ?",
      sqldb::MakeArgs(location.dir, location.relative, TimeArg(Trimmed(updated_at)), location.id));
  if (!rows.ok()) return Errorf("restoring project %s: %w", location.id, rows.error());
  return *rows > 0;
}

Result<bool> WorkspaceRepository::UpdateProjectStorageLocation(const Context& ctx,
                                                               std::string_view id,
                                                               std::string_view project_dir,
                                                               std::string_view relative_dir,
                                                               std::string_view updated_at) const {
  PLUVO_ASSIGN_OR_RETURN(ProjectLocation location, RequiredLocation(id, project_dir, relative_dir));
  const std::string at = Trimmed(updated_at);
  // Changes just where the project is said to live. The status and the original and trash
  // directories stay, and no files are moved here.
  Result<int64_t> rows = ExecScoped(
      ctx, *db_,
      "UPDATE projects SET project_dir = ?, relative_dir = ?, updated_at = ? WHERE id = ?",
      sqldb::MakeArgs(location.dir, location.relative, at.empty() ? db_->Now() : TimeArg(at),
                      location.id));
  if (!rows.ok()) {
    return Errorf("updating project %s storage location: %w", location.id, rows.error());
  }
  return *rows > 0;
}

Result<bool> WorkspaceRepository::DeleteProjectRows(const Context& ctx, sqldb::Handle& tx,
                                                    const std::string& id) const {
  // Reads through the transaction and the account scope first. A missing project leaves with a
  // not-found error, which PermanentlyDeleteProject turns into false.
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, GetProjectOn(ctx, tx, id));

  // The three ids and the time follow the order of the placeholders in kActiveWork. A lease that
  // ends exactly now no longer counts, as the test is strictly greater. The check comes before the
  // first write, so a busy project is refused with nothing changed.
  PLUVO_ASSIGN_OR_RETURN(int64_t active, tx.Get<int64_t>(ctx, kActiveWork, id, id, id, tx.Now()));
  if (active != 0) return ErrProjectHasActiveExecutions;

  // A trashed project's directory is removed after the rows are gone; the pending row lets
  // start-up finish that removal when it was interrupted.
  if (row.status == kProjectStatusTrashed) {
    // Holds the storage mode too, because the projects row is gone by the time
    // PendingProjectDeletions filters on it.
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO project_deletions (project_id, trash_project_dir, created_at, "
                      "storage_mode) VALUES (?, ?, ?, ?)",
                      row.id, row.trash_project_dir, tx.Now(), row.storage_mode)
                  .error());
  }

  Result<int64_t> deleted =
      ExecScoped(ctx, tx, "DELETE FROM projects WHERE id = ?", sqldb::MakeArgs(id));
  if (!deleted.ok()) return Errorf("deleting project: %w", deleted.error());
  if (*deleted == 0) return false;

  // A failure stops at that table and returns its own message; the caller's transaction then fails
  // as a whole, so the project row is not lost while dependents remain.
  for (const DependentTable& table : kDependentTables) {
    if (Error err = tx.Exec(ctx, table.delete_sql, id).error()) {
      return Errorf(table.failure, err);
    }
  }
  return true;
}

Result<bool> WorkspaceRepository::PermanentlyDeleteProject(const Context& ctx,
                                                           std::string_view id) const {
  const std::string project_id = Trimmed(id);
  bool deleted = false;
  // The check for active work, the pending record and the deletes share one transaction, so the
  // pending record cannot remain from a deletion that failed.
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(deleted, DeleteProjectRows(ctx, tx, project_id));
    return Error();
  });
  if (err) {
    // Deleting a project that is already gone is an answer, not a failure, so the call can be
    // repeated.
    if (IsRecordNotFound(err)) return false;
    return Errorf("deleting project %s: %w", project_id, err);
  }
  return deleted;
}

Result<bool> WorkspaceRepository::DeleteProject(const Context& ctx, std::string_view id) const {
  return PermanentlyDeleteProject(ctx, id);
}

Result<std::vector<ProjectDeletionModel>> WorkspaceRepository::PendingProjectDeletions(
    const Context& ctx) const {
  // Covers the deletions of every account, as no scope is added, and leaves out read-only storage
  // modes. The oldest come first, with the id settling equal times.
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<ProjectDeletionModel> pending,
      db_->Select<ProjectDeletionModel>(
          ctx,
          "SELECT project_id, trash_project_dir, created_at, storage_mode FROM project_deletions "
          "WHERE storage_mode = ? ORDER BY created_at, project_id",
          kStorageModeDocumentDB));
  for (ProjectDeletionModel& deletion : pending) {
    deletion.trash_project_dir = LocalDir(deletion.trash_project_dir);
    if (workspace_root_.empty() || strings::TrimSpace(deletion.trash_project_dir).empty()) continue;
    const std::string clean = filepath::Clean(strings::TrimSpace(deletion.trash_project_dir));
    if (WithinRoot(clean, workspace_root_)) continue;
    // A directory in a workspace trash; any other is refused by the deletion as it is.
    const std::string place = PlaceBelowWorkspace(clean);
    // Just a place inside the trash is moved to the current root.
    // "/srv/a/.quorvel-pluvo/trash/projects/x-1" with "/srv/b" as root becomes
    // "/srv/b/.quorvel-pluvo/trash/projects/x-1", whereas "/srv/a/projects/x" is returned as it
    // is.
    if (strings::HasPrefix(place, ".quorvel-pluvo/")) {
      deletion.trash_project_dir = MovedBelow(clean, ManagedRoot(clean), workspace_root_);
    }
  }
  return pending;
}

Error WorkspaceRepository::CompleteProjectDeletion(const Context& ctx,
                                                   std::string_view project_id) const {
  // To be called after the directory has been removed, since this row is what lets start-up find
  // it again. Deleting a row that is no longer there is not an error, so a repeated call does no
  // harm.
  return db_->Exec(ctx, "DELETE FROM project_deletions WHERE project_id = ?", project_id).error();
}

}  // namespace pluvo::repository::projects
