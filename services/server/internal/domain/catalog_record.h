// One asset of the catalog and the small values it is made of. The same record is the
// payload of a library row, a file of the older per-project catalog, a target of a
// catalog operation and the body the asset library endpoints exchange, so its JSON keys
// are fixed here; Validate runs before every write and its first failing rule decides
// the error.
//
//   domain::CatalogRecord r;
//   r.schema_version = domain::kCatalogSchemaVersion;
//   r.revision = 1; r.id = "asset-1"; r.scope = {"workspace", "main"};
//   r.storage_kind = "local"; r.location = domain::CatalogLocation{"library", "a/cat.png"};
//   r.filename = "cat.png"; r.status = "ready";
//   PLUVO_TRY(r.Validate());
//   std::string payload = json::Marshal(r);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::domain {

// Catalog roots a location can name.
inline constexpr std::string_view kCatalogRootLibrary = "library";
inline constexpr std::string_view kCatalogRootLegacyWork = "legacy-work";

// Storage kinds of a record; an object's backend repeats the kind.
inline constexpr std::string_view kStorageLocal = "local";
inline constexpr std::string_view kStorageS3 = "s3";
inline constexpr std::string_view kStorageOSS = "oss";
inline constexpr std::string_view kStorageLinked = "linked";

// Record statuses.
inline constexpr std::string_view kCatalogStatusReady = "ready";
inline constexpr std::string_view kCatalogStatusMissing = "missing";
inline constexpr std::string_view kCatalogStatusTrashed = "trashed";

// The longest source or linked URL a record may hold.
inline constexpr size_t kMaxCatalogURLLength = 8192;

// A file below one of the catalog roots; path is relative and slash-separated.
struct CatalogLocation {
  std::string root;
  std::string path;

  // Root "library" or "legacy-work" and a catalog path without hidden segments, else
  // ErrInvalidCatalogData with "location".
  [[nodiscard]] Error Validate() const;
  // root + "/" + path, as the library tables index it.
  [[nodiscard]] std::string Key() const;

  bool operator==(const CatalogLocation&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("root", &CatalogLocation::root),
                                                      json::Field("path", &CatalogLocation::path));
};

// An object in a storage back end.
struct AssetObject {
  std::string backend;
  std::string bucket;
  std::string key;

  bool operator==(const AssetObject&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("backend", &AssetObject::backend),
                      json::Field("bucket", &AssetObject::bucket, json::kOmitEmpty),
                      json::Field("key", &AssetObject::key));
};

// Another id under which a record or folder is also known.
struct CatalogAlias {
  std::string kind;
  std::string id;

  bool operator==(const CatalogAlias&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("kind", &CatalogAlias::kind),
                                                      json::Field("id", &CatalogAlias::id));
};

// Where an asset came from. Provenance only: never validated.
struct CatalogOrigin {
  std::string workspace_id;
  std::string asset_id;
  int64_t revision = 0;
  std::string content_hash;
  std::string relative_path;
  std::string source;
  std::string url;
  std::string license;

  bool operator==(const CatalogOrigin&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("workspaceId", &CatalogOrigin::workspace_id, json::kOmitEmpty),
                      json::Field("assetId", &CatalogOrigin::asset_id, json::kOmitEmpty),
                      json::Field("revision", &CatalogOrigin::revision, json::kOmitEmpty),
                      json::Field("contentHash", &CatalogOrigin::content_hash, json::kOmitEmpty),
                      json::Field("relativePath", &CatalogOrigin::relative_path, json::kOmitEmpty),
                      json::Field("source", &CatalogOrigin::source, json::kOmitEmpty),
                      json::Field("url", &CatalogOrigin::url, json::kOmitEmpty),
                      json::Field("license", &CatalogOrigin::license, json::kOmitEmpty));
};

struct CatalogRecord {
  std::optional<AssetObject> object;  // the stored object of an "s3" or "oss" asset
  std::optional<AssetObject> cover;   // the poster object
  // Set when the record was read from a library row that is not archived; only such
  // records accept edits.
  bool database_managed = false;
  int schema_version = 0;
  int64_t revision = 0;
  std::string id;
  CatalogScope scope;
  std::string storage_kind;
  std::optional<CatalogLocation> location;  // the file of a "local" asset
  std::string kind;
  std::string filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string content_hash;
  std::string modified_at;
  std::string url;  // required for a "linked" asset
  std::string thumbnail_url;
  std::string status;
  std::string folder_id;
  std::string trash_path;
  std::string superseded_by;
  std::vector<CatalogAlias> aliases;
  std::vector<std::string> tags;
  bool favorite = false;
  std::string notes;
  int rating = 0;
  std::string source_url;
  std::vector<CatalogOrigin> origins;
  std::string created_at;
  std::string updated_at;

  // The rules of a stored record, in order: header, status, file metadata, rating,
  // source URL, superseding, trash location, storage by kind, cover, aliases.
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogRecord&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("object", &CatalogRecord::object, json::kOmitEmpty),
      json::Field("cover", &CatalogRecord::cover, json::kOmitEmpty),
      json::Field("databaseManaged", &CatalogRecord::database_managed, json::kOmitEmpty),
      json::Field("schemaVersion", &CatalogRecord::schema_version),
      json::Field("revision", &CatalogRecord::revision), json::Field("id", &CatalogRecord::id),
      json::Field("scope", &CatalogRecord::scope),
      json::Field("storageKind", &CatalogRecord::storage_kind),
      json::Field("location", &CatalogRecord::location, json::kOmitEmpty),
      json::Field("kind", &CatalogRecord::kind), json::Field("filename", &CatalogRecord::filename),
      json::Field("mimeType", &CatalogRecord::mime_type),
      json::Field("sizeBytes", &CatalogRecord::size_bytes),
      json::Field("contentHash", &CatalogRecord::content_hash, json::kOmitEmpty),
      json::Field("modifiedAt", &CatalogRecord::modified_at, json::kOmitEmpty),
      json::Field("url", &CatalogRecord::url, json::kOmitEmpty),
      json::Field("thumbnailUrl", &CatalogRecord::thumbnail_url, json::kOmitEmpty),
      json::Field("status", &CatalogRecord::status),
      json::Field("folderId", &CatalogRecord::folder_id, json::kOmitEmpty),
      json::Field("trashPath", &CatalogRecord::trash_path, json::kOmitEmpty),
      json::Field("supersededBy", &CatalogRecord::superseded_by, json::kOmitEmpty),
      json::Field("aliases", &CatalogRecord::aliases, json::kOmitEmpty),
      json::Field("tags", &CatalogRecord::tags, json::kOmitEmpty),
      json::Field("favorite", &CatalogRecord::favorite),
      json::Field("notes", &CatalogRecord::notes, json::kOmitEmpty),
      json::Field("rating", &CatalogRecord::rating, json::kOmitEmpty),
      json::Field("sourceUrl", &CatalogRecord::source_url, json::kOmitEmpty),
      json::Field("origins", &CatalogRecord::origins, json::kOmitEmpty),
      json::Field("createdAt", &CatalogRecord::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &CatalogRecord::updated_at, json::kOmitEmpty));
};

// True for an absolute http or https URL (scheme in any letter case) with a host, no
// user information and at most kMaxCatalogURLLength bytes: the addresses the library may
// later fetch.
[[nodiscard]] bool ValidCatalogWebURL(std::string_view url);

}  // namespace pluvo::domain
