/*
 * Keeps manifests and operation records as encoded strings in a repository, converting them to and
 * from their types on the way. Each write encodes first, so a value the encoder refuses never
 * reaches the repository. Metadata changes share one path: read the current manifest, replace two
 * fields, check the size, then either store the result or drop it. The object's one field is the
 * repository pointer, which the non-static methods use without a null test.
 */
#include "services/server/internal/service/projects/project_record_store.h"

#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/projects/project.h"

namespace pluvo::service::projects {

using repository::projects::WorkspaceProjectModel;

ProjectRecordStore::ProjectRecordStore(
    std::shared_ptr<const repository::projects::HostedRecordRepository> records)
    : records_(std::move(records)) {}

// Tries three sources in order: the stored string, the manifest file in the project's directory,
// the registry row. Nothing is written back, so a project without a stored manifest takes the
// fallbacks again on its next read.
Result<ProjectManifestFile> ProjectRecordStore::ReadManifest(
    const Context& ctx, const WorkspaceProjectModel& row) const {
  Result<std::optional<std::string>> stored = records_->GetManifest(ctx, row.id);
  if (!stored.ok()) {
    return Errorf("reading %s: %w", kProjectManifestFileName, stored.error());
  }
  // A stored manifest that does not decode ends the read with its error; falling through would let
  // the next metadata write replace it with one built from the row.
  if (*stored) return DecodeProjectManifest(**stored);
  if (!strings::TrimSpace(row.project_dir).empty()) {
    Result<ProjectManifestFile> file =
        ReadProjectManifestFile(filepath::Join(row.project_dir, kProjectManifestFileName));
    // Just a missing file leads on to the row. Any other failure is returned, so a manifest that
    // exists but cannot be read is not passed over in favour of the row's values.
    if (file.ok() || !IsNotExist(file.error())) return file;
  }
  return NormalizeProjectManifestFile({}, WorkspaceProjectRecordsFromModels({row}).front());
}

Error ProjectRecordStore::WriteManifest(const Context& ctx, std::string_view project_id,
                                        const ProjectManifestFile& manifest) const {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeProjectManifest(manifest));
  if (Error err = records_->PutManifest(ctx, project_id, encoded)) {
    return Errorf("writing %s: %w", kProjectManifestFileName, err);
  }
  return Error();
}

Error ProjectRecordStore::WriteManifestOn(const Context& ctx, sqldb::Handle& tx,
                                          std::string_view project_id,
                                          const ProjectManifestFile& manifest) {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeProjectManifest(manifest));
  if (Error err = repository::projects::HostedRecordRepository::PutManifestOn(ctx, tx, project_id,
                                                                              encoded)) {
    return Errorf("writing %s: %w", kProjectManifestFileName, err);
  }
  return Error();
}

// Starts from the whole manifest so that the fields other than name and description survive. The
// size check runs after both are replaced, since it has to measure the new text.
Result<ProjectManifestFile> ProjectRecordStore::WithMetadata(const Context& ctx,
                                                             const WorkspaceProjectModel& row,
                                                             std::string_view name,
                                                             std::string_view description) const {
  PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest, ReadManifest(ctx, row));
  manifest.name = std::string(name);
  manifest.description = std::string(description);
  PLUVO_TRY(CheckProjectManifestFits(manifest));
  return manifest;
}

Error ProjectRecordStore::WriteMetadata(const Context& ctx, const WorkspaceProjectModel& row,
                                        std::string_view name, std::string_view description) const {
  PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest, WithMetadata(ctx, row, name, description));
  return WriteManifest(ctx, row.id, manifest);
}

Error ProjectRecordStore::CheckMetadata(const Context& ctx, const WorkspaceProjectModel& row,
                                        std::string_view name, std::string_view description) const {
  return WithMetadata(ctx, row, name, description).error();
}

// No record under key_digest is a success holding nullopt; a record the decoder refuses for
// request_digest is an error. Callers must keep the two apart.
Result<std::optional<ProjectMetadataOperation>> ProjectRecordStore::ReadOperation(
    const Context& ctx, std::string_view key_digest, std::string_view request_digest) const {
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                         records_->GetOperation(ctx, key_digest));
  if (!stored) return std::optional<ProjectMetadataOperation>();
  PLUVO_ASSIGN_OR_RETURN(ProjectMetadataOperation record,
                         DecodeProjectOperation(*stored, request_digest));
  return std::optional<ProjectMetadataOperation>(std::move(record));
}

Error ProjectRecordStore::WriteOperation(const Context& ctx, std::string_view key_digest,
                                         const ProjectMetadataOperation& record) const {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeProjectOperation(record));
  return records_->PutOperation(ctx, key_digest, encoded);
}

}  // namespace pluvo::service::projects
