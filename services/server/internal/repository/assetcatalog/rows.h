// Statement pieces of this repository that differ between the engines.
#pragma once

#include <string>
#include <string_view>

#include "packages/sqldb/handle.h"

namespace pluvo::repository::assetcatalog::internal {

// " FOR UPDATE" on PostgreSQL, where a write that reads a row first locks it so that two
// writers of one row queue instead of failing each other; SQLite writers already exclude
// each other.
inline std::string_view ForUpdate(const sqldb::Handle& db) {
  return db.dialect().engine() == sqldb::Engine::kPostgres ? " FOR UPDATE" : "";
}

// The test that a folder payload in column is a virtual folder, in the engine's JSON
// functions.
inline std::string VirtualFolderCondition(const sqldb::Handle& db, std::string_view column) {
  const std::string c(column);
  return db.dialect().engine() == sqldb::Engine::kPostgres
             ? "pluvo_json_int(" + c + ", '$.virtual') = 1"
             : "json_extract(" + c + ", '$.virtual') = 1";
}

// The statement of PendingLibraryMetadata, its arguments appended to *args.
std::string PendingMetadataStatement(std::string_view scope_kind, std::string_view scope_id,
                                     int limit, sqldb::Args* args);

}  // namespace pluvo::repository::assetcatalog::internal
