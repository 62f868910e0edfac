/*
 * Runs the one-shot database and storage operations selected by command-line flags, and folds the
 * PostgreSQL flags into a database configuration. RunDatabaseOperation checks the flag combination
 * first, then runs a single operation and tells its caller whether one was asked for. The
 * operations read the database from the ServerConfig, not from the flags, so ApplyPostgresFlags
 * has to have changed that configuration beforehand for an endpoint or name to count. Describing,
 * initializing and uploading end in a JSON document on env.out; a plain backup or a restore prints
 * nothing here.
 */
#include "services/server/cmd/pluvo-server/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/url.h"
#include "services/server/internal/config/environment.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/repository/postgres/backup.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/resources/database_resources.h"
#include "services/server/internal/repository/upgrade/startup.h"
#include "services/server/internal/service/assetstorage/new_storage.h"
#include "services/server/internal/service/assetstorage/stream.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::cmd {
namespace {

constexpr char kEndpointInvalid[] =
    "postgres-endpoint must be a PostgreSQL URL without credentials";
constexpr char kPasswordInURL[] = "passwords must be supplied through Vesk environment variables";
constexpr char kDatabaseNameInvalid[] =
    "postgres-database requires postgres and a lowercase database name of at most 63 characters";
constexpr char kConnectionInvalid[] = "invalid PostgreSQL connection configuration";

// Whether a pair of the raw query names one of the keys, judged by its key alone: a pair
// the lenient reader skips for its value still reaches the driver under that key.
bool NamesQueryKey(std::string_view raw, std::initializer_list<std::string_view> keys) {
  for (const std::string& pair : strings::Split(raw, "&")) {
    // The key is decoded before it is compared, so "pass%77ord=x" counts as "password". Without a
    // "=" find gives npos and the whole pair is the key.
    std::optional<std::string> key =
        PercentDecode(std::string_view(pair).substr(0, pair.find('=')), true);
    if (key && std::find(keys.begin(), keys.end(), *key) != keys.end()) return true;
  }
  return false;
}

// The name must start with a letter, so "studio_2" passes and "2studio" does not; 63 bytes is
// PostgreSQL's usual identifier limit. No quote, space, slash or percent sign gets through, which
// is what lets ApplyDatabaseName put the name into either DSN form without escaping.
bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Error ApplyEndpoint(const std::string& endpoint, config::DatabaseConfig* database) {
  Result<URL> url = ParseURL(endpoint);
  if (!url.ok() || (url->scheme != "postgres" && url->scheme != "postgresql")) {
    return Error(kEndpointInvalid, ErrorKind::kInvalidInput);
  }
  // A user name alone is accepted; a password is refused both before the host and as a query
  // parameter.
  if ((url->user && url->user->has_password) ||
      NamesQueryKey(url->raw_query, {"password", "sslpassword"})) {
    return Error(kPasswordInURL, ErrorKind::kInvalidInput);
  }
  // Changes go into a copy that keeps the other database settings, and the caller's configuration
  // is replaced only once normalization has succeeded.
  config::DatabaseConfig next = *database;
  next.driver = config::kDriverPostgres;
  next.dsn = endpoint;
  PLUVO_ASSIGN_OR_RETURN(*database, config::NormalizeDatabaseConfig(next));
  return Error();
}

// Selects the database within an existing DSN. The driver is trimmed and lowercased for the
// comparison because the configuration may not have been normalized when no endpoint was given.
Error ApplyDatabaseName(const std::string& name, config::DatabaseConfig* database) {
  if (strings::ToLowerASCII(strings::TrimSpaceCopy(database->driver)) != config::kDriverPostgres ||
      !ValidDatabaseName(name)) {
    return Error(kDatabaseNameInvalid, ErrorKind::kInvalidInput);
  }
  const std::string& dsn = database->dsn;
  if (dsn.rfind("postgres://", 0) != 0 && dsn.rfind("postgresql://", 0) != 0) {
    // In the keyword form libpq lets the last of repeated keywords win, so the appended dbname
    // overrides an earlier one: "host=db dbname=a" becomes "host=db dbname=a dbname='b'".
    database->dsn += " dbname='" + name + "'";
    return Error();
  }
  Result<URL> url = ParseURL(dsn);
  if (!url.ok()) return Error(kConnectionInvalid, ErrorKind::kInvalidInput);
  // A malformed pair (a ";" or a bad escape) is skipped, as a lenient reader would.
  std::vector<std::pair<std::string, std::string>> query =
      ParseQuery(url->raw_query, QuerySemicolon::kDropsPair);
  std::erase_if(query, [](const auto& pair) { return pair.first == "dbname"; });
  url->path = "/" + name;
  // The raw path still spells the old database and must not outlive the path it belonged to.
  url->raw_path.clear();
  url->raw_query = EncodeQuery(query);
  database->dsn = url->String();
  return Error();
}

struct InitializeDocument {  // keys in alphabetical order
  std::string driver;
  bool initialized = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("driver", &InitializeDocument::driver),
                      json::Field("initialized", &InitializeDocument::initialized));
};

// DescribeDatabase fills this by position, and version and target have the same type, so swapping
// their declarations would compile and report them the wrong way round.
struct PostgresDocument {
  std::string driver;
  int64_t version = 0;
  int64_t target = 0;
  bool initialized = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("driver", &PostgresDocument::driver),
                      json::Field("version", &PostgresDocument::version),
                      json::Field("target", &PostgresDocument::target),
                      json::Field("initialized", &PostgresDocument::initialized));
};

// Marshals the whole document before writing, so a failure to encode leaves the output untouched.
template <typename T>
Error PrintDocument(const CommandEnv& env, const T& document) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(document));
  *env.out << text << "\n";
  env.out->flush();
  return Error();
}

Error DescribeStorage(const config::ServerConfig& cfg, const CommandEnv& env) {
  PLUVO_ASSIGN_OR_RETURN(service::workspacepaths::WorkspacePaths paths,
                         service::workspacepaths::ResolveWorkspacePaths(cfg.workspace_dir));
  return PrintDocument(env, paths.DesktopStorage());
}

Error DescribeDatabase(const Context& ctx, const config::ServerConfig& cfg, const CommandEnv& env) {
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig database,
                         config::NormalizeDatabaseConfig(cfg.database));
  // PostgreSQL is answered from the connection alone; the workspace paths are resolved only for
  // the file databases below.
  if (database.driver == config::kDriverPostgres) {
    repository::PostgresInspection inspection;
    PLUVO_TRY(repository::InspectPostgres(ctx, database, &inspection));
    return PrintDocument(env, PostgresDocument{inspection.driver, inspection.version,
                                               inspection.target, inspection.initialized});
  }
  PLUVO_ASSIGN_OR_RETURN(service::workspacepaths::WorkspacePaths paths,
                         service::workspacepaths::ResolveWorkspacePaths(cfg.workspace_dir));
  // Read-only: the versions of both files and the phase of the newest upgrade journal.
  PLUVO_ASSIGN_OR_RETURN(repository::upgrade::DatabaseUpgradeInspection inspection,
                         repository::upgrade::InspectDatabaseUpgrade(ctx, paths.DatabasePath(),
                                                                     paths.SettingsDatabasePath()));
  *env.out << inspection.JSON() << "\n";
  env.out->flush();
  return Error();
}

// Creates or migrates the selected databases exactly as a start would, then lets them go.
Error InitializeDatabase(const Context& ctx, const config::ServerConfig& cfg,
                         const CommandEnv& env) {
  PLUVO_ASSIGN_OR_RETURN(service::workspacepaths::WorkspacePaths paths,
                         service::workspacepaths::ResolveWorkspacePaths(cfg.workspace_dir));
  // An invalid configuration fails here, before any database is opened. The normalized copy serves
  // only to name the driver in the answer; the open call gets the configuration as it was given.
  PLUVO_ASSIGN_OR_RETURN(config::DatabaseConfig database,
                         config::NormalizeDatabaseConfig(cfg.database));
  repository::resources::DatabaseOpenOptions options;
  options.database = cfg.database;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<repository::resources::DatabaseResources> resources,
                         repository::resources::OpenDatabaseResourcesWithOptions(
                             ctx, paths.DatabasePath(), paths.SettingsDatabasePath(), options));
  // A failed close is a failed initialization, so it is checked before success is printed.
  PLUVO_TRY(resources->Close());
  return PrintDocument(env, InitializeDocument{database.driver, true});
}

struct UploadDocument {  // keys in alphabetical order
  domain::AssetObject backup;
  int64_t bytes = 0;
  std::string sha256;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("backup", &UploadDocument::backup), json::Field("bytes", &UploadDocument::bytes),
      json::Field("sha256", &UploadDocument::sha256));
};

// Size and SHA-256 of everything the reader gives.
Result<std::pair<int64_t, std::string>> Digest(service::assetstorage::Reader& in) {
  crypto::Sha256Stream sha;
  if (!sha.ok()) return Error("cannot start a SHA-256 digest", ErrorKind::kInternal);
  int64_t count = 0;
  // Reading in pieces of 64 KiB keeps memory use the same however large the archive is.
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer.data(), buffer.size()));
    // A read of 0 bytes is the end of the input; a read error has already returned, so a partial
    // digest is never handed out.
    if (n == 0) break;
    sha.Update(std::string_view(buffer.data(), n));
    count += static_cast<int64_t>(n);
  }
  return std::make_pair(count, sha.HexDigest());
}

// Uploads the archive to the configured object store and reads it back: only a copy
// whose size and digest match counts. The local archive stays whatever happens.
Error UploadPostgresBackup(const Context& ctx, const config::ServerConfig& cfg,
                           const CommandEnv& env, const std::string& archive,
                           const std::string& object_key) {
  namespace storage = service::assetstorage;
  PLUVO_ASSIGN_OR_RETURN(config::assetstorage::Config assets,
                         config::AssetsFromEnvironment(cfg.assets, true, env.lookup));
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<storage::AssetStorage> store, storage::New(assets, ""));
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", archive, errno);
  struct stat info {};
  // The size comes from the open descriptor, so it describes the file that is read even if the
  // path is replaced meanwhile. It must be taken before the descriptor is moved into the reader.
  if (::fstat(fd.get(), &info) != 0) return SysError("stat", archive, errno);
  storage::FileReader local(std::move(fd));
  PLUVO_ASSIGN_OR_RETURN(auto local_digest, Digest(local));
  // Digesting left the reader at its end; without the rewind the upload would find no bytes to
  // send.
  PLUVO_TRY(local.Seek(0));
  domain::AssetObject object = store->Reference(object_key);
  PLUVO_TRY(store->Put(ctx, object, local, static_cast<int64_t>(info.st_size),
                       "application/octet-stream"));
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<storage::ReadCloser> stored, store->Open(ctx, object));
  // The result is held back rather than returned at once, so the stored stream is closed even when
  // reading it failed. The read error is then reported ahead of a close error.
  Result<std::pair<int64_t, std::string>> stored_digest = Digest(*stored);
  Error closed = stored->Close();
  PLUVO_TRY(stored_digest.error());
  PLUVO_TRY(closed);
  // A copy cut from 4096 to 4000 bytes fails on its size; one of equal length with altered bytes
  // fails on its digest.
  if (stored_digest->first != static_cast<int64_t>(info.st_size) ||
      stored_digest->second != local_digest.second) {
    return Error("uploaded backup verification failed; local archive preserved",
                 ErrorKind::kInternal);
  }
  return PrintDocument(env, UploadDocument{object, stored_digest->first, stored_digest->second});
}

}  // namespace

// The endpoint goes first because it replaces the DSN and sets the PostgreSQL driver that the name
// check requires. If the name is then refused, the endpoint has already been applied, so the
// configuration should not be used after an error.
Error ApplyPostgresFlags(const ServeOptions& options, config::DatabaseConfig* database) {
  if (!options.postgres_endpoint.empty()) {
    PLUVO_TRY(ApplyEndpoint(options.postgres_endpoint, database));
  }
  if (!options.postgres_database.empty()) {
    PLUVO_TRY(ApplyDatabaseName(options.postgres_database, database));
  }
  return Error();
}

// Gives false when no operation was selected, true when one has finished, and an error when the
// flags conflict or the operation failed.
Result<bool> RunDatabaseOperation(const ServeOptions& options, const config::ServerConfig& cfg,
                                  const CommandEnv& env) {
  // Each flag adds 0 or 1, so describe_storage together with a backup path gives 2 and is refused
  // before either runs.
  const int given = options.describe_database + options.describe_storage +
                    options.initialize_database + !options.backup_postgres.empty() +
                    !options.restore_postgres.empty();
  if (given > 1) {
    return Error("database and storage operation flags are mutually exclusive",
                 ErrorKind::kInvalidInput);
  }
  // Checked ahead of the early return below, where an object key given alone would otherwise count
  // as no operation and be silently ignored.
  if (!options.backup_postgres_object.empty() && options.backup_postgres.empty()) {
    return Error("backup-postgres-object requires backup-postgres", ErrorKind::kInvalidInput);
  }
  if (given == 0) return false;
  const Context ctx = Context::Background();  // operations run without a deadline
  if (!options.backup_postgres.empty()) {
    PLUVO_TRY(repository::BackupPostgres(ctx, cfg.database, options.backup_postgres));
    // The upload reads the archive the backup has just written; if it fails, the command fails
    // although the local archive exists.
    if (!options.backup_postgres_object.empty()) {
      PLUVO_TRY(UploadPostgresBackup(ctx, cfg, env, options.backup_postgres,
                                     options.backup_postgres_object));
    }
  } else if (!options.restore_postgres.empty()) {
    PLUVO_TRY(repository::RestorePostgres(ctx, cfg.database, options.restore_postgres));
  } else if (options.describe_storage) {
    PLUVO_TRY(DescribeStorage(cfg, env));
  } else if (options.describe_database) {
    PLUVO_TRY(DescribeDatabase(ctx, cfg, env));
  } else {
    // Exactly one flag is set here and the other four are ruled out, so this is
    // initialize_database.
    PLUVO_TRY(InitializeDatabase(ctx, cfg, env));
  }
  return true;
}

}  // namespace pluvo::cmd
