// LifecycleService: carries projects through create, rename, archive, trash, restore and
// permanent deletion, finishes interrupted deletions, and lists projects. It owns the
// workspace directory, the project registry and the service lock; every operation takes
// the lock exclusively, and account-bound copies (ForAccount) share it, so the project
// operations of one workspace never overlap. It is the ProjectLifecycleStore the project
// endpoints work on (project_stores.h).
//
//   projects::LifecycleService service(workspace_dir, registry);
//   service.SetProjectHistorySuspender(history);            // before serving
//   PLUVO_ASSIGN_OR_RETURN(projects::Project p, service.CreateProject(ctx, id, {.name = "夜市"}));
//   PLUVO_ASSIGN_OR_RETURN(projects::ProjectChange c, service.DeleteProject(ctx, p.id));
//   PLUVO_ASSIGN_OR_RETURN(c, service.PermanentlyDeleteProject(ctx, p.id));
//
// Each operation works on registry rows and directories in a fixed order and undoes the
// earlier step when a later one fails, as described per operation below. Lock order: the
// history suspension first, then the service lock, then the asset suspension; released in
// reverse.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/lifecycle_records.h"
#include "services/server/internal/service/projects/project.h"
#include "services/server/internal/service/projects/project_record_store.h"
#include "services/server/internal/service/projects/project_stores.h"
#include "services/server/internal/service/projects/project_suspenders.h"

namespace pluvo::service::projects {

// Loads a project's documents the way the document store does, for listing counts.
using ProjectDocumentLoader = std::function<Result<std::vector<documentrecords::WorkspaceDocument>>(
    const Context& ctx, std::string_view project_id)>;

class LifecycleService final : public ProjectLifecycleStore {
 public:
  // Never fails: without a registry the initialisation error becomes "workspace
  // repository is nil". An initialisation error is returned first by every operation.
  // With records, manifests are kept there instead of in the project directories
  // (project_record_store.h).
  LifecycleService(std::string_view workspace_dir,
                   std::optional<repository::projects::WorkspaceRepository> registry,
                   Error init_error = Error(),
                   std::shared_ptr<const ProjectRecordStore> records = nullptr);

  // A copy bound to the account: the same lock, suspenders and document loader, the
  // registry limited to the account's rows.
  [[nodiscard]] LifecycleService ForAccount(std::string_view account_id) const;
  [[nodiscard]] std::shared_ptr<ProjectLifecycleStore> StoreForAccount(
      std::string_view account_id) const override;

  // What the other project operations of the workspace build on.
  const std::string& workspace_dir() const { return workspace_dir_; }
  const std::string& account_id() const { return account_id_; }
  const Error& init_error() const { return init_error_; }
  // nullptr only when the service was built without a registry.
  const repository::projects::WorkspaceRepository* registry() const {
    return registry_ ? &*registry_ : nullptr;
  }
  // nullptr while manifests and operation records are files.
  const ProjectRecordStore* records() const { return records_.get(); }
  // The service lock, one per workspace service and its account-bound copies.
  std::shared_mutex& lock() const;
  // The workspace database file of the resolved workspace directory.
  std::string DatabasePath() const;

  void SetProjectHistorySuspender(ProjectSuspender suspender);
  void SetProjectAssetSuspender(ProjectSuspender suspender);
  // The document service is built over these services, so its loader arrives once it
  // exists; shared with every account-bound copy. Without a loader every project whose
  // documents are files counts none.
  void SetProjectDocumentLoader(ProjectDocumentLoader loader);

  // The project's documents through the installed loader (none without one); the caller
  // holds the lock.
  [[nodiscard]] Result<std::vector<documentrecords::WorkspaceDocument>> LoadProjectDocuments(
      const Context& ctx, std::string_view project_id) const;

  // No error for a blank id; the registry's record-not-found error (unwrapped) for an id
  // that is not registered; domain::ErrLegacyProjectReadOnly for a legacy project.
  [[nodiscard]] Error RequireProjectWritable(const Context& ctx, std::string_view id) const;

  // Lays out <workspace>/projects/<id> with its manifest, then registers it. An empty id
  // becomes "project-<unix nanoseconds>", a blank name the directory's fallback name. A
  // non-blank projectDir is refused with ErrProjectDirNotAllowed. The directory carries the
  // create-pending marker until the row exists; when the registry insert fails the
  // directory is removed again ("saving project <id>: %w"), and should that removal fail
  // too the marker keeps start-up recovery from registering it.
  [[nodiscard]] Result<Project> CreateProject(
      const Context& ctx, std::string_view project_id,
      const CreateWorkspaceProjectRequest& request) const override;

  // Rename, archive, trash, restore and permanent deletion refuse a project whose files
  // lie in another workspace served against the same database (ErrProjectInOtherWorkspace,
  // project_workspace.h); the listings leave such projects out.
  //
  // Sets the name in the registry (when it differs) and rewrites the manifest's name and
  // description. ErrProjectNameRequired for a blank name, ErrProjectInTrash for a trashed
  // project.
  [[nodiscard]] Result<ProjectChange> UpdateProject(
      const Context& ctx, std::string_view project_id,
      const UpdateWorkspaceProjectRequest& request) const override;

  // Touches no file. ErrProjectInTrash for a trashed project.
  [[nodiscard]] Result<ProjectChange> ArchiveProject(const Context& ctx,
                                                     std::string_view project_id) const override;

  // Moves the directory into the workspace trash (or records it as missing), then marks
  // the row trashed; a failed registry step moves the directory back.
  [[nodiscard]] Result<ProjectChange> DeleteProject(const Context& ctx,
                                                    std::string_view project_id) const override;

  // Makes an archived or trashed project active; a trashed directory comes back to its
  // original place (or beside it). When the registry step fails or changes nothing, the
  // directory goes back into the trash; should that fail too, the error names where the
  // files are.
  [[nodiscard]] Result<ProjectChange> RestoreProject(const Context& ctx,
                                                     std::string_view project_id) const override;

  // Only for a trashed project (ErrProjectNotInTrash otherwise): the rows go with a
  // pending deletion in one transaction, then the trashed directory and the pending
  // record. The answer holds the project as it was. When removing the files fails, the
  // error is returned and the next start finishes the deletion. An id that is no longer
  // registered finishes a pending deletion of that id and answers changed = false.
  [[nodiscard]] Result<ProjectChange> PermanentlyDeleteProject(
      const Context& ctx, std::string_view project_id) const override;

  // Active projects, most recently updated first, with their document counts.
  [[nodiscard]] Result<ProjectList> ListProjects(const Context& ctx) const override;
  // "all", "archived" or "trashed"; any other word lists the active projects.
  [[nodiscard]] Result<ProjectList> ListProjectsByStatus(const Context& ctx,
                                                         std::string_view status) const override;
  // ListProjectsByStatus's answer as JSON, byte for byte the encoding of its ProjectList;
  // with without_server_paths its paths are left out (LeaveOutServerPaths). The encoding is
  // kept and answered again while the registry's database shows nothing committed since it
  // was read (a data mark, which any write moves: this service's, another service's on the
  // same database, another process's or another instance's), so that an unchanged listing
  // costs one look at the mark. Read anew every time: the listings of an account-bound copy,
  // those counting a project whose documents are files, and those showing a project
  // without a creation time.
  [[nodiscard]] Result<EncodedProjectList> ListProjectsJSON(
      const Context& ctx, std::string_view status, bool without_server_paths) const override;

 private:
  struct Shared;
  struct ReadResult;

  LifecycleService() = default;

  Result<ReadResult> ReadProject(const Context& ctx, const std::string& id) const;
  ProjectSuspender HistorySuspender() const;
  ProjectSuspender AssetSuspender() const;
  Result<ReleaseFunc> SuspendAssets(const std::string& id) const;
  template <typename Op>
  Result<ProjectChange> WithProjectHistorySuspended(std::string_view project_id, Op op) const;

  Result<ProjectChange> TrashProjectLocked(const Context& ctx, std::string_view project_id) const;
  Result<ProjectChange> RestoreProjectLocked(const Context& ctx, std::string_view project_id) const;
  Result<ProjectChange> PermanentlyDeleteProjectLocked(const Context& ctx,
                                                       std::string_view project_id) const;
  Result<int64_t> CountProjectDocuments(const Context& ctx, const std::string& project_id) const;
  // The listing of a NormalizeProjectStatus word; the caller holds the lock shared. With
  // stamped_now, whether a listed project had no creation time and shows the listing's.
  Result<ProjectList> ListUnlocked(const Context& ctx, const std::string& word,
                                   bool* stamped_now = nullptr) const;
  // The regular document count of every listed project of the status word.
  Error FillDocumentCounts(const Context& ctx, std::string_view status,
                           std::vector<Project>& records) const;

  std::string workspace_dir_;
  std::optional<repository::projects::WorkspaceRepository> registry_;
  Error init_error_;
  std::string account_id_;
  std::shared_ptr<const ProjectRecordStore> records_;
  std::shared_ptr<Shared> shared_;
};

// Finishes the pending permanent deletions of the registry, oldest first: removes each
// trashed directory through a handle confined to the workspace trash root, then the
// pending record. With a project id only that project's deletion is finished. A record
// whose directory lies in the trash of another workspace on the same database is left for
// that workspace, with a warning; any other recorded directory outside the trash root
// stops with "refusing project deletion outside trash root"; a removal failure with
// "finishing project file deletion: %w".
[[nodiscard]] Error RecoverProjectDeletions(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::WorkspaceRepository& registry, std::string_view project_id = "");

}  // namespace pluvo::service::projects
