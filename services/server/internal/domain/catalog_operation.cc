/*
 * Checks a journaled operation as one unit, from its header down to its single file steps.
 * Validate runs the rules in a fixed order and returns at the first failure, so that order decides
 * which error a caller sees when several rules are broken. The helpers take the operation's own
 * values and no stored catalog, so a pass means the operation is consistent in itself, not that
 * its expected revisions match what is stored.
 */
#include "services/server/internal/domain/catalog_operation.h"

#include <set>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {
namespace {

// The keys of a library layout document that operations check; the document holds more,
// which is the asset library's to read.
struct LayoutFolder {
  std::string id;
  std::string role;
  std::string path;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &LayoutFolder::id),
                                                      json::Field("role", &LayoutFolder::role),
                                                      json::Field("path", &LayoutFolder::path));
};

// Defaults stand in for keys the text leaves out: a missing schemaVersion stays 0 and is refused
// as below 1, while a missing language stays empty, as versions from 2 on require.
struct LayoutDocument {
  int64_t schema_version = 0;
  std::string scope;
  std::string language;
  std::string naming_policy;
  std::vector<LayoutFolder> folders;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &LayoutDocument::schema_version),
                      json::Field("scope", &LayoutDocument::scope),
                      json::Field("language", &LayoutDocument::language),
                      json::Field("namingPolicy", &LayoutDocument::naming_policy),
                      json::Field("folders", &LayoutDocument::folders));
};

// An empty root matches none of the names, which is how a step without a root it needs is refused.
bool ValidFileRoot(std::string_view root) {
  return root == kFileRootLibrary || root == kFileRootLegacyWork || root == kFileRootTemp ||
         root == kFileRootTrash;
}

bool ValidStage(std::string_view stage) {
  return stage == kOperationPrepared || stage == kOperationFilesApplied ||
         stage == kOperationMetadataApplied || stage == kOperationIndexed;
}

Error ValidateLayout(const CatalogLayoutChange& layout, const CatalogScope& scope) {
  if (!ValidCatalogDigest(layout.before_digest)) return ErrInvalidCatalogData;
  LayoutDocument doc;
  json::DecodeOptions options;
  // Lets a document carry keys that the structs above do not list; without it such a layout would
  // fail to decode.
  options.allow_unknown_fields = true;
  // The decoder's own error is replaced by the sentinel, so malformed text and a wrongly typed
  // value, such as a schemaVersion of "1", look the same to the caller.
  if (Error err = json::UnmarshalComplete(layout.data.text(), &doc, options)) {
    return ErrInvalidCatalogData;
  }
  // Comes before the other content rules, so a version 5 document is reported as unsupported even
  // if its scope does not match either.
  if (doc.schema_version > kMaxCatalogLayoutVersion) return ErrUnsupportedCatalogVersion;
  if (doc.scope != scope.kind) return ErrInvalidCatalogData;
  if (doc.schema_version < 1) return ErrInvalidCatalogData;
  // Version 1 names one of two languages and its naming_policy is not looked at; versions 2 to 4
  // need the stable-english policy and no language.
  if (doc.schema_version == 1) {
    if (doc.language != "zh-CN" && doc.language != "en") return ErrInvalidCatalogData;
  } else if (doc.naming_policy != "stable-english" || !doc.language.empty()) {
    return ErrInvalidCatalogData;
  }
  // An empty list passes. The false argument makes this stricter than the path check for file
  // steps: a folder at ".images" is refused, while a step may name ".staging/a.png".
  for (const LayoutFolder& folder : doc.folders) {
    if (!ValidCatalogID(folder.id) || folder.role.empty() ||
        !ValidCatalogPath(folder.path, false)) {
      return ErrInvalidCatalogData;
    }
  }
  return Error();
}

// A target of a change: its own rule first, then it must belong to the operation's scope
// and carry the revision the write gives it.
template <typename T>
Error ValidateTarget(const T& target, const CatalogScope& scope, int64_t expected_revision) {
  PLUVO_TRY(target.Validate());
  // With an expected_revision of 3 the target must carry 4; a 3 or a 5 is a conflict.
  if (target.scope != scope || target.revision != expected_revision + 1) {
    return ErrCatalogConflict;
  }
  return Error();
}

Error ValidateChanges(const std::vector<CatalogChange>& changes, const CatalogScope& scope) {
  std::set<std::string> seen;
  for (const CatalogChange& change : changes) {
    if (change.expected_revision < 0) return ErrInvalidCatalogData;
    // Counts the targets that are set; key is of use just when the count ends at 1. Targets are
    // validated as they are met, so with two of them a target's own error can come back before the
    // count is judged.
    int targets = 0;
    std::string key;
    if (change.record.has_value()) {
      PLUVO_TRY(ValidateTarget(*change.record, scope, change.expected_revision));
      ++targets;
      // The prefix keeps the kinds apart, so a record and a folder with the same id can be written
      // in one operation.
      key = "record/" + change.record->id;
    }
    if (change.folder.has_value()) {
      PLUVO_TRY(ValidateTarget(*change.folder, scope, change.expected_revision));
      ++targets;
      key = "folder/" + change.folder->id;
    }
    if (change.link.has_value()) {
      PLUVO_TRY(ValidateTarget(*change.link, scope, change.expected_revision));
      ++targets;
      key = "link/" + change.link->id;
    }
    if (targets != 1) return ErrInvalidCatalogData;
    // One target is written once per operation; a second write would hide the first.
    if (!seen.insert(key).second) return ErrInvalidCatalogData;
  }
  return Error();
}

// What a step needs depends on its kind: a target in every case, a source except for mkdir, a
// digest for publish and move, and a file_identity for renaming or removing a directory. Fields a
// kind does not need are not examined, apart from size_bytes, which may not be negative for any
// kind.
Error ValidateFileAction(const CatalogFileAction& f) {
  bool known_kind = f.kind == kFilePublish || f.kind == kFileMove || f.kind == kFileMkdir ||
                    f.kind == kFileRenameDirectory || f.kind == kFileRemoveEmptyDirectory;
  if (!known_kind) return ErrInvalidCatalogData;
  if (!ValidFileRoot(f.to_root) || !ValidCatalogPath(f.to_path, true)) {
    return ErrInvalidCatalogData;
  }
  if (f.size_bytes < 0) return ErrInvalidCatalogData;
  if (f.kind != kFileMkdir &&
      (!ValidFileRoot(f.from_root) || !ValidCatalogPath(f.from_path, true))) {
    return ErrInvalidCatalogData;
  }
  // A removal names its directory twice, as source and as target, and the two must be equal.
  if (f.kind == kFileRemoveEmptyDirectory &&
      (f.from_root != f.to_root || f.from_path != f.to_path)) {
    return ErrInvalidCatalogData;
  }
  if ((f.kind == kFileRenameDirectory || f.kind == kFileRemoveEmptyDirectory) &&
      f.file_identity.empty()) {
    return ErrInvalidCatalogData;
  }
  if ((f.kind == kFilePublish || f.kind == kFileMove) && !ValidCatalogDigest(f.content_hash)) {
    return ErrInvalidCatalogData;
  }
  return Error();
}

}  // namespace

Error CatalogOperation::Validate() const {
  PLUVO_TRY(ValidateCatalogHeader(schema_version, revision, id, scope));
  if (!ValidCatalogDigest(request_digest)) {
    return Errorf("%w: request digest", ErrInvalidCatalogData);
  }
  // Empty stands for absent here and for the result asset id below; a value that is present must
  // be well formed.
  if (!copy_request_digest.empty() && !ValidCatalogDigest(copy_request_digest)) {
    return ErrInvalidCatalogData;
  }
  if (!result_asset_id.empty() && !ValidCatalogID(result_asset_id)) return ErrInvalidCatalogData;
  if (prepared_use.has_value()) {
    PLUVO_TRY(prepared_use->Validate());
    // A released or retained use passes its own rule but is refused here, as is a use with no
    // result asset to refer to.
    if (prepared_use->state != kPreparedUsePreparing || result_asset_id.empty()) {
      return ErrInvalidCatalogData;
    }
  }
  // A value equal to files.size() is legal and means that no step is left: with one file, 0 and 1
  // pass and 2 fails.
  if (next_file < 0 || next_file > static_cast<int64_t>(files.size())) {
    return ErrInvalidCatalogData;
  }
  if (layout.has_value()) PLUVO_TRY(ValidateLayout(*layout, scope));
  if (!ValidStage(stage)) return Errorf("%w: operation stage", ErrInvalidCatalogData);
  PLUVO_TRY(ValidateChanges(changes, scope));
  for (const CatalogFileAction& file : files) PLUVO_TRY(ValidateFileAction(file));
  return Error();
}

}  // namespace pluvo::domain
