// SQLite "file:" URIs: parsing, query encoding and escaping. The layer reads its own
// per-connection settings from the query ("_pragma" and "_busy_timeout"; SQLite ignores
// parameters it does not know) and callers rebuild connection strings with String().
//
//   PLUVO_ASSIGN_OR_RETURN(sqldb::FileURI uri, sqldb::ParseFileURI("file:///d/app.db?mode=ro"));
//   uri.path;                     // "/d/app.db"
//   uri.SetParam("mode", "rwc");
//   std::string text = uri.String();   // "file:///d/app.db?mode=rwc"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::sqldb {

struct FileURI {
  // Everything before the query, as written ("file:///d/app.db", "file::memory:").
  std::string base;
  bool has_authority = false;  // "file://host/..." (the host is usually empty)
  std::string authority;
  std::string path;    // percent-decoded path after the authority, or of "file:/x"
  std::string opaque;  // "file:name" without a leading slash: the name as written
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::string fragment;                                     // after "#", as written

  // The values of one parameter in order.
  std::vector<std::string> Values(std::string_view key) const;
  std::optional<std::string> Value(std::string_view key) const;
  void RemoveParam(std::string_view key);
  void AddParam(std::string key, std::string value) {
    params.emplace_back(std::move(key), std::move(value));
  }
  void SetParam(std::string key, std::string value) {
    RemoveParam(key);
    AddParam(std::move(key), std::move(value));
  }
  // base, then "?" and the encoded query when there are parameters, then the fragment.
  std::string String() const;
};

// Fails for a text that does not start with "file:" or has a malformed escape in its
// path. Query pairs with malformed escapes are dropped.
Result<FileURI> ParseFileURI(std::string_view text);

// A filesystem path as the path of a file URI: "%", "?" and "#" are escaped so that
// SQLite reads the same path back.
std::string EscapeURIPath(std::string_view path);

}  // namespace pluvo::sqldb
