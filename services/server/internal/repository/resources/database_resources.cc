#include "services/server/internal/repository/resources/database_resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/schemaimage/schema_image.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::resources {

class StagedDatabaseFiles {
 public:
  void Add(std::unique_ptr<schemaimage::StagedImage> image) {
    if (image) images_.push_back(std::move(image));
  }

  // Moves every staged file whose path is one of paths and still absent into place, and
  // flushes each directory that received one once; removes the rest. The paths placed.
  std::set<std::string> Place(const std::set<std::string>& paths) {
    std::set<std::string> placed;
    std::set<std::string> dirs;
    for (std::unique_ptr<schemaimage::StagedImage>& image : images_) {
      if (paths.count(image->path()) > 0 && image->Place()) {
        placed.insert(image->path());
        dirs.insert(filepath::Dir(image->path()));
      }
    }
    images_.clear();
    // The names must last as well as the bytes; the files are there either way, so a
    // failed flush is only logged.
    for (const std::string& dir : dirs) platform::fsutil::SyncDirAfterChange(dir);
    return placed;
  }

 private:
  std::vector<std::unique_ptr<schemaimage::StagedImage>> images_;
};

namespace internal {

// The private parts an open fills in.
struct ResourcesAccess {
  static void AddPool(DatabaseResources& resources, std::shared_ptr<sqldb::DB> pool) {
    resources.pools_.push_back(std::move(pool));
  }
  static upgrade::MigrationLease& SetLease(DatabaseResources& resources,
                                           upgrade::MigrationLease lease) {
    resources.lease_ = std::make_unique<upgrade::MigrationLease>(std::move(lease));
    return *resources.lease_;
  }
};

}  // namespace internal

namespace {

using internal::ResourcesAccess;

void Report(const DatabaseOpenOptions& options, std::string_view phase, std::string_view role) {
  if (options.progress) {
    options.progress(upgrade::MigrationProgress{std::string(phase), std::string(role)});
  }
}

bool Blank(const std::string& path) { return strings::TrimSpace(path).empty(); }

struct Roles {
  std::string workspace = config::kDatabaseRoleWorkspace;
  std::string settings = config::kDatabaseRoleSettings;
};

// Two names of one file hold both roles' objects.
Roles RolesOf(const std::string& workspace, const std::string& settings) {
  Roles roles;
  if (!workspace.empty() && !settings.empty()) {
    std::optional<std::string> a = SQLiteResourceKey(workspace);
    std::optional<std::string> b = SQLiteResourceKey(settings);
    if (a && b && *a == *b) {
      roles.workspace = config::kDatabaseRoleCombined;
      roles.settings = config::kDatabaseRoleCombined;
    }
  }
  return roles;
}

// The objects a new file of role must hold; nothing when they cannot be had (the schema
// check of the open reports why).
std::optional<std::vector<SchemaObject>> NewFileObjects(const std::string& role) {
  Result<std::vector<SchemaObject>> objects =
      migrations::MigrationSchemaCatalog().ObjectsAt(kCurrentSchemaSet, role);
  if (!objects.ok()) return std::nullopt;
  return std::move(objects).value();
}

// The file a new database of connection starts as: only plain files of the default open, as
// a URI that picks a mode or a file system may not mean a file created here.
std::optional<std::string> NewFilePath(const std::string& connection) {
  if (Blank(connection) || strings::HasPrefix(connection, "file:")) return std::nullopt;
  return SQLiteFilesystemPath(connection);
}

std::shared_ptr<StagedDatabaseFiles> StageSQLiteFiles(const std::string& workspace,
                                                      const std::string& settings) {
  auto staged = std::make_shared<StagedDatabaseFiles>();
  const Roles roles = RolesOf(workspace, settings);
  std::set<std::string> files;
  for (const auto& [connection, role] :
       {std::pair{workspace, roles.workspace}, std::pair{settings, roles.settings}}) {
    std::optional<std::string> file = NewFilePath(connection);
    if (!file || !files.insert(*file).second) continue;
    staged->Add(schemaimage::StagedImage::Begin(*file, role, kCurrentSchemaVersion,
                                                [role = role] { return NewFileObjects(role); }));
  }
  return staged;
}

// Opens the files of one call, each once: a second role on a file already opened gets the
// same handle, so one file never has two pools.
class SQLiteRoleOpener {
 public:
  // placed: the files this open has just made from the build's images.
  SQLiteRoleOpener(DatabaseResources& resources, upgrade::MigrationLease& lease,
                   std::set<std::string> placed)
      : resources_(resources), lease_(lease), placed_(std::move(placed)) {}

  Result<std::shared_ptr<sqldb::DB>> Open(const Context& ctx, const std::string& path,
                                          std::string_view role) {
    if (Blank(path)) return std::shared_ptr<sqldb::DB>();
    std::optional<std::string> key = SQLiteResourceKey(path);
    std::shared_ptr<sqldb::DB> db;
    if (key) {
      auto found = by_key_.find(*key);
      if (found != by_key_.end()) db = found->second;
    }
    if (db) {
      PLUVO_TRY(CheckSchema(ctx, *db, role));
      return db;
    }
    PLUVO_ASSIGN_OR_RETURN(
        db, ConnectChecked(ctx, path, role, key ? lease_.TakeInspected(*key) : nullptr, placed_));
    Keep(key, db);
    return db;
  }

  // A file of its own, opened on another thread while this opener opens the other: its pool
  // is the start-up check's when it read the file (taken here, as the lease is not shared),
  // and is kept only by Adopt, so that pools stay in the order of the calls.
  class Separate {
   public:
    Separate(SQLiteRoleOpener& opener, const Context& ctx, std::string path, std::string role)
        : path_(std::move(path)), role_(std::move(role)) {
      key_ = SQLiteResourceKey(path_);
      std::shared_ptr<sqldb::DB> inspected = key_ ? opener.lease_.TakeInspected(*key_) : nullptr;
      thread_ = StartThreadOrRun(
          [this, ctx, inspected = std::move(inspected), &placed_files = opener.placed_]() mutable {
            opened_ = ConnectChecked(ctx, path_, role_, std::move(inspected), placed_files);
          });
    }
    Separate(const Separate&) = delete;
    Separate& operator=(const Separate&) = delete;
    // A pool nobody adopted is closed, whatever way the open ends.
    ~Separate() {
      Wait();
      if (opened_.ok() && *opened_) (*opened_)->Close().Ignore();
    }

    void Wait() {
      if (thread_.joinable()) thread_.join();
    }

    // The open's answer once done; a pool it opened then belongs to the opener's resources.
    Result<std::shared_ptr<sqldb::DB>> Adopt(SQLiteRoleOpener& opener) {
      Wait();
      if (!opened_.ok()) return opened_.error();
      std::shared_ptr<sqldb::DB> db = std::move(*opened_);
      opened_ = std::shared_ptr<sqldb::DB>();
      opener.Keep(key_, db);
      return db;
    }

   private:
    std::string path_;
    std::string role_;
    std::optional<std::string> key_;
    Result<std::shared_ptr<sqldb::DB>> opened_ = std::shared_ptr<sqldb::DB>();
    std::jthread thread_;  // last: joined before the members it writes go
  };

  // Connect, then the schema check of a file that did not come from the build's image. A file
  // this open made through SQLite that fails (a full disk) is removed again while it holds no
  // byte: the next start is a first start too, where the empty file would be refused as
  // damage.
  static Result<std::shared_ptr<sqldb::DB>> ConnectChecked(
      const Context& ctx, const std::string& path, std::string_view role,
      std::shared_ptr<sqldb::DB> inspected, const std::set<std::string>& placed_files) {
    std::optional<std::string> file = NewFilePath(path);
    const bool made_here = !inspected && file && !Exists(*file);
    bool placed = false;
    Result<std::shared_ptr<sqldb::DB>> db =
        Connect(ctx, path, role, std::move(inspected), placed_files, &placed);
    Error err = db.ok() ? Error() : db.error();
    if (!err && !placed) {
      err = CheckSchema(ctx, **db, role);
      if (err) err = Join(err, (*db)->Close());
    }
    if (!err) return db;
    if (made_here && !placed) RemoveUnwrittenFile(*file);
    return err;
  }

  // *placed: the file was made from the build's image, here or before the open. It is that
  // image byte for byte, which the build made through the schema statements of the same
  // catalog, so it needs no schema check.
  static Result<std::shared_ptr<sqldb::DB>> Connect(const Context& ctx, const std::string& path,
                                                    std::string_view role,
                                                    std::shared_ptr<sqldb::DB> inspected,
                                                    const std::set<std::string>& placed_files,
                                                    bool* placed) {
    // The start-up check's pool has read the schema already.
    if (inspected) return AdoptSQLite(ctx, std::move(inspected), path);
    std::optional<std::string> file = NewFilePath(path);
    *placed = file && (placed_files.count(*file) > 0 || PlaceNewFile(*file, role));
    return OpenSQLite(ctx, path);
  }

  // A file the upgrade brought here has the migrated lineage's structure, which only the
  // migration catalog knows.
  static Error CheckSchema(const Context& ctx, sqldb::DB& db, std::string_view role) {
    return EnsureSchema(ctx, db, role, migrations::MigrationSchemaCatalog());
  }

  void Keep(const std::optional<std::string>& key, const std::shared_ptr<sqldb::DB>& db) {
    ResourcesAccess::AddPool(resources_, db);
    if (key) by_key_.emplace(*key, db);
  }

  static bool Exists(const std::string& file) {
    struct stat st;
    return ::lstat(file.c_str(), &st) == 0;
  }

  // What SQLite made of a new file before a write failed: the file, still without a byte,
  // and the logs beside it, which hold nothing while it is empty. Only under the start-up
  // locks, so no other start can have made it meanwhile.
  static void RemoveUnwrittenFile(const std::string& file) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
    for (const char* suffix : {"-wal", "-shm", ""}) ::unlink((file + suffix).c_str());
    platform::fsutil::SyncDirAfterChange(filepath::Dir(file));
  }

  // A file that does not exist yet and was not staged (it was there when the open began)
  // starts as the build's image of its empty schema all the same. Safe beside an open of
  // another file.
  static bool PlaceNewFile(const std::string& file, std::string_view role) {
    return schemaimage::PlaceSchemaImage(
        file, role, kCurrentSchemaVersion,
        [role = std::string(role)] { return NewFileObjects(role); });
  }

 private:
  DatabaseResources& resources_;
  upgrade::MigrationLease& lease_;
  std::map<std::string, std::shared_ptr<sqldb::DB>> by_key_;
  const std::set<std::string> placed_;
};

Result<std::shared_ptr<DatabaseResources>> OpenPostgresResources(
    const Context& ctx, const std::string& workspace_path, const config::DatabaseConfig& database,
    const DatabaseOpenOptions& options) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, OpenPostgres(ctx, database));
  auto resources = std::make_shared<DatabaseResources>();
  resources->postgres = database;
  resources->workspace_db = db;
  resources->settings_db = db;
  ResourcesAccess::AddPool(*resources, db);

  Report(options, kPhaseSchemaCheck, config::kDatabaseRoleCombined);
  const std::string backups =
      filepath::Join(filepath::Dir(workspace_path), kPostgresBackupsDirName);
  if (Error err = EnsurePostgresSchema(ctx, *db, database, backups)) {
    resources->Close().Ignore();
    return err;
  }
  Report(options, kPhaseBusinessWritesAllowed, config::kDatabaseRoleCombined);
  return resources;
}

Result<std::shared_ptr<DatabaseResources>> OpenSQLiteResources(const Context& ctx,
                                                               const std::string& workspace_path,
                                                               const std::string& settings_path,
                                                               const DatabaseOpenOptions& options) {
  if (Blank(workspace_path) && Blank(settings_path)) {
    return Error("at least one database path is required", ErrorKind::kInvalidInput);
  }
  // A blank path names no database anywhere: neither the upgrade nor the open sees a file.
  const std::string workspace = Blank(workspace_path) ? std::string() : workspace_path;
  const std::string settings = Blank(settings_path) ? std::string() : settings_path;
  // A first start's images are written and synced while the upgrade inspects the files.
  std::shared_ptr<StagedDatabaseFiles> staged =
      options.staged ? options.staged : StageSQLiteFiles(workspace, settings);

  upgrade::UpgradeOptions upgrade_options;
  upgrade_options.progress = options.progress;
  upgrade_options.free_bytes = options.free_bytes;
  PLUVO_ASSIGN_OR_RETURN(
      upgrade::MigrationLease prepared,
      upgrade::PrepareDatabaseMigration(ctx, workspace, settings, upgrade_options));

  auto resources = std::make_shared<DatabaseResources>();
  upgrade::MigrationLease& lease = ResourcesAccess::SetLease(*resources, std::move(prepared));
  auto fail = [&](const Error& err) -> Error { return Join(err, resources->Close()); };

  const Roles roles = RolesOf(workspace, settings);
  const std::string& workspace_role = roles.workspace;
  const std::string& settings_role = roles.settings;

  // Now that no other start can make or upgrade them, the staged files still absent are
  // moved into place, their directory flushed once for both.
  std::set<std::string> new_files;
  for (const std::string& connection : {workspace, settings}) {
    if (std::optional<std::string> file = NewFilePath(connection)) new_files.insert(*file);
  }
  SQLiteRoleOpener opener(*resources, lease, staged->Place(new_files));
  staged.reset();
  // Two files of their own are opened side by side: each waits for syncs and schema reads of
  // its own (a first start places both images), which need not follow one another. The
  // workspace's answer still comes first, and its pool stays the first.
  std::optional<SQLiteRoleOpener::Separate> settings_open;  // joined on every way out
  if (!workspace.empty() && !settings.empty() && settings_role != config::kDatabaseRoleCombined) {
    settings_open.emplace(opener, ctx, settings, settings_role);
  }
  Result<std::shared_ptr<sqldb::DB>> workspace_db = opener.Open(ctx, workspace, workspace_role);
  if (settings_open) settings_open->Wait();
  if (!workspace_db.ok()) {
    settings_open.reset();  // closes a pool it opened
    return fail(Errorf("opening workspace database resources: %w", workspace_db.error()));
  }
  resources->workspace_db = *workspace_db;
  Result<std::shared_ptr<sqldb::DB>> settings_db =
      settings_open ? settings_open->Adopt(opener) : opener.Open(ctx, settings, settings_role);
  if (!settings_db.ok()) {
    return fail(Errorf("opening settings database resources: %w", settings_db.error()));
  }
  resources->settings_db = *settings_db;

  if (Error err = ctx.Err()) return fail(err);
  if (Error err = lease.CloseInspected()) return fail(err);
  if (Error err = lease.AllowBusinessWrites()) return fail(err);
  Report(options, kPhaseBusinessWritesAllowed, "");
  // Start-ups may proceed again; the use locks stay until Close.
  if (lease.startup) {
    Error err = lease.startup->Close();
    lease.startup.reset();
    if (err) return fail(err);
  }
  return resources;
}

}  // namespace

std::shared_ptr<StagedDatabaseFiles> StageDatabaseFiles(const std::string& workspace_path,
                                                        const std::string& settings_path,
                                                        const config::DatabaseConfig& database) {
  Result<config::DatabaseConfig> normalized = config::NormalizeDatabaseConfig(database);
  if (!normalized.ok() || normalized->driver == config::kDriverPostgres) return nullptr;
  return StageSQLiteFiles(Blank(workspace_path) ? std::string() : workspace_path,
                          Blank(settings_path) ? std::string() : settings_path);
}

DatabaseResources::~DatabaseResources() { Close().Ignore(); }

Error DatabaseResources::Close() {
  std::call_once(close_once_, [this] {
    std::vector<Error> errs;
    for (auto it = pools_.rbegin(); it != pools_.rend(); ++it) errs.push_back((*it)->Close());
    if (lease_) errs.push_back(lease_->Close());
    close_result_ = Join(errs);
  });
  return close_result_;
}

Result<std::shared_ptr<DatabaseResources>> OpenDatabaseResourcesWithOptions(
    const Context& ctx, const std::string& workspace_path, const std::string& settings_path,
    const DatabaseOpenOptions& options) {
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig database,
                         config::NormalizeDatabaseConfig(options.database));
  if (database.driver == config::kDriverPostgres) {
    return OpenPostgresResources(ctx, workspace_path, database, options);
  }
  return OpenSQLiteResources(ctx, workspace_path, settings_path, options);
}

Error CloseDatabaseResources(const std::shared_ptr<DatabaseResources>& resources) {
  return resources ? resources->Close() : Error();
}

}  // namespace pluvo::repository::resources
