// The operation records of idempotent project writes: one small JSON file per operation
// id below <workspace>/.quorvel-pluvo/project-operations, holding the digest of the request
// and how far the operation got, so that a retry with the same id and parameters replays
// the result or finishes the steps that were left. Records are never removed. A hosted
// deployment keeps the same records in its database (project_record_store.h).
//
//   std::string key = ProjectOperationKeyDigest(account_id, input.operation_id);
//   std::string path = ProjectOperationPath(workspace_dir, key);
//   PLUVO_ASSIGN_OR_RETURN(std::optional<ProjectMetadataOperation> op,
//                          ReadProjectOperation(path, ProjectMetadataDigest(input)));
//   op->done = true;
//   PLUVO_TRY(WriteProjectOperation(path, *op));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/crypto.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"

namespace pluvo::service::projects {

inline constexpr int64_t kProjectOperationSchemaVersion = 1;
inline constexpr std::string_view kProjectOperationsDirName = "project-operations";

// A record larger than its reader takes; nothing is written.
inline const Error ErrProjectOperationRecordTooLarge =
    Sentinel("project operation record exceeds its 64 KiB limit", ErrorKind::kInvalidInput);

struct ProjectMetadataOperation {
  int64_t schema_version = kProjectOperationSchemaVersion;
  std::string digest;  // of the request as received
  std::string project_id;
  std::string name;         // trimmed
  std::string description;  // trimmed
  std::string updated_at;   // the time the operation gives the project
  bool ready = false;       // creation: the directory and its manifest exist
  bool done = false;

  bool operator==(const ProjectMetadataOperation&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &ProjectMetadataOperation::schema_version),
                      json::Field("digest", &ProjectMetadataOperation::digest),
                      json::Field("projectId", &ProjectMetadataOperation::project_id),
                      json::Field("name", &ProjectMetadataOperation::name),
                      json::Field("description", &ProjectMetadataOperation::description),
                      json::Field("updatedAt", &ProjectMetadataOperation::updated_at),
                      json::Field("ready", &ProjectMetadataOperation::ready),
                      json::Field("done", &ProjectMetadataOperation::done));
};

// Lowercase hexadecimal SHA-256 of the value's compact JSON (declared field order, no
// white space, < > & escaped): the digest of requests, summaries and operation keys.
template <typename T>
[[nodiscard]] std::string ProjectMetadataDigest(const T& value) {
  return crypto::Sha256Hex(json::Marshal(value));
}

// The digest of the operation key as a JSON string: "<account id>\0<operation id>" for an
// account-bound service, the operation id alone otherwise.
[[nodiscard]] std::string ProjectOperationKeyDigest(std::string_view account_id,
                                                    std::string_view operation_id);

// <workspace>/.quorvel-pluvo/project-operations/<key digest>.json.
[[nodiscard]] std::string ProjectOperationPath(std::string_view workspace_dir,
                                               std::string_view key_digest);

// No record (nullopt) when the file is missing; read and parse failures as they are; a
// record of another schema version or request, or one without a valid project id or a
// time, fails with ErrProjectMetadataChanged.
[[nodiscard]] Result<std::optional<ProjectMetadataOperation>> ReadProjectOperation(
    const std::string& path, std::string_view request_digest);

// The record's stored text (ErrProjectOperationRecordTooLarge for one the reader would
// refuse), and stored text checked as ReadProjectOperation checks a file's: the form a
// hosted deployment keeps the records in its database in.
[[nodiscard]] Result<std::string> EncodeProjectOperation(const ProjectMetadataOperation& record);
[[nodiscard]] Result<ProjectMetadataOperation> DecodeProjectOperation(
    std::string_view data, std::string_view request_digest);

// Replaces the record atomically (compact JSON, mode 0600), creating its directory with
// mode 0700; ErrProjectOperationRecordTooLarge for a record ReadProjectOperation would
// refuse for its size.
[[nodiscard]] Error WriteProjectOperation(const std::string& path,
                                          const ProjectMetadataOperation& record);

}  // namespace pluvo::service::projects
