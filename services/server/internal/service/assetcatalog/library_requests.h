// The requests of the library's writes: uploads and local imports, record edits and
// folder changes. Their JSON keys are the ones the asset-catalog endpoints exchange;
// a local import request's JSON is also what its batch digest hashes.
//
//   assetcatalog::ImportRequest req{.operation_id = "op-1", .filename = "photo.JPEG"};
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord r, library.Upload(ctx, "", body, req));
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder f,
//                          library.CreateFolder(ctx, "", {.operation_id = "op-2", .name =
//                          "Cats"}));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_record.h"

namespace pluvo::service::assetcatalog {

// One stream to store as a new library asset.
struct ImportRequest {
  // Folded into the request digest (a local batch passes its own digest); not serialised.
  std::string request_context;
  std::string operation_id;
  std::string filename;  // only its last path element is kept
  std::string mime_type;
  std::string folder_id;
  std::string role;  // must be empty
  std::vector<domain::CatalogOrigin> origins;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &ImportRequest::operation_id),
                      json::Field("filename", &ImportRequest::filename),
                      json::Field("mimeType", &ImportRequest::mime_type),
                      json::Field("folderId", &ImportRequest::folder_id, json::kOmitEmpty),
                      json::Field("role", &ImportRequest::role, json::kOmitEmpty),
                      json::Field("origins", &ImportRequest::origins, json::kOmitEmpty));
};

struct LocalImportFile {
  std::string path;
  std::string filename;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &LocalImportFile::path),
                      json::Field("filename", &LocalImportFile::filename, json::kOmitEmpty));
};

// Up to twenty files the caller's user picked, imported one upload each.
struct LocalImportRequest {
  std::string operation_id;
  std::vector<LocalImportFile> files;
  std::string folder_id;
  std::string policy;  // empty or "keep-both"

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &LocalImportRequest::operation_id),
                      json::Field("files", &LocalImportRequest::files),
                      json::Field("folderId", &LocalImportRequest::folder_id, json::kOmitEmpty),
                      json::Field("policy", &LocalImportRequest::policy, json::kOmitEmpty));
};

// Where local imports may read, as the caller authorised it.
struct LocalImportSource {
  std::string base_dir;                  // absolute; the directories are below it
  std::vector<std::string> directories;  // relative to base_dir
  int64_t max_bytes = 0;                 // per file; outside 1..200 MiB means 200 MiB
  // Run before each file is opened and before every read of it; without it nothing is
  // imported.
  std::function<Error(const Context&)> authorize;
  std::vector<std::string> replay_paths;  // the caller's; not consulted here
};

struct LocalImportResult {
  std::string path;              // as requested
  domain::CatalogRecord record;  // empty on failure
  Error err;
};

// A change of a reference asset's placement; the library never accepts one.
struct ReferenceUpdate {
  std::string owner_id;
  std::optional<std::string> parent_id;
  std::optional<int64_t> sort_order;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ownerId", &ReferenceUpdate::owner_id),
                      json::Field("parentId", &ReferenceUpdate::parent_id, json::kOmitEmpty),
                      json::Field("sortOrder", &ReferenceUpdate::sort_order, json::kOmitEmpty));
};

// A rename or move of an asset at the revision the caller saw.
struct UpdateRequest {
  std::string operation_id;  // not used: the expected revision makes a repeat fail
  int64_t expected_revision = 0;
  std::optional<std::string> filename;
  std::optional<std::string> folder_id;  // present and empty: the top level
  std::optional<ReferenceUpdate> reference;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &UpdateRequest::operation_id),
                      json::Field("expectedRevision", &UpdateRequest::expected_revision),
                      json::Field("filename", &UpdateRequest::filename, json::kOmitEmpty),
                      json::Field("folderId", &UpdateRequest::folder_id, json::kOmitEmpty),
                      json::Field("reference", &UpdateRequest::reference, json::kOmitEmpty));
};

struct CreateFolderRequest {
  std::string operation_id;  // the folder id follows from it
  std::string parent_id;     // empty: the top level
  std::string name;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &CreateFolderRequest::operation_id),
                      json::Field("parentId", &CreateFolderRequest::parent_id),
                      json::Field("name", &CreateFolderRequest::name));
};

struct RenameFolderRequest {
  std::string operation_id;
  int64_t expected_revision = 0;
  std::string name;
  std::optional<std::string> parent_id;  // given: the folder moves there

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &RenameFolderRequest::operation_id),
                      json::Field("expectedRevision", &RenameFolderRequest::expected_revision),
                      json::Field("name", &RenameFolderRequest::name),
                      json::Field("parentId", &RenameFolderRequest::parent_id, json::kOmitEmpty));
};

}  // namespace pluvo::service::assetcatalog
