/*
 * Stores and reloads the record that lets a project write be retried under the same operation id.
 * The account and operation ids are hashed into a key that names the file; reading then checks the
 * record against the digest of the current request. Encoding and decoding are separate from file
 * access, so both apply the same size limit wherever the text is kept. A caller reads first, and
 * writes again as the operation advances.
 */
#include "services/server/internal/service/projects/project_operation_record.h"

#include <sys/types.h>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/service/projects/metadata_records.h"
#include "services/server/internal/service/projects/metadata_rules.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::projects {
namespace {

// Directory and files are open to their owner only.
constexpr mode_t kOperationsDirMode = 0700;
constexpr mode_t kOperationFileMode = 0600;
// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxOperationRecordBytes = 64 * 1024;

}  // namespace

std::string ProjectOperationKeyDigest(std::string_view account_id, std::string_view operation_id) {
  std::string key;
  // The NUL separates the parts, so account "ab" with operation "c" and account "a" with operation
  // "bc" get different keys.
  if (!account_id.empty()) {
    key.append(account_id);
    key.push_back('\0');
  }
  key.append(operation_id);
  return ProjectMetadataDigest(key);
}

std::string ProjectOperationPath(std::string_view workspace_dir, std::string_view key_digest) {
  // The digest from ProjectOperationKeyDigest is hexadecimal, so slashes or dots in an operation
  // id never reach the file name.
  return filepath::Join(workspace_dir, workspacepaths::kMetadataDirName, kProjectOperationsDirName,
                        std::string(key_digest) + ".json");
}

Result<std::optional<ProjectMetadataOperation>> ReadProjectOperation(
    const std::string& path, std::string_view request_digest) {
  // Through a confined root so that a link planted at the record is refused, not followed.
  Result<ConfinedRoot> dir = ConfinedRoot::Open(filepath::Dir(path));
  if (!dir.ok()) {
    // The directory is created by the first write, so its absence means no operation has been
    // recorded yet, as does a missing file below.
    if (IsNotExist(dir.error())) return std::optional<ProjectMetadataOperation>();
    return dir.error();
  }
  Result<std::string> data = dir->ReadFile(filepath::Base(path), kMaxOperationRecordBytes);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return std::optional<ProjectMetadataOperation>();
    return data.error();
  }
  PLUVO_ASSIGN_OR_RETURN(ProjectMetadataOperation record,
                         DecodeProjectOperation(*data, request_digest));
  return std::optional<ProjectMetadataOperation>(std::move(record));
}

Result<ProjectMetadataOperation> DecodeProjectOperation(std::string_view data,
                                                        std::string_view request_digest) {
  // Checked here too, since text may arrive without passing through the limited file read.
  if (data.size() > kMaxOperationRecordBytes) return ErrProjectOperationRecordTooLarge;
  ProjectMetadataOperation record;
  PLUVO_TRY(json::UnmarshalComplete(data, &record));
  // A digest mismatch means the operation id was used before with other parameters; replaying that
  // result would answer the wrong request.
  if (record.schema_version != kProjectOperationSchemaVersion || record.digest != request_digest ||
      !ValidMetadataProjectID(record.project_id) || record.updated_at.empty()) {
    return ErrProjectMetadataChanged;
  }
  return record;
}

Result<std::string> EncodeProjectOperation(const ProjectMetadataOperation& record) {
  std::string encoded = json::Marshal(record);
  // A record its reader refuses would turn every retry of the operation into a failure.
  if (encoded.size() > kMaxOperationRecordBytes) return ErrProjectOperationRecordTooLarge;
  return encoded;
}

Error WriteProjectOperation(const std::string& path, const ProjectMetadataOperation& record) {
  // Encoding comes first, so a record that is too large fails before any directory is created.
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeProjectOperation(record));
  PLUVO_TRY(MkdirAll(filepath::Dir(path), kOperationsDirMode));
  // Replacing the file atomically keeps a reader from seeing a half-written record, which would
  // fail to parse.
  return platform::fsutil::WriteFileAtomic(path, encoded, kOperationFileMode);
}

}  // namespace pluvo::service::projects
