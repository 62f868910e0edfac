/*
 * Keeps project and service records in a SQLite database. Store::Open tries to place a ready-made
 * file, then connects, prepares the schema in a transaction, switches to WAL and narrows the file
 * modes; a failure in any step after the placing closes what was opened and yields no Store. Reads
 * fill ProjectRow or ServiceRow, which are then moved into the public records. Inserts, and the
 * updates and deletes that must hit a row, pass through helpers that turn SQLite's outcome into
 * the two errors defined here. Times are stored as Unix milliseconds.
 */
#include "packages/runtime/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/store/schema.h"
#include "packages/sqldb/row.h"
#include "packages/sqldb/sqlite_driver.h"
#include "packages/sqldb/sqlite_uri.h"

namespace pluvo::runtime::store {
namespace {

// These are extended result codes, with SQLite's general constraint code 19 in the low byte: 6 *
// 256 + 19 = 1555 and 8 * 256 + 19 = 2067. Comparing with 19 alone would also take in failed CHECK
// and foreign key constraints.
constexpr int kSQLiteConstraintPrimaryKey = 1555;
constexpr int kSQLiteConstraintUnique = 2067;

constexpr std::string_view kProjectColumns =
    "SELECT id, repository, revision, ecosystem, state, relative_dir, data_relative_dir, "
    "spec_json, installed_at_ms FROM projects";
constexpr std::string_view kServiceColumns =
    "SELECT id, project_id, target, state, pid, relative_dir, endpoints_json, started_at_ms, "
    "stopped_at_ms, error FROM services";

// SqlColumns pairs each column with its member, so the order in which the members are declared
// does not matter. A new column has to be added to kProjectColumns, SqlColumns and Record alike.
struct ProjectRow {
  int64_t installed_at_ms = 0;
  static auto SqlColumns() {
    return std::make_tuple(
        sqldb::Col("id", &ProjectRow::id), sqldb::Col("repository", &ProjectRow::repository),
        sqldb::Col("revision", &ProjectRow::revision),
        sqldb::Col("ecosystem", &ProjectRow::ecosystem), sqldb::Col("state", &ProjectRow::state),
        sqldb::Col("relative_dir", &ProjectRow::relative_dir),
        sqldb::Col("data_relative_dir", &ProjectRow::data_relative_dir),
        sqldb::Col("spec_json", &ProjectRow::spec_json),
        sqldb::Col("installed_at_ms", &ProjectRow::installed_at_ms));
  }
  std::string id, repository, revision, ecosystem, state, relative_dir, data_relative_dir,
      spec_json;

  // Consumes the row, hence the && qualifier. The values fill ProjectRecord by position, and the
  // first eight are all strings, so swapping two of them would still compile.
  ProjectRecord Record() && {
    return {std::move(id),
            std::move(repository),
            std::move(revision),
            std::move(ecosystem),
            std::move(state),
            std::move(relative_dir),
            std::move(data_relative_dir),
            std::move(spec_json),
            Time::FromUnixMilli(installed_at_ms)};
  }
};

struct ServiceRow {
  std::string id, project_id, target, state, relative_dir, endpoints_json, error;
  int64_t pid = 0;
  int64_t started_at_ms = 0;
  int64_t stopped_at_ms = 0;
  static auto SqlColumns() {
    return std::make_tuple(
        sqldb::Col("id", &ServiceRow::id), sqldb::Col("project_id", &ServiceRow::project_id),
        sqldb::Col("target", &ServiceRow::target), sqldb::Col("state", &ServiceRow::state),
        sqldb::Col("pid", &ServiceRow::pid), sqldb::Col("relative_dir", &ServiceRow::relative_dir),
        sqldb::Col("endpoints_json", &ServiceRow::endpoints_json),
        sqldb::Col("started_at_ms", &ServiceRow::started_at_ms),
        sqldb::Col("stopped_at_ms", &ServiceRow::stopped_at_ms),
        sqldb::Col("error", &ServiceRow::error));
  }

  ServiceRecord Record() && {
    ServiceRecord r;
    r.id = std::move(id);
    r.project_id = std::move(project_id);
    r.target = std::move(target);
    r.state = std::move(state);
    r.pid = pid;
    r.relative_dir = std::move(relative_dir);
    r.endpoints_json = std::move(endpoints_json);
    r.started_at = Time::FromUnixMilli(started_at_ms);
    // 0 in the column means not stopped; stopped_at then keeps its default and does not become the
    // first moment of 1970.
    if (stopped_at_ms != 0) r.stopped_at = Time::FromUnixMilli(stopped_at_ms);
    r.error = std::move(error);
    return r;
  }
};

// The tail must begin with a space, since nothing is put between the two parts.
std::string Query(std::string_view columns, std::string_view tail) {
  std::string sql(columns);
  sql.append(tail);
  return sql;
}

// The JSON columns are declared BLOB, and such a column does not convert what it is given, so the
// JSON is bound as bytes.
sqldb::Bytes AsBytes(std::string_view text) { return sqldb::Bytes(text.begin(), text.end()); }

// Stores an unset time as 0, which the CHECK constraints accept and which ServiceRow::Record reads
// back as no stop time.
int64_t Millis(const Time& t) { return t.IsZero() ? 0 : t.UnixMilli(); }

Error MapInsertError(const Error& err) {
  const int code = sqldb::SQLiteCode(err);
  if (code == kSQLiteConstraintPrimaryKey || code == kSQLiteConstraintUnique) {
    // Wraps both errors, so a caller can test for ErrRecordExists and still find SQLite's own
    // error beneath it.
    return Errorf("%w: %w", ErrRecordExists(), err);
  }
  return err;
}

Error RequireChange(const Result<sqldb::ExecResult>& result) {
  if (!result.ok()) return result.error();
  // SQLite counts the rows that the WHERE clause matched, even if the new values equal the old
  // ones. Zero therefore means that no row has the id, not that nothing differed.
  if (result->rows_affected == 0) return ErrRecordNotFound();
  return Error();
}

}  // namespace

// Distinct from sqldb::ErrRecordNotFound, which the getters translate into this one. The local
// static is made on first use and shared by all callers, so errors can be compared with it.
const Error& ErrRecordNotFound() {
  static const Error err = Sentinel("state record not found", ErrorKind::kNotFound);
  return err;
}

const Error& ErrRecordExists() {
  static const Error err = Sentinel("state record already exists", ErrorKind::kConflict);
  return err;
}

namespace {

// The state database and its journal files are the owner's alone, like the workspace's.
Error SecureFiles(std::string_view path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = std::string(path) + suffix;
    // A missing file is no failure: the log files need not exist, and a ":memory:" database has
    // none at all.
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      return Errorf("secure Runtime state database: %w", SysError("chmod", file, errno));
    }
  }
  return Error();
}

// lstat does not follow links, so a dangling symlink counts as present. So does a path that cannot
// be examined, for example for lack of permission; PlaceNewStore then leaves it alone.
bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Results are ignored because some or all of the four files may not exist.
void RemoveBuild(const std::string& temp) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((temp + suffix).c_str());
  }
}

// The hidden files of builds a killed open left in dir: the caller holds the directory's
// lock, so no other open is writing one.
void RemoveKilledBuilds(const std::string& dir, const std::string& temp_prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> killed;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    // mkostemp's six characters follow the prefix.
    if (name.size() == temp_prefix.size() + 6 && name.starts_with(temp_prefix)) {
      // The length test passes over names such as ".x.new-abcdef-wal"; RemoveBuild takes those
      // away along with their main file. Names are collected first and unlinked after closedir, so
      // the directory does not change while it is being read.
      killed.emplace_back(name);
    }
  }
  ::closedir(d);
  for (const std::string& name : killed) RemoveBuild(filepath::Join(dir, name));
}

// A state file that does not exist yet starts as the build's image of a new one (the file
// the same build makes with no syncs, folded out of its log), written beside its place and
// moved in whole, with one sync of the file and one of its directory: built in place, its
// schema and then its change to WAL would each sync the journal, the directory and the file.
// A crash meanwhile leaves at most the hidden file being written, never a partial state
// file; any failure leaves the open to create the file in place as before.
void PlaceNewStore(std::string_view path) {
  if (path == ":memory:") return;
  Result<std::string> absolute = filepath::Abs(path);
  if (!absolute.ok()) return;
  // A log or journal without its main file belongs to an earlier database, and SQLite would
  // consult it when opening a file of that name. Nothing is placed beside one.
  for (const char* suffix : {"", "-wal", "-journal"}) {
    if (!Absent(*absolute + suffix)) return;
  }
  const std::string dir = filepath::Dir(*absolute);
  // For /data/state.db the pattern is /data/.state.db.new-XXXXXX. Staying in the same directory
  // keeps both names on one filesystem, without which the rename would fail.
  const std::string temp_prefix = "." + filepath::Base(*absolute) + ".new-";
  RemoveKilledBuilds(dir, temp_prefix);
  std::string temp = filepath::Join(dir, temp_prefix + "XXXXXX");
  // mkostemp writes the chosen characters over the X's, so from here on temp holds the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return;
  const std::string_view image = internal::BuiltStoreImage();
  bool written = true;
  // write may take only part of the data: if 4096 of 8192 bytes go out, the next round starts at
  // 4096. An interrupted call is repeated; any other error, or a count of 0, ends the loop with
  // written false.
  for (size_t done = 0; written && done < image.size();) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  // Never over a file another process made meanwhile.
  if (!synced ||
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, absolute->c_str(), RENAME_NOREPLACE) != 0) {
    RemoveBuild(temp);
    return;
  }
  // Makes the new name itself durable. The file is already whole and in place, so a failure here
  // does not stop the open.
  fsops::SyncDir(dir).Ignore();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  // Reports no error: if nothing was placed, PrepareSchema finds an empty database and creates the
  // schema, and a placed file goes through its checks like any existing one.
  PlaceNewStore(path);
  PLUVO_ASSIGN_OR_RETURN(std::string connection, internal::ConnectionString(path));
  Result<std::unique_ptr<sqldb::Driver>> driver = sqldb::NewSQLiteDriver(connection);
  if (!driver.ok()) return Errorf("open Runtime state database: %w", driver.error());
  // Each connection to a plain ":memory:" database would see a separate, empty one, so a single
  // kept connection is what makes that path work.
  std::shared_ptr<sqldb::DB> db =
      sqldb::DB::Open(std::move(driver).value(), {.max_open = 1, .max_idle = 1});
  const Context ctx = Context::Background();
  if (Error err = db->Transaction(
          ctx, [&](sqldb::Handle& tx) { return internal::PrepareSchema(ctx, tx); })) {
    db->Close().Ignore();
    return err;
  }
  // Has to follow the transaction, since SQLite cannot switch to WAL inside one. On a file that is
  // already in WAL mode it changes nothing.
  if (Error err = db->Exec(ctx, "PRAGMA journal_mode = WAL").error()) {
    db->Close().Ignore();
    return Errorf("configure Runtime state database: %w", err);
  }
  // Comes after the switch to WAL, so that log files created by then are covered too.
  if (Error err = SecureFiles(path)) {
    db->Close().Ignore();
    return err;
  }
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

// Drops the error of the close; a caller that needs it must call Close itself.
Store::~Store() { Close().Ignore(); }

Error Store::Close() { return db_->Close(); }

Error Store::CreateProject(const Context& ctx, const ProjectRecord& r) {
  return MapInsertError(
      db_->Exec(ctx,
                "INSERT INTO projects (id, repository, revision, ecosystem, state, relative_dir, "
                "data_relative_dir, spec_json, installed_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                r.id, r.repository, r.revision, r.ecosystem, r.state, r.relative_dir,
                r.data_relative_dir, AsBytes(r.spec_json), Millis(r.installed_at))
          .error());
}

// Uses UPDATE, not INSERT OR REPLACE: a replace deletes the old row first, and the cascade would
// take the project's services with it.
Error Store::ReplaceProject(const Context& ctx, const ProjectRecord& r) {
  return RequireChange(db_->Exec(
      ctx,
      "UPDATE projects SET repository = ?, revision = ?, ecosystem = ?, state = ?, "
      "relative_dir = ?, data_relative_dir = ?, spec_json = ?, installed_at_ms = ? WHERE id = ?",
      r.repository, r.revision, r.ecosystem, r.state, r.relative_dir, r.data_relative_dir,
      AsBytes(r.spec_json), Millis(r.installed_at), r.id));
}

Result<ProjectRecord> Store::GetProject(const Context& ctx, std::string_view id) {
  Result<ProjectRow> row = db_->Get<ProjectRow>(ctx, Query(kProjectColumns, " WHERE id = ?"), id);
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return ErrRecordNotFound();
    return row.error();
  }
  return std::move(row).value().Record();
}

Result<std::vector<ProjectRecord>> Store::ListProjects(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<ProjectRow> rows,
                         db_->Select<ProjectRow>(ctx, Query(kProjectColumns, " ORDER BY id")));
  std::vector<ProjectRecord> out;
  out.reserve(rows.size());
  for (ProjectRow& row : rows) out.push_back(std::move(row).Record());
  return out;
}

// The table's CHECK accepts only a JSON object, so a spec such as [] is refused and the stored one
// stays.
Error Store::UpdateProjectSpec(const Context& ctx, std::string_view id,
                               std::string_view spec_json) {
  return RequireChange(
      db_->Exec(ctx, "UPDATE projects SET spec_json = ? WHERE id = ?", AsBytes(spec_json), id));
}

// The foreign key's cascade removes the project's services as well, active ones included. SQLite
// leaves cascaded rows out of the affected count, so the result speaks for the project row alone.
Error Store::DeleteProject(const Context& ctx, std::string_view id) {
  return RequireChange(db_->Exec(ctx, "DELETE FROM projects WHERE id = ?", id));
}

// The project must already exist. If it does not, the foreign key error comes back as SQLite's
// own, because MapInsertError translates only duplicate keys.
Error Store::CreateService(const Context& ctx, const ServiceRecord& r) {
  return MapInsertError(
      db_->Exec(ctx,
                "INSERT INTO services (id, project_id, target, state, pid, relative_dir, "
                "endpoints_json, started_at_ms, stopped_at_ms, error) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                r.id, r.project_id, r.target, r.state, r.pid, r.relative_dir,
                AsBytes(r.endpoints_json), Millis(r.started_at), Millis(r.stopped_at), r.error)
          .error());
}

// Writes just the five columns that change during a service's life. Differences in project_id,
// target, relative_dir or started_at are not stored, and an unset stopped_at resets the column to
// 0.
Error Store::UpdateService(const Context& ctx, const ServiceRecord& r) {
  return RequireChange(db_->Exec(ctx,
                                 "UPDATE services SET state = ?, pid = ?, endpoints_json = ?, "
                                 "stopped_at_ms = ?, error = ? WHERE id = ?",
                                 r.state, r.pid, AsBytes(r.endpoints_json), Millis(r.stopped_at),
                                 r.error, r.id));
}

Result<ServiceRecord> Store::GetService(const Context& ctx, std::string_view id) {
  Result<ServiceRow> row = db_->Get<ServiceRow>(ctx, Query(kServiceColumns, " WHERE id = ?"), id);
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return ErrRecordNotFound();
    return row.error();
  }
  return std::move(row).value().Record();
}

namespace {

// Converts each row as it arrives, reusing one scanner for the whole query. The callback must not
// query db itself, as the only connection is busy until the rows end. On an error the rows
// gathered so far are dropped.
Result<std::vector<ServiceRecord>> SelectServices(const Context& ctx, sqldb::DB& db,
                                                  std::string sql, sqldb::Args args) {
  std::vector<ServiceRecord> out;
  sqldb::RowScanner<ServiceRow> scanner;
  PLUVO_TRY(db.QueryArgs(ctx, sql, std::move(args), [&](const sqldb::Row& row) -> Error {
    ServiceRow item;
    PLUVO_TRY(scanner.Scan(row, &item));
    out.push_back(std::move(item).Record());
    return Error();
  }));
  return out;
}

}  // namespace

// The state list repeats the condition of the services_active index. SQLite uses a partial index
// only when the query implies its condition, so change the two together.
Result<std::vector<ServiceRecord>> Store::ActiveServices(const Context& ctx) {
  return SelectServices(
      ctx, *db_, Query(kServiceColumns, " WHERE state IN ('starting', 'running') ORDER BY id"), {});
}

// Touches every active row, whichever session wrote it, so services already recorded by the
// current session would be marked too. An error text already present is kept, pid stays as it was,
// and finding no active row is a success.
Error Store::MarkServicesInterrupted(const Context& ctx) {
  return db_
      ->Exec(ctx,
             "UPDATE services SET state = 'interrupted', stopped_at_ms = ?, "
             "error = CASE WHEN error = '' THEN 'Runtime session ended before a clean stop' "
             "ELSE error END WHERE state IN ('starting', 'running')",
             Time::Now().UnixMilli())
      .error();
}

// The table's CHECK leaves stopped, failed and interrupted as the states that can match. The
// latest stop comes first; rows marked by one MarkServicesInterrupted call share a stop time, and
// the id then settles their order.
Result<std::vector<ServiceRecord>> Store::CompletedServices(const Context& ctx,
                                                            std::string_view project_id) {
  return SelectServices(ctx, *db_,
                        Query(kServiceColumns,
                              " WHERE project_id = ? AND state NOT IN ('starting', 'running') "
                              "ORDER BY stopped_at_ms DESC, id DESC"),
                        {sqldb::ToValue(project_id)});
}

// The state test in the statement itself protects an active service from deletion. The affected
// count is not checked, so an active or unknown id returns success with nothing deleted.
Error Store::DeleteCompletedService(const Context& ctx, std::string_view id) {
  return db_
      ->Exec(ctx, "DELETE FROM services WHERE id = ? AND state NOT IN ('starting', 'running')", id)
      .error();
}

}  // namespace pluvo::runtime::store
