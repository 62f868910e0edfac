// ProjectRecordStore: where a hosted deployment on PostgreSQL keeps what a desktop
// workspace keeps as files below its directory: each project's manifest (the content of
// project.media.json) and the records of idempotent project operations. Every instance of
// the deployment reads and writes the same rows, whatever its own directory holds, so no
// project operation needs the project's files on this instance's disk. The JSON and its
// checks are those of the files (manifest.h, project_operation_record.h).
//
// The project services take it where they are built; without one (desktop, or a web
// target on SQLite) they keep the files.
//
//   auto store = std::make_shared<const ProjectRecordStore>(
//       std::make_shared<const repository::projects::HostedRecordRepository>(db));
//   PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile m, store->ReadManifest(ctx, row));
//   PLUVO_TRY(store->WriteMetadata(ctx, row, "新名字", "简介"));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/hosted_record_repository.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_operation_record.h"

namespace pluvo::service::projects {

class ProjectRecordStore {
 public:
  explicit ProjectRecordStore(
      std::shared_ptr<const repository::projects::HostedRecordRepository> records);

  // The stored manifest. A project registered before its manifest was stored reads the
  // manifest file of its directory when this instance has it, and otherwise the manifest
  // its registry row makes (NormalizeProjectManifestFile); either is stored on its next
  // write.
  [[nodiscard]] Result<ProjectManifestFile> ReadManifest(
      const Context& ctx, const repository::projects::WorkspaceProjectModel& row) const;
  // Stores the manifest in the form WriteProjectManifestFile writes; ErrProjectManifestTooLarge
  // stores nothing. The project must be registered.
  [[nodiscard]] Error WriteManifest(const Context& ctx, std::string_view project_id,
                                    const ProjectManifestFile& manifest) const;
  // The same on a transaction the caller runs (the one that registers the project).
  [[nodiscard]] static Error WriteManifestOn(const Context& ctx, sqldb::Handle& tx,
                                             std::string_view project_id,
                                             const ProjectManifestFile& manifest);
  // WriteProjectMetadata and CheckProjectMetadata on the stored manifest.
  [[nodiscard]] Error WriteMetadata(const Context& ctx,
                                    const repository::projects::WorkspaceProjectModel& row,
                                    std::string_view name, std::string_view description) const;
  [[nodiscard]] Error CheckMetadata(const Context& ctx,
                                    const repository::projects::WorkspaceProjectModel& row,
                                    std::string_view name, std::string_view description) const;

  // ReadProjectOperation and WriteProjectOperation on the stored record of the key.
  [[nodiscard]] Result<std::optional<ProjectMetadataOperation>> ReadOperation(
      const Context& ctx, std::string_view key_digest, std::string_view request_digest) const;
  [[nodiscard]] Error WriteOperation(const Context& ctx, std::string_view key_digest,
                                     const ProjectMetadataOperation& record) const;

 private:
  Result<ProjectManifestFile> WithMetadata(const Context& ctx,
                                           const repository::projects::WorkspaceProjectModel& row,
                                           std::string_view name,
                                           std::string_view description) const;

  std::shared_ptr<const repository::projects::HostedRecordRepository> records_;
};

}  // namespace pluvo::service::projects
