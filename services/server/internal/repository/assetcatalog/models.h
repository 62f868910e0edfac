// The rows of the asset library tables as this repository reads and writes them: one field
// per column, named like the column.
//
//   PLUVO_ASSIGN_OR_RETURN(assetcatalog::AssetModel row, repo.LibraryAsset(ctx, id, ""));
//   if (row.archived) { ... }                       // kept from the older media store
//   std::optional<std::string> project = row.project_id;   // absent for library records
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/domain/catalog_record.h"

namespace pluvo::repository::assetcatalog {

// One whole `library_assets` row.
struct AssetModel {
  std::string id;
  std::string owner_account_id;  // "" for the workspace library
  bool archived = false;
  std::string scope;
  std::string location_key;
  int64_t revision = 1;
  std::string folder_id;
  std::string status = "ready";
  std::string payload = "{}";
  std::string created_at_sort;
  std::string updated_at_sort;
  std::optional<std::string> project_id;
  std::string kind;
  std::string filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string content_hash;
  std::string rel_path;
  std::string url;
  std::string poster_rel_path;
  std::string poster_url;
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string source;
  std::string source_url;
  std::string metadata_status;
  std::string storage_status = "ready";
  Time created_at;
  Time updated_at;

  static auto SqlColumns() {
    using M = AssetModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("owner_account_id", &M::owner_account_id),
        sqldb::Col("archived", &M::archived), sqldb::Col("scope", &M::scope),
        sqldb::Col("location_key", &M::location_key), sqldb::Col("revision", &M::revision),
        sqldb::Col("folder_id", &M::folder_id), sqldb::Col("status", &M::status),
        sqldb::Col("payload", &M::payload), sqldb::Col("created_at_sort", &M::created_at_sort),
        sqldb::Col("updated_at_sort", &M::updated_at_sort),
        sqldb::Col("project_id", &M::project_id), sqldb::Col("kind", &M::kind),
        sqldb::Col("filename", &M::filename), sqldb::Col("mime_type", &M::mime_type),
        sqldb::Col("size_bytes", &M::size_bytes), sqldb::Col("content_hash", &M::content_hash),
        sqldb::Col("rel_path", &M::rel_path), sqldb::Col("url", &M::url),
        sqldb::Col("poster_rel_path", &M::poster_rel_path),
        sqldb::Col("poster_url", &M::poster_url), sqldb::Col("width", &M::width),
        sqldb::Col("height", &M::height), sqldb::Col("duration_seconds", &M::duration_seconds),
        sqldb::Col("palette_color", &M::palette_color),
        sqldb::Col("palette_version", &M::palette_version), sqldb::Col("source", &M::source),
        sqldb::Col("source_url", &M::source_url),
        sqldb::Col("metadata_status", &M::metadata_status),
        sqldb::Col("storage_status", &M::storage_status), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

// The narrow view of a `library_assets` row that the record write compares against.
struct CatalogRecordRow {
  std::string created_at_sort;
  std::string updated_at_sort;
  std::string id;
  std::string scope;
  std::string location_key;
  int64_t revision = 0;
  std::string folder_id;
  std::string kind;
  std::string filename;
  bool archived = false;
  std::string status;
  std::string content_hash;
  std::string payload;

  static auto SqlColumns() {
    using M = CatalogRecordRow;
    return std::make_tuple(
        sqldb::Col("created_at_sort", &M::created_at_sort),
        sqldb::Col("updated_at_sort", &M::updated_at_sort), sqldb::Col("id", &M::id),
        sqldb::Col("scope", &M::scope), sqldb::Col("location_key", &M::location_key),
        sqldb::Col("revision", &M::revision), sqldb::Col("folder_id", &M::folder_id),
        sqldb::Col("kind", &M::kind), sqldb::Col("filename", &M::filename),
        sqldb::Col("archived", &M::archived), sqldb::Col("status", &M::status),
        sqldb::Col("content_hash", &M::content_hash), sqldb::Col("payload", &M::payload));
  }
};

// One `library_revisions` row: the change counter of a scope key, and how many of its
// moves only filled in media facts.
struct CatalogScopeRow {
  std::string scope;
  std::optional<int64_t> revision;
  int64_t metadata_revisions = 0;

  static auto SqlColumns() {
    using M = CatalogScopeRow;
    return std::make_tuple(sqldb::Col("scope", &M::scope), sqldb::Col("revision", &M::revision),
                           sqldb::Col("metadata_revisions", &M::metadata_revisions));
  }
};

// The revisions of a scope as readers compare them: the counter clients see, and the
// listing revision that page cursors hold, which metadata completions do not move.
struct ScopeRevisions {
  int64_t revision = 0;
  int64_t listing = 0;
};

// One `library_imports` row: the bookkeeping of an upload the library itself stored.
struct LibraryUploadModel {
  std::string operation_id;  // hashed with the account in an account-bound library
  std::string asset_id;
  std::string request_hash;
  std::string project_id;  // "" in the library view
  Time created_at;

  static auto SqlColumns() {
    using M = LibraryUploadModel;
    return std::make_tuple(
        sqldb::Col("operation_id", &M::operation_id), sqldb::Col("asset_id", &M::asset_id),
        sqldb::Col("request_hash", &M::request_hash), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("created_at", &M::created_at));
  }
};

// One `library_folders` row; written whole.
struct CatalogFolderRow {
  std::string id;
  std::string scope;
  std::string location_key;  // "library/" + location path
  int64_t revision = 0;
  std::string parent_path;  // the location path without its last element
  std::string payload;      // the domain::CatalogFolder JSON

  static auto SqlColumns() {
    using M = CatalogFolderRow;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("scope", &M::scope),
        sqldb::Col("location_key", &M::location_key), sqldb::Col("revision", &M::revision),
        sqldb::Col("parent_path", &M::parent_path), sqldb::Col("payload", &M::payload));
  }
};

// The media columns of a library row that only uploads and the metadata queue write.
struct LibraryMediaColumns {
  std::string poster_rel_path;
  std::string poster_url;
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  std::string metadata_status;
};

// What a metadata completion did: whether it wrote the row and, when it did, the cover
// the row held before (the stored cover object, else the local poster path as a local
// object), which the caller may now remove.
struct MetadataCompletion {
  bool written = false;
  std::optional<domain::AssetObject> previous_cover;
};

}  // namespace pluvo::repository::assetcatalog
