// How a SQLite database is named: the connection string built from a path or URI, the
// file behind a connection string, and a canonical key telling whether two strings name
// the same file.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string dsn, repository::SQLiteConnectionString("data/app.db"));
//   // "file:///abs/data/app.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&..."
//   std::optional<std::string> key = repository::SQLiteResourceKey(dsn);  // "/abs/data/app.db"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::repository {

// Always a "file:" URI: a given URI is kept, ":memory:" becomes "file::memory:", a path is
// made absolute. Its "_pragma" parameters are replaced by the three every connection runs
// (foreign keys on, busy time-out 5000 ms, synchronous NORMAL); other parameters stay,
// and the query is re-encoded with its keys in sorted order. Fails for a malformed URI.
Result<std::string> SQLiteConnectionString(std::string_view path_or_uri);

// The same with extra query parameters set (for example mode=ro).
Result<std::string> SQLiteConnectionStringWith(std::string_view path_or_uri, std::string_view key,
                                               std::string_view value);

// The filesystem path of a path or connection string; nothing for the empty text, for
// in-memory databases and for a URI that does not parse.
std::optional<std::string> SQLiteFilesystemPath(std::string_view connection);

// The canonical file name: absolute, symbolic links resolved (for a file that does not
// exist yet, those of its directory). Nothing when there is no filesystem path.
std::optional<std::string> SQLiteResourceKey(std::string_view connection);

// The absolute, lexically cleaned form of a path (relative to the working directory);
// the path itself when the working directory cannot be read.
std::string AbsolutePath(std::string_view path);

}  // namespace pluvo::repository
