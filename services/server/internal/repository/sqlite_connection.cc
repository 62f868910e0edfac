#include "services/server/internal/repository/sqlite_connection.h"

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/sqldb/sqlite_uri.h"

namespace pluvo::repository {

namespace {

// The pragmas every connection runs, in this order. A long document's write dirties some
// 700 pages; with the library's 2 MiB page cache it spilled them to the log mid-transaction
// and read them back, so a connection keeps up to 8 MiB (taken only as pages are used).
constexpr const char* kConnectionPragmas[] = {"foreign_keys(1)", "busy_timeout(5000)",
                                              "synchronous(NORMAL)", "cache_size(-8192)"};

Result<sqldb::FileURI> ToURI(std::string_view path_or_uri) {
  if (strings::HasPrefix(path_or_uri, "file:")) return sqldb::ParseFileURI(path_or_uri);
  if (path_or_uri == ":memory:") return sqldb::ParseFileURI("file::memory:");
  std::string abs = AbsolutePath(path_or_uri);
  if (!filepath::IsAbs(abs)) abs = "/" + abs;
  return sqldb::ParseFileURI("file://" + sqldb::EscapeURIPath(abs));
}

}  // namespace

std::string AbsolutePath(std::string_view path) {
  Result<std::string> abs = filepath::Abs(path);
  return abs.ok() ? *abs : std::string(path);
}

Result<std::string> SQLiteConnectionString(std::string_view path_or_uri) {
  PLUVO_ASSIGN_OR_RETURN(sqldb::FileURI uri, ToURI(path_or_uri));
  uri.RemoveParam("_pragma");
  for (const char* pragma : kConnectionPragmas) uri.AddParam("_pragma", pragma);
  return uri.String();
}

Result<std::string> SQLiteConnectionStringWith(std::string_view path_or_uri, std::string_view key,
                                               std::string_view value) {
  PLUVO_ASSIGN_OR_RETURN(std::string base, SQLiteConnectionString(path_or_uri));
  PLUVO_ASSIGN_OR_RETURN(sqldb::FileURI uri, sqldb::ParseFileURI(base));
  uri.SetParam(std::string(key), std::string(value));
  return uri.String();
}

std::optional<std::string> SQLiteFilesystemPath(std::string_view connection) {
  if (connection.empty() || connection == ":memory:") return std::nullopt;
  if (!strings::HasPrefix(connection, "file:")) return std::string(connection);
  Result<sqldb::FileURI> uri = sqldb::ParseFileURI(connection);
  if (!uri.ok()) return std::nullopt;
  if (uri->Value("mode") == "memory") return std::nullopt;
  std::string path = uri->path.empty() ? uri->opaque : uri->path;
  if (path.empty() || path == ":memory:") return std::nullopt;
  return path;
}

std::optional<std::string> SQLiteResourceKey(std::string_view connection) {
  std::optional<std::string> path = SQLiteFilesystemPath(connection);
  if (!path) return std::nullopt;
  std::string abs = AbsolutePath(*path);
  if (Result<std::string> resolved = filepath::EvalSymlinks(abs); resolved.ok()) return *resolved;
  // A file that does not exist yet: resolve its directory.
  if (Result<std::string> dir = filepath::EvalSymlinks(filepath::Dir(abs)); dir.ok()) {
    return filepath::Join(*dir, filepath::Base(abs));
  }
  return abs;
}

}  // namespace pluvo::repository
