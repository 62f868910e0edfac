// ProjectServiceCore: what the project operations beyond the lifecycle (the metadata
// operations of agents, configuration and brief, reopening) share with the lifecycle
// service: the workspace directory, the registry, the one service lock, the account a
// copy is bound to, the initialisation error and the writability check. Each operation
// class holds a core and asks it for an account-bound copy when it is bound itself.
//
//   std::shared_ptr<const ProjectServiceCore> core = LifecycleServiceCore::Wrap(service);
//   ProjectMetadataOperations metadata(core);
//   PLUVO_ASSIGN_OR_RETURN(ProjectSummary s, metadata.ForAccount(account).GetProjectMetadata(ctx,
//   id));
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/projects/project_record_store.h"

namespace pluvo::service::projects {

class ProjectServiceCore {
 public:
  virtual ~ProjectServiceCore() = default;

  // Resolved with workspacepaths::ResolveWorkspaceDir.
  virtual const std::string& workspace_dir() const = 0;
  // Empty unless the core is bound to an account.
  virtual const std::string& account_id() const = 0;
  // Returned first by every operation when set.
  virtual const Error& init_error() const = 0;
  // nullptr only together with an initialisation error.
  virtual const repository::projects::WorkspaceRepository* registry() const = 0;
  // One reader-writer lock per workspace service, shared by account-bound copies.
  virtual std::shared_mutex& lock() const = 0;
  // Where manifests and operation records are kept when they are no files; nullptr keeps
  // them below the workspace directory.
  virtual const ProjectRecordStore* records() const { return nullptr; }

  // No error for a blank id; the registry's record-not-found error (unwrapped) for an id
  // that is not registered; domain::ErrLegacyProjectReadOnly for a legacy project.
  [[nodiscard]] virtual Error RequireProjectWritable(const Context& ctx,
                                                     std::string_view id) const = 0;

  // The project's documents as the document store loads them; the caller holds the lock.
  [[nodiscard]] virtual Result<std::vector<documentrecords::WorkspaceDocument>>
  LoadProjectDocuments(const Context& ctx, std::string_view project_id) const = 0;

  // A copy bound to the trimmed account id: same lock, registry limited to its rows.
  [[nodiscard]] virtual std::shared_ptr<const ProjectServiceCore> ForAccount(
      std::string_view account_id) const = 0;
};

}  // namespace pluvo::service::projects
