// A change of the asset catalog that touches files and records together (an import, a
// move, a folder rename, a layout change), journaled before it is applied so that a crash
// leaves a record from which the asset library can finish or undo the work. The stage
// machine that advances an operation belongs to the asset library; this is the record
// and the rule it must pass every time it is written or read back.
//
//   domain::CatalogOperation op{.schema_version = 1, .id = "op-1", .scope = scope,
//                               .request_digest = digest, .stage = "prepared", .revision = 1};
//   op.changes.push_back({.expected_revision = 0, .record = record});   // record.revision 1
//   PLUVO_TRY(op.Validate());   // ErrCatalogConflict when a target's revision does not follow
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::domain {

// Stages of an operation, in the order it passes them.
inline constexpr std::string_view kOperationPrepared = "prepared";
inline constexpr std::string_view kOperationFilesApplied = "files-applied";
inline constexpr std::string_view kOperationMetadataApplied = "metadata-applied";
inline constexpr std::string_view kOperationIndexed = "indexed";

// Kinds of file steps.
inline constexpr std::string_view kFilePublish = "publish";
inline constexpr std::string_view kFileMove = "move";
inline constexpr std::string_view kFileMkdir = "mkdir";
inline constexpr std::string_view kFileRenameDirectory = "rename-directory";
inline constexpr std::string_view kFileRemoveEmptyDirectory = "remove-empty-directory";

// Roots a file step can name; the asset library maps each to a workspace directory.
inline constexpr std::string_view kFileRootLibrary = "library";
inline constexpr std::string_view kFileRootLegacyWork = "legacy-work";
inline constexpr std::string_view kFileRootTemp = "temp";
inline constexpr std::string_view kFileRootTrash = "trash";

// The newest library layout version this build understands.
inline constexpr int kMaxCatalogLayoutVersion = 4;

// One file step of an operation.
struct CatalogFileAction {
  std::string kind;
  std::string from_root;
  std::string from_path;
  std::string to_root;
  std::string to_path;
  std::string content_hash;
  int64_t size_bytes = 0;
  std::string file_identity;

  bool operator==(const CatalogFileAction&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &CatalogFileAction::kind),
      json::Field("fromRoot", &CatalogFileAction::from_root, json::kOmitEmpty),
      json::Field("fromPath", &CatalogFileAction::from_path, json::kOmitEmpty),
      json::Field("toRoot", &CatalogFileAction::to_root),
      json::Field("toPath", &CatalogFileAction::to_path),
      json::Field("contentHash", &CatalogFileAction::content_hash, json::kOmitEmpty),
      json::Field("sizeBytes", &CatalogFileAction::size_bytes),
      json::Field("fileIdentity", &CatalogFileAction::file_identity, json::kOmitEmpty));
};

// One write of an operation: exactly one target, carrying the revision it will have after
// the write (expected_revision + 1).
struct CatalogChange {
  int64_t expected_revision = 0;
  std::optional<CatalogRecord> record;
  std::optional<CatalogFolder> folder;
  std::optional<CatalogLink> link;

  bool operator==(const CatalogChange&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("expectedRevision", &CatalogChange::expected_revision),
                      json::Field("record", &CatalogChange::record, json::kOmitEmpty),
                      json::Field("folder", &CatalogChange::folder, json::kOmitEmpty),
                      json::Field("link", &CatalogChange::link, json::kOmitEmpty));
};

// A change of the library layout: the digest of the layout before, and the new layout
// document kept as the exact bytes it was written with.
struct CatalogLayoutChange {
  std::string before_digest;
  json::Raw data;

  bool operator==(const CatalogLayoutChange&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("beforeDigest", &CatalogLayoutChange::before_digest),
                      json::Field("data", &CatalogLayoutChange::data));
};

struct CatalogOperation {
  int schema_version = 0;
  std::string id;
  CatalogScope scope;
  std::string request_digest;
  std::string copy_request_digest;
  std::string result_asset_id;
  std::optional<CatalogPreparedUse> prepared_use;
  std::string stage;
  int64_t revision = 0;
  std::vector<CatalogFileAction> files;  // in the order they are applied
  int64_t next_file = 0;                 // the first file step not yet applied
  std::optional<CatalogLayoutChange> layout;
  std::vector<CatalogChange> changes;
  std::string error;  // the last failure

  // The rules in order: header, digests, result asset, prepared use, next file, layout,
  // stage, changes, file steps. Failures are ErrInvalidCatalogData (itself unless a
  // context is named), ErrUnsupportedCatalogVersion, a target's own error, or
  // ErrCatalogConflict for a change whose target has another scope or a revision that
  // does not follow its expected revision.
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogOperation&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &CatalogOperation::schema_version),
      json::Field("id", &CatalogOperation::id), json::Field("scope", &CatalogOperation::scope),
      json::Field("requestDigest", &CatalogOperation::request_digest),
      json::Field("copyRequestDigest", &CatalogOperation::copy_request_digest, json::kOmitEmpty),
      json::Field("resultAssetId", &CatalogOperation::result_asset_id, json::kOmitEmpty),
      json::Field("preparedUse", &CatalogOperation::prepared_use, json::kOmitEmpty),
      json::Field("stage", &CatalogOperation::stage),
      json::Field("revision", &CatalogOperation::revision),
      json::Field("files", &CatalogOperation::files, json::kOmitEmpty),
      json::Field("nextFile", &CatalogOperation::next_file),
      json::Field("layout", &CatalogOperation::layout, json::kOmitEmpty),
      json::Field("changes", &CatalogOperation::changes),
      json::Field("error", &CatalogOperation::error, json::kOmitEmpty));
};

}  // namespace pluvo::domain
