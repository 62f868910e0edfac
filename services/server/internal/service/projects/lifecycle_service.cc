/*
 * Keeps a workspace's projects in step across registry rows, directories on disk and manifests,
 * from creation through rename, archive, trash and restore to deletion for good. Changes to a
 * project run under the exclusive side of Shared::mu, listings under its shared side. Trashing and
 * restoring move the files first, then tell the registry, and move them back when it does not take
 * the change. Deletion for good goes the other way: rows first, then files through
 * RecoverProjectDeletions, which can be repeated until it finishes. Listings filter the rows to
 * this workspace, fill in document counts and can be answered from kept JSON.
 */
#include "services/server/internal/service/projects/lifecycle_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/projects/create_pending_marker.h"
#include "services/server/internal/service/projects/directory_move.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/projects/project_trash.h"
#include "services/server/internal/service/projects/project_workspace.h"
#include "services/server/internal/service/projects/registry_time.h"
#include "services/server/internal/service/projects/unfinished_project_dir.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::projects {

using repository::projects::kProjectStatusActive;
using repository::projects::kProjectStatusTrashed;
using repository::projects::kStorageModeDocumentDB;
using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

// State held by pointer, so a service and the account copies made from it use the same locks,
// hooks and kept listings. A hook set on one of them is seen by the others, and a change made
// through one excludes changes made through the rest.
struct LifecycleService::Shared {
  // Held exclusively while a project is created, changed or removed, and shared while projects are
  // listed. It is not recursive, so a method that runs under it must not call one that takes it
  // again.
  std::shared_mutex mu;
  // Guards the hooks below, which are set while wiring and read by every operation.
  std::mutex hooks_mu;
  // Called before mu is taken, and its release runs after mu is let go; see
  // WithProjectHistorySuspended.
  ProjectSuspender history_suspender;
  // Called with mu already held, unlike the history hook, and its release runs while mu is still
  // held.
  ProjectSuspender asset_suspender;
  ProjectDocumentLoader document_loader;
  // The last encoded listing of each status word, with and without server paths, and the
  // mark of the database it was read after.
  struct KeptListing {
    // The normalized status word. Together with without_server_paths it is the key, and there is
    // at most one entry for a pair.
    std::string word;
    bool without_server_paths = false;
    // Read before the rows behind json, never after; the entry answers only while a fresh mark is
    // the Same as this one.
    sqldb::DataMark mark;
    std::shared_ptr<const std::string> json;
  };
  // Guards listings on its own, because listings hold mu only shared and several can look up or
  // replace entries at once.
  std::mutex listings_mu;
  std::vector<KeptListing> listings;
};

// A project as stored (row) and as answered (record), both from one read. With found false both
// are empty and must not be used.
struct LifecycleService::ReadResult {
  bool found = false;
  WorkspaceProjectModel row;
  Project record;
};

namespace {

constexpr mode_t kCreatedProjectDirMode = 0755;

// Runs the release function of a suspension when the operation's scope ends.
class Release {
 public:
  Release() = default;
  explicit Release(ReleaseFunc fn) : fn_(std::move(fn)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  // Lets go of whatever this object already holds before taking over the other's function, and
  // leaves the other empty so that one suspension is released once. RestoreProjectLocked relies on
  // it to fill a Release declared earlier.
  Release& operator=(Release&& other) noexcept {
    Run();
    fn_ = std::exchange(other.fn_, nullptr);
    return *this;
  }
  ~Release() { Run(); }

 private:
  void Run() {
    // The member is emptied before the call, so a later Run, such as the destructor's, finds
    // nothing to do. An empty function, meaning no suspender was set, is skipped.
    if (fn_) std::exchange(fn_, nullptr)();
  }
  ReleaseFunc fn_;
};

std::string Trim(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Keeps a blank directory blank instead of handing it to the resolver, since callers read an empty
// result as "no directory recorded".
std::string ResolvedOrEmpty(std::string_view dir) {
  return strings::TrimSpace(dir).empty() ? std::string() : workspacepaths::ResolveWorkspaceDir(dir);
}

// Makes the managed directory of a new project ready for its layout and marks it as an
// unfinished creation before anything else is written, so that a crash or failure from
// here on never leaves a directory start-up recovery would register. *owned tells whether
// the directory is this creation's to remove again (it was missing or empty). A directory
// that already holds files is left to CreateDatabaseProjectLayout, which accepts only the
// remains of an unfinished creation of the same project.
Error PrepareNewProjectDirectory(const std::string& dir, bool* owned) {
  *owned = false;
  bool made = false;
  PLUVO_TRY(MakeMarkedProjectDirectory(dir, kCreatedProjectDirMode, "", &made));
  // The directory was made just now with its marker already in place, so nothing is left to
  // prepare.
  if (made) {
    *owned = true;
    return Error();
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is not taken for a directory
  // here and falls to the branch that leaves it for the layout step.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("lstat", dir, errno);
  if (S_ISDIR(st.st_mode)) {
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(dir));
    PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, root.ReadDir("."));
    // Success with *owned still false: a failure later in the creation then leaves these files
    // where they are.
    if (!entries.empty()) return Error();
  } else {
    // Not a directory: the layout step reports it.
    return Error();
  }
  *owned = true;
  // Ownership is recorded before this write, so when the marker cannot be written the caller's
  // discard still removes the directory.
  return WriteProjectCreatePendingMarker(dir, "");
}

}  // namespace

void LeaveOutServerPaths(Project& project) {
  project.project_dir.clear();
  project.relative_dir.clear();
  project.original_project_dir.clear();
  project.trash_project_dir.clear();
}

void LeaveOutServerPaths(ProjectList& list) {
  list.workspace_dir.clear();
  list.database_path.clear();
  for (Project& project : list.projects) LeaveOutServerPaths(project);
}

// A failure to open the registry is kept rather than raised, and operations answer with it. A
// missing registry without an error gets one of its own, so once init_error_ has been found empty,
// registry_ can be dereferenced.
LifecycleService::LifecycleService(std::string_view workspace_dir,
                                   std::optional<WorkspaceRepository> registry, Error init_error,
                                   std::shared_ptr<const ProjectRecordStore> records)
    : workspace_dir_(workspacepaths::ResolveWorkspaceDir(workspace_dir)),
      registry_(std::move(registry)),
      init_error_(std::move(init_error)),
      records_(std::move(records)),
      shared_(std::make_shared<Shared>()) {
  if (!init_error_ && !registry_) init_error_ = Error("workspace repository is nil");
}

// Narrows the registry to one account while the copy keeps pointing at the same Shared. A copy
// without a registry still carries its init_error_, so its operations fail with the original
// reason.
LifecycleService LifecycleService::ForAccount(std::string_view account_id) const {
  LifecycleService copy = *this;
  copy.account_id_ = Trim(account_id);
  if (registry_) copy.registry_ = registry_->ForAccount(copy.account_id_);
  return copy;
}

std::shared_ptr<ProjectLifecycleStore> LifecycleService::StoreForAccount(
    std::string_view account_id) const {
  return std::make_shared<LifecycleService>(ForAccount(account_id));
}

// Gives out the very mutex the operations take, so a caller that holds it must not call one of
// them.
std::shared_mutex& LifecycleService::lock() const { return shared_->mu; }

std::string LifecycleService::DatabasePath() const {
  return workspacepaths::WorkspacePaths{workspace_dir_}.DatabasePath();
}

void LifecycleService::SetProjectHistorySuspender(ProjectSuspender suspender) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->history_suspender = std::move(suspender);
}

void LifecycleService::SetProjectAssetSuspender(ProjectSuspender suspender) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->asset_suspender = std::move(suspender);
}

void LifecycleService::SetProjectDocumentLoader(ProjectDocumentLoader loader) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->document_loader = std::move(loader);
}

Result<std::vector<documentrecords::WorkspaceDocument>> LifecycleService::LoadProjectDocuments(
    const Context& ctx, std::string_view project_id) const {
  // The hook is copied out under hooks_mu and called after that lock is dropped, so a slow load
  // does not hold up other operations that read the hooks.
  ProjectDocumentLoader loader;
  {
    std::lock_guard hooks(shared_->hooks_mu);
    loader = shared_->document_loader;
  }
  // With no loader set a project has no documents rather than an error, so a listing shows a count
  // of 0 for file-based projects.
  if (!loader) return std::vector<documentrecords::WorkspaceDocument>{};
  return loader(ctx, project_id);
}

ProjectSuspender LifecycleService::HistorySuspender() const {
  std::lock_guard lock(shared_->hooks_mu);
  return shared_->history_suspender;
}

ProjectSuspender LifecycleService::AssetSuspender() const {
  std::lock_guard lock(shared_->hooks_mu);
  return shared_->asset_suspender;
}

// Operations on an existing project call this before they take mu; it takes no lock itself. What
// it finds can change until mu is held, which is why they read the project again under the lock.
Error LifecycleService::RequireProjectWritable(const Context& ctx, std::string_view id) const {
  if (init_error_) return init_error_;
  if (!registry_) return Error("project store is unavailable");
  return registry_->RequireProjectWritable(ctx, id);
}

// Turns "no such record" into found == false, so callers can answer an unchanged ProjectChange;
// other failures stay errors with the id added. Callers must have checked init_error_ first,
// because registry_ is dereferenced unchecked.
Result<LifecycleService::ReadResult> LifecycleService::ReadProject(const Context& ctx,
                                                                   const std::string& id) const {
  Result<WorkspaceProjectModel> row = registry_->GetProject(ctx, id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return ReadResult{};
    return Errorf("reading project %s: %w", id, row.error());
  }
  ReadResult out;
  out.found = true;
  out.record = WorkspaceProjectRecordsFromModels({*row}).front();
  // Moved only after the record has been built from the same row; the other order would build it
  // from a moved-out value.
  out.row = std::move(row).value();
  return out;
}

// Called with mu held. The caller must put the result into a Release, or the assets stay
// suspended; without a hook the empty function makes that Release do nothing.
Result<ReleaseFunc> LifecycleService::SuspendAssets(const std::string& id) const {
  ProjectSuspender suspender = AssetSuspender();
  if (!suspender) return ReleaseFunc();
  Result<ReleaseFunc> release = suspender(id);
  if (!release.ok()) return Errorf("releasing project %s assets: %w", id, release.error());
  return release;
}

template <typename Op>
Result<ProjectChange> LifecycleService::WithProjectHistorySuspended(std::string_view project_id,
                                                                    Op op) const {
  // The id is cleaned as op will clean it, so the suspended project is the one op works on. An id
  // that cleans to nothing suspends nothing and goes on to op, which answers ErrProjectIDRequired.
  const std::string id = domain::CleanProjectID(project_id);
  Release release;
  ProjectSuspender suspender = HistorySuspender();
  if (!init_error_ && suspender && !id.empty()) {
    Result<ReleaseFunc> fn = suspender(id);
    // When the history cannot be suspended op never runs, so nothing has been changed yet and
    // nothing needs undoing.
    if (!fn.ok()) return Errorf("releasing project %s history: %w", id, fn.error());
    release = Release(std::move(fn).value());
  }
  // op takes mu and drops it before returning; release is destroyed after that. The history thus
  // stays suspended for the whole time the lock is held, and the suspender is never waited for
  // under mu.
  return op();
}

// Works in an order that can be undone: checks, marked directory, layout, row, and last the
// removal of the marker. The row is what makes the project exist; up to then a failure goes
// through discard.
Result<Project> LifecycleService::CreateProject(
    const Context& ctx, std::string_view project_id,
    const CreateWorkspaceProjectRequest& request) const {
  if (init_error_) return init_error_;
  // Held from the existence check to the saved row, so two creations of one id through this
  // service or its account copies cannot both pass the check.
  std::unique_lock lock(shared_->mu);
  std::string id = domain::CleanProjectID(project_id);
  // A request without an id gets one from the clock in nanoseconds, for example
  // project-1700000000000000000.
  if (id.empty()) id = Sprintf("project-%d", Time::Now().UnixNano());
  PLUVO_ASSIGN_OR_RETURN(bool exists, registry_->ProjectExists(ctx, id));
  if (exists) return ErrProjectAlreadyExists;
  std::string name = Trim(request.name);
  // Comes after the existence check, so a request that names both a taken id and a directory is
  // answered with ErrProjectAlreadyExists.
  if (!strings::TrimSpace(request.project_dir).empty()) return ErrProjectDirNotAllowed;

  // The directory follows from the id alone, and the fallback name from the directory, so both
  // need the final id.
  const std::string dir = DefaultDirectory(workspace_dir_, id);
  if (name.empty()) name = FallbackName(dir);
  // Read once, so a new project's created_at and updated_at are equal.
  const std::string now = RegistryNowText(*registry_);
  Project record;
  record.id = id;
  record.storage_mode = std::string(kStorageModeDocumentDB);
  record.name = name;
  record.description = Trim(request.description);
  record.project_dir = dir;
  record.relative_dir = workspacepaths::DisplayProjectDir(workspace_dir_, dir);
  record.created_at = now;
  record.updated_at = now;
  // Refused before anything exists, so a too-large name leaves neither directory nor row.
  PLUVO_TRY(CheckProjectManifestFits(NormalizeProjectManifestFile({}, record)));

  // A hosted deployment keeps the manifest in its database only: a file on this instance's
  // disk would go stale as soon as another instance renames or deletes the project.
  const bool files = records_ == nullptr;
  bool owned = false;
  // What this creation made goes again when a later step fails; what stays behind still
  // carries the marker, so start-up recovery leaves it alone.
  auto discard = [&](const Error& err) -> Error {
    // Not owned means the directory held files before or no directory is used at all; only the
    // error goes back.
    if (!owned) return err;
    if (Error removed = DiscardProjectDirectory(dir)) {
      return Errorf("%w; removing project directory %s failed: %v", err, dir, removed);
    }
    return err;
  };
  if (files) {
    if (Error err = PrepareNewProjectDirectory(dir, &owned)) return discard(err);
    if (Error err = CreateDatabaseProjectLayout(workspace_dir_, record)) return discard(err);
  }

  // The row is filled from the normalized record, and its times are converted from text to the
  // registry's time type.
  const Project normalized = NormalizeProjectRecords({record}).front();
  WorkspaceProjectModel row;
  row.id = normalized.id;
  row.name = normalized.name;
  row.description = normalized.description;
  row.storage_mode = normalized.storage_mode;
  row.project_dir = normalized.project_dir;
  row.relative_dir = normalized.relative_dir;
  row.created_at = domain::TimeFromString(normalized.created_at);
  row.updated_at = domain::TimeFromString(normalized.updated_at);
  row.category = "agent";
  row.status = std::string(kProjectStatusActive);
  // A stored manifest is written with the row, in one transaction: a failure leaves neither,
  // so a create answered as failed is not there.
  Error saved = records_ ? registry_->UpsertProjectWith(
                               ctx, row,
                               [&](sqldb::Handle& tx) {
                                 return ProjectRecordStore::WriteManifestOn(
                                     ctx, tx, id, NormalizeProjectManifestFile({}, record));
                               })
                         : registry_->UpsertProject(ctx, row);
  // With a manifest store owned was never set, so discard only hands the error back; with files it
  // also removes the directory this call prepared.
  if (saved) return discard(Errorf("saving project %s: %w", id, saved));
  // Without files no marker was written, so there is none to remove.
  if (!files) return record;
  if (Error err = RemoveProjectCreatePendingMarker(dir)) {
    // The row exists, so recovery never looks at the directory again; a stale marker only
    // lets the layout step accept the directory once more.
    Log().Warn("project create-pending marker could not be removed",
               {{"path", dir}, {"error", err.Message()}});
  }
  return record;
}

// Renames in three steps: check that the manifest can take the name, change the registry, write
// the manifest. Returns changed == false when the project is not there or the registry changed no
// row.
Result<ProjectChange> LifecycleService::UpdateProject(
    const Context& ctx, std::string_view project_id,
    const UpdateWorkspaceProjectRequest& request) const {
  if (init_error_) return init_error_;
  PLUVO_TRY(RequireProjectWritable(ctx, project_id));
  std::unique_lock lock(shared_->mu);
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  const std::string name = Trim(request.name);
  if (name.empty()) return ErrProjectNameRequired;
  PLUVO_ASSIGN_OR_RETURN(ReadResult current, ReadProject(ctx, id));
  if (!current.found) return ProjectChange{};
  if (current.record.status == kProjectStatusTrashed) return ErrProjectInTrash;
  // Refuses a row of another workspace on the same database before its directory or manifest is
  // touched.
  PLUVO_TRY(RequireProjectInWorkspace(workspace_dir_, current.row));

  const std::string current_dir = ResolvedOrEmpty(current.record.project_dir);
  // The manifest must take the new name before the registry does: a rename refused only
  // at the manifest would leave the two apart.
  if (records_) {
    PLUVO_TRY(records_->CheckMetadata(ctx, current.row, name, current.record.description));
  } else if (!current_dir.empty()) {
    PLUVO_TRY(CheckProjectMetadata(current_dir, name, current.record.description));
  }

  Project record = current.record;
  WorkspaceProjectModel renamed = current.row;
  // An equal name skips the registry but still writes the manifest and answers changed. Renaming
  // "A" to " A " therefore only rewrites the manifest, and repeating a rename whose manifest write
  // failed brings the two together again.
  if (name != current.row.name) {
    const std::string now = RegistryNowText(*registry_);
    Result<bool> changed = registry_->UpdateProjectName(ctx, id, name, now);
    if (!changed.ok()) return Errorf("renaming project %s: %w", id, changed.error());
    if (!*changed) return ProjectChange{};
    // Read back so that the manifest and the answer carry what the registry now holds rather than
    // the request.
    Result<WorkspaceProjectModel> row = registry_->GetProject(ctx, id);
    if (!row.ok()) return Errorf("reading renamed project %s: %w", id, row.error());
    record = WorkspaceProjectRecordsFromModels({*row}).front();
    renamed = std::move(row).value();
  }
  if (records_) {
    PLUVO_TRY(records_->WriteMetadata(ctx, renamed, record.name, record.description));
    return ProjectChange{std::move(record), true};
  }
  const std::string dir = ResolvedOrEmpty(record.project_dir);
  if (dir.empty()) return Errorf("project %s has no project directory", id);
  PLUVO_TRY(WriteProjectMetadata(dir, record.name, record.description));
  return ProjectChange{std::move(record), true};
}

// Changes only the registry row: the directory stays in place, so neither history nor assets are
// suspended. A trashed project is refused, because its files lie in the trash and it has to be
// restored first.
Result<ProjectChange> LifecycleService::ArchiveProject(const Context& ctx,
                                                       std::string_view project_id) const {
  if (init_error_) return init_error_;
  PLUVO_TRY(RequireProjectWritable(ctx, project_id));
  std::unique_lock lock(shared_->mu);
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  PLUVO_ASSIGN_OR_RETURN(ReadResult current, ReadProject(ctx, id));
  if (!current.found) return ProjectChange{};
  if (current.record.status == kProjectStatusTrashed) return ErrProjectInTrash;
  PLUVO_TRY(RequireProjectInWorkspace(workspace_dir_, current.row));
  PLUVO_ASSIGN_OR_RETURN(bool changed,
                         registry_->ArchiveProject(ctx, id, RegistryNowText(*registry_)));
  if (!changed) return ProjectChange{};
  Result<WorkspaceProjectModel> row = registry_->GetProject(ctx, id);
  if (!row.ok()) return Errorf("reading archived project %s: %w", id, row.error());
  return ProjectChange{WorkspaceProjectRecordsFromModels({*row}).front(), true};
}

// Despite its name this moves the project to the trash; PermanentlyDeleteProject is what removes
// it. The history is suspended around the whole move.
Result<ProjectChange> LifecycleService::DeleteProject(const Context& ctx,
                                                      std::string_view project_id) const {
  if (init_error_) return init_error_;
  PLUVO_TRY(RequireProjectWritable(ctx, project_id));
  return WithProjectHistorySuspended(project_id,
                                     [&] { return TrashProjectLocked(ctx, project_id); });
}

// Takes mu itself, so it must be called without it. The files move first and the registry follows;
// if the registry fails or changes nothing, the files go back to where the row still says they
// are.
Result<ProjectChange> LifecycleService::TrashProjectLocked(const Context& ctx,
                                                           std::string_view project_id) const {
  std::unique_lock lock(shared_->mu);
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  PLUVO_ASSIGN_OR_RETURN(ReadResult current, ReadProject(ctx, id));
  // A missing project and one already in the trash get the same answer, so trashing twice does no
  // harm and moves nothing the second time.
  if (!current.found || current.record.status == kProjectStatusTrashed) return ProjectChange{};
  PLUVO_TRY(RequireProjectInWorkspace(workspace_dir_, current.row));
  // Declared after the lock, so the assets are released before it.
  PLUVO_ASSIGN_OR_RETURN(ReleaseFunc release_fn, SuspendAssets(id));
  Release release_assets(std::move(release_fn));

  const std::string now = RegistryNowText(*registry_);
  const std::string source = ResolvedOrEmpty(current.row.project_dir);
  // Stays empty when there was no directory to move. That picks the registry call below and tells
  // the failure paths whether there is anything to put back.
  std::string trashed;
  if (DirectoryExists(source)) {
    Result<std::string> moved =
        MoveToTrash(workspace_dir_, source, current.record.id, current.record.name, now);
    if (!moved.ok()) return Errorf("moving project %s to trash: %w", id, moved.error());
    trashed = std::move(moved).value();
  }

  // A project whose directory is gone can still be trashed; the registry then records only where
  // it used to be.
  Result<bool> changed = trashed.empty()
                             ? registry_->TrashMissingProject(ctx, id, source, now)
                             : registry_->TrashProject(
                                   ctx, id, source, trashed,
                                   workspacepaths::DisplayProjectDir(workspace_dir_, trashed), now);
  if (!changed.ok()) {
    if (!trashed.empty()) {
      if (Error back = MoveDirectory(trashed, source)) {
        return Errorf("trashing project %s failed after moving files: %w; rollback failed: %v", id,
                      changed.error(), back);
      }
    }
    return Errorf("trashing project %s: %w", id, changed.error());
  }
  // The registry changed no row, so the move is undone and the answer is "nothing changed"; only a
  // failed move back makes it an error.
  if (!*changed) {
    if (!trashed.empty()) {
      if (Error back = MoveDirectory(trashed, source)) {
        return Errorf("project %s was not trashed; rollback failed: %w", id, back);
      }
    }
    return ProjectChange{};
  }
  Result<WorkspaceProjectModel> row = registry_->GetProject(ctx, id);
  if (!row.ok()) return Errorf("reading trashed project %s: %w", id, row.error());
  return ProjectChange{WorkspaceProjectRecordsFromModels({*row}).front(), true};
}

Result<ProjectChange> LifecycleService::RestoreProject(const Context& ctx,
                                                       std::string_view project_id) const {
  if (init_error_) return init_error_;
  PLUVO_TRY(RequireProjectWritable(ctx, project_id));
  return WithProjectHistorySuspended(project_id,
                                     [&] { return RestoreProjectLocked(ctx, project_id); });
}

// Brings back a project of any status but active. A trashed one has its files moved out first; for
// another, such as an archived one, target stays its current directory, moved stays false and only
// the registry changes.
Result<ProjectChange> LifecycleService::RestoreProjectLocked(const Context& ctx,
                                                             std::string_view project_id) const {
  std::unique_lock lock(shared_->mu);
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  PLUVO_ASSIGN_OR_RETURN(ReadResult current, ReadProject(ctx, id));
  if (!current.found || current.record.status == kProjectStatusActive) return ProjectChange{};
  PLUVO_TRY(RequireProjectInWorkspace(workspace_dir_, current.row));

  const std::string now = RegistryNowText(*registry_);
  std::string target = current.row.project_dir;
  std::string trashed;
  bool moved = false;
  // Declared empty after the lock and filled only for a trashed project, so the assets are
  // released before mu is.
  Release release_assets;
  if (current.record.status == kProjectStatusTrashed) {
    PLUVO_ASSIGN_OR_RETURN(ReleaseFunc release_fn, SuspendAssets(id));
    release_assets = Release(std::move(release_fn));
    target = Trim(current.row.original_project_dir);
    // A row that does not say where the project lived falls back to the directory a new project of
    // this id would get.
    if (target.empty()) target = DefaultDirectory(workspace_dir_, id);
    trashed = ResolvedOrEmpty(current.row.trash_project_dir);
    // When the trash directory no longer exists the restore still goes on: no files move, and the
    // registry records target as the project's directory.
    if (DirectoryExists(trashed)) {
      Result<std::string> restored = RestoreFromTrash(trashed, target, now);
      if (!restored.ok()) {
        return Errorf("restoring project %s from trash: %w", id, restored.error());
      }
      // The directory the move answers with replaces the one asked for, so the registry and a
      // possible move back use the place where the files really are.
      target = std::move(restored).value();
      moved = true;
    }
  }

  Result<bool> changed = registry_->RestoreProject(
      ctx, id, target, workspacepaths::DisplayProjectDir(workspace_dir_, target), now);
  // The files left the trash but the registry still points there: put them back, and when
  // that fails too, say where they are instead of losing track of them.
  if (!changed.ok()) {
    if (moved) {
      if (Error back = MoveDirectory(target, trashed)) {
        return Errorf(
            "restoring project %s: %w; project files remain at %s (moving them back to %s "
            "failed: %v)",
            id, changed.error(), target, trashed, back);
      }
    }
    return Errorf("restoring project %s: %w", id, changed.error());
  }
  if (!*changed) {
    if (moved) {
      if (Error back = MoveDirectory(target, trashed)) {
        return Errorf(
            "project %s was not restored; project files remain at %s (moving them back to %s "
            "failed: %w)",
            id, target, trashed, back);
      }
    }
    return ProjectChange{};
  }
  Result<WorkspaceProjectModel> row = registry_->GetProject(ctx, id);
  if (!row.ok()) return Errorf("reading restored project %s: %w", id, row.error());
  return ProjectChange{WorkspaceProjectRecordsFromModels({*row}).front(), true};
}

// Removes a project that is in the trash, rows and files. It can be called again after a failure:
// once the rows are gone, the call goes on with the files that are left and answers changed ==
// false.
Result<ProjectChange> LifecycleService::PermanentlyDeleteProject(
    const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  if (Error err = RequireProjectWritable(ctx, project_id)) {
    if (!repository::IsRecordNotFound(err)) return err;
    // The rows are gone already; what may be left is an unfinished file deletion.
    PLUVO_TRY(RecoverProjectDeletions(ctx, workspace_dir_, *registry_, project_id));
    return ProjectChange{};
  }
  return WithProjectHistorySuspended(
      project_id, [&] { return PermanentlyDeleteProjectLocked(ctx, project_id); });
}

Result<ProjectChange> LifecycleService::PermanentlyDeleteProjectLocked(
    const Context& ctx, std::string_view project_id) const {
  std::unique_lock lock(shared_->mu);
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  PLUVO_ASSIGN_OR_RETURN(ReadResult current, ReadProject(ctx, id));
  // The rows may have gone between the first check and taking the lock; the leftover file deletion
  // is finished here too.
  if (!current.found) {
    PLUVO_TRY(RecoverProjectDeletions(ctx, workspace_dir_, *registry_, id));
    return ProjectChange{};
  }
  if (current.record.status != kProjectStatusTrashed) return ErrProjectNotInTrash;
  {
    // The recorded trash directory has its own rule below; where the project lived tells
    // whether it is another workspace's.
    WorkspaceProjectModel lived = current.row;
    // Cleared on a copy only, because the real trash directory is still needed for the check
    // below.
    lived.trash_project_dir.clear();
    PLUVO_TRY(RequireProjectInWorkspace(workspace_dir_, lived));
  }
  const std::string trashed = ResolvedOrEmpty(current.row.trash_project_dir);
  if (!trashed.empty()) {
    const std::string root = TrashRoot(workspace_dir_);
    // The directory must lie strictly below the trash root. With a root of /ws/t, /ws/t/p1 passes,
    // while /ws/t itself and /ws/p1 are refused, so a bad row can delete neither the whole trash
    // nor a live project.
    if (trashed == root || !IsPathWithin(trashed, root)) {
      return Errorf("refusing to delete trashed project directory outside the trash root: %s",
                    trashed);
    }
  }
  // From here the project is gone from the registry, and its files are removed through the journal
  // of pending deletions. An error in the next step leaves that entry for a later call.
  Result<bool> deleted = registry_->PermanentlyDeleteProject(ctx, id);
  if (!deleted.ok()) return Errorf("permanently deleting project %s: %w", id, deleted.error());
  if (!*deleted) return ProjectChange{};
  PLUVO_TRY(RecoverProjectDeletions(ctx, workspace_dir_, *registry_, id));
  // There is no row left to read again, so the answer is the record as it was before the deletion.
  return ProjectChange{std::move(current.record), true};
}

Result<ProjectList> LifecycleService::ListProjects(const Context& ctx) const {
  return ListProjectsByStatus(ctx, kProjectStatusActive);
}

Result<ProjectList> LifecycleService::ListProjectsByStatus(const Context& ctx,
                                                           std::string_view status) const {
  if (init_error_) return init_error_;
  std::shared_lock lock(shared_->mu);
  return ListUnlocked(ctx, repository::projects::NormalizeProjectStatus(status));
}

// The caller holds mu, shared at least, and passes a normalized status word. stamped_now is
// optional and tells whether a project had no stored creation time.
Result<ProjectList> LifecycleService::ListUnlocked(const Context& ctx, const std::string& word,
                                                   bool* stamped_now) const {
  Result<std::vector<WorkspaceProjectModel>> rows =
      registry_->ListProjectsForListingByStatus(ctx, word);
  if (!rows.ok()) return Errorf("reading projects: %w", rows.error());
  // Another workspace on the same database registers its projects here too.
  std::erase_if(*rows, [&](const WorkspaceProjectModel& row) {
    return !ProjectInWorkspace(workspace_dir_, row);
  });
  // The positions are noted before the rows are moved away, and used afterwards on the records;
  // this needs the conversion to keep order and number.
  std::vector<size_t> relocated;
  for (size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].relocated) relocated.push_back(i);
  }
  std::vector<Project> records = WorkspaceProjectRecordsFromModels(std::move(*rows));
  // Only a project the registry placed anew may be missing from where it is looked for; the
  // others are where they were put.
  for (size_t i : relocated) {
    Project& record = records[i];
    record.project_dir_missing =
        !record.project_dir.empty() && !DirectoryExists(ResolvedDir(record.project_dir));
  }
  PLUVO_TRY(FillDocumentCounts(ctx, word, records));
  // Looked at before the records are normalized, while a missing creation time is still an empty
  // text.
  if (stamped_now != nullptr) {
    *stamped_now = std::any_of(records.begin(), records.end(),
                               [](const Project& p) { return p.created_at.empty(); });
  }
  ProjectList list;
  list.workspace_dir = workspace_dir_;
  list.database_path = DatabasePath();
  list.projects = NormalizeProjectRecords(std::move(records));
  return list;
}

// Answers from a kept listing when the database mark has not moved, and otherwise reads, encodes
// and, where allowed, keeps a new one. The text is shared, not copied, so it must stay unchanged
// once made.
Result<EncodedProjectList> LifecycleService::ListProjectsJSON(const Context& ctx,
                                                              std::string_view status,
                                                              bool without_server_paths) const {
  if (init_error_) return init_error_;
  std::shared_lock lock(shared_->mu);
  const std::string word = repository::projects::NormalizeProjectStatus(status);
  // Listings of an account are never kept: the entries are shared by all account copies and their
  // key does not name the account, so one account could be shown another's projects.
  const bool keepable = !registry_->account_scoped();
  // Read before the rows: a commit after it moves the next mark, so the rows read after it
  // stand for the database for as long as the marks stay the Same.
  sqldb::DataMark mark;
  if (keepable) {
    Result<sqldb::DataMark> read = registry_->ReadMark(ctx);
    // A mark that cannot be read stays empty, which only turns keeping off for this call; the
    // listing itself is still made.
    if (read.ok()) mark = *read;
  }
  auto kept = [&](Shared::KeptListing& k) {
    return k.word == word && k.without_server_paths == without_server_paths;
  };
  if (!mark.empty()) {
    std::lock_guard kept_lock(shared_->listings_mu);
    auto found = std::find_if(shared_->listings.begin(), shared_->listings.end(), kept);
    if (found != shared_->listings.end() && found->mark.Same(mark)) {
      return EncodedProjectList{found->json};
    }
  }
  bool stamped_now = false;
  PLUVO_ASSIGN_OR_RETURN(ProjectList list, ListUnlocked(ctx, word, &stamped_now));
  // A project whose documents are files was counted from the disk, which no mark covers,
  // as was a missing directory, and one without a creation time shows the time of the
  // listing.
  const bool current_only =
      stamped_now || std::any_of(list.projects.begin(), list.projects.end(), [](const Project& p) {
        return p.storage_mode != kStorageModeDocumentDB || p.project_dir_missing;
      });
  if (without_server_paths) LeaveOutServerPaths(list);
  Result<std::string> encoded = json::MarshalChecked(list);
  if (!encoded.ok()) return Errorf("encoding projects: %w", encoded.error());
  auto text = std::make_shared<const std::string>(std::move(encoded).value());
  if (!mark.empty() && !current_only) {
    std::lock_guard kept_lock(shared_->listings_mu);
    // Searched again because listings_mu was free while the rows were read, and another listing
    // may have added the entry; inserting blindly would leave two for one key.
    auto found = std::find_if(shared_->listings.begin(), shared_->listings.end(), kept);
    if (found == shared_->listings.end()) {
      found = shared_->listings.insert(shared_->listings.end(), Shared::KeptListing{});
      found->word = word;
      found->without_server_paths = without_server_paths;
    }
    found->mark = mark;
    // Replaces the pointer, not the text, so answers still being written from the previous listing
    // keep it alive. If a slower listing puts back an older mark here, the next call finds it
    // differs and reads anew.
    found->json = text;
  }
  return EncodedProjectList{std::move(text)};
}

// Fills the counts in place. A failure to count fails the whole listing only if it concerns a
// project outside the trash; for trashed ones the count is left as it was.
Error LifecycleService::FillDocumentCounts(const Context& ctx, std::string_view status,
                                           std::vector<Project>& records) const {
  // A database project's documents are its stored rows, counted for the whole listing in
  // one query; a legacy project's are its files, which only loading them counts.
  auto stored = [](const Project& p) { return p.storage_mode == kStorageModeDocumentDB; };
  // A trashed project is listed without a count when it cannot be counted.
  auto must_count = [](const Project& p) { return p.status != kProjectStatusTrashed; };
  if (std::any_of(records.begin(), records.end(), stored)) {
    Result<std::map<std::string, int64_t>> counts =
        registry_->CountRegularDocumentsByStatus(ctx, status);
    if (counts.ok()) {
      for (Project& record : records) {
        if (!stored(record)) continue;
        auto found = counts->find(record.id);
        // A project without an entry in the result keeps the count it came with.
        if (found != counts->end()) record.document_count = found->second;
      }
    } else if (std::any_of(records.begin(), records.end(),
                           [&](const Project& p) { return stored(p) && must_count(p); })) {
      return counts.error();
    }
  }
  for (Project& record : records) {
    if (stored(record)) continue;
    // Loads the documents of one project at a time, so the cost of a listing grows with its
    // file-based projects.
    Result<int64_t> count = CountProjectDocuments(ctx, record.id);
    if (count.ok()) {
      record.document_count = *count;
    } else if (must_count(record)) {
      return Errorf("counting project documents: %w", count.error());
    }
  }
  return Error();
}

Result<int64_t> LifecycleService::CountProjectDocuments(const Context& ctx,
                                                        const std::string& project_id) const {
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return int64_t{0};
  PLUVO_ASSIGN_OR_RETURN(std::vector<documentrecords::WorkspaceDocument> documents,
                         LoadProjectDocuments(ctx, id));
  return static_cast<int64_t>(documentrecords::CountRegularWorkspaceDocuments(documents));
}

// Finishes deletions whose rows are gone: removes the files, then completes the journal entry. In
// this order an interruption leaves the entry pending and the next call repeats it; the other way
// round, files could stay with nothing pointing to them.
Error RecoverProjectDeletions(const Context& ctx, std::string_view workspace_dir,
                              const WorkspaceRepository& registry, std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::projects::ProjectDeletionModel> pending,
                         registry.PendingProjectDeletions(ctx));
  // A blank id means all pending deletions of this workspace; otherwise only the entry of that
  // project is handled.
  const std::string only = Trim(project_id);
  const std::string root = TrashRoot(workspace_dir);
  for (const repository::projects::ProjectDeletionModel& deletion : pending) {
    if (!only.empty() && deletion.project_id != only) continue;
    // Workspaces served against one database share its journal; the other workspace
    // finishes its own deletions.
    if (std::string owner = OtherWorkspaceTrashOwner(workspace_dir, deletion.trash_project_dir);
        !owner.empty()) {
      Log().Warn("skipping pending project deletion of another workspace",
                 {{"project_id", deletion.project_id},
                  {"trash_project_dir", deletion.trash_project_dir},
                  {"workspace", owner}});
      continue;
    }
    // An entry without a trash directory, as for a project trashed when its files were already
    // missing, has nothing to remove and is only completed.
    if (!strings::TrimSpace(deletion.trash_project_dir).empty()) {
      Result<std::string> rel =
          filepath::Rel(root, workspacepaths::ResolveWorkspaceDir(deletion.trash_project_dir));
      // Accepts only a path strictly below the root. With a root of /ws/t, /ws/t/p1 gives p1 and
      // passes; /ws/t gives "." and /ws/x gives ../x, and both are refused.
      if (!rel.ok() || *rel == "." || !filepath::IsLocal(*rel)) {
        return Error("refusing project deletion outside trash root");
      }
      // The removal is done relative to the opened root rather than by absolute path, to keep it
      // below the trash.
      Result<ConfinedRoot> trash = ConfinedRoot::Open(root);
      if (trash.ok()) {
        if (Error err = internal::RemoveBelowRoot(*trash, *rel)) {
          // Stops at the first failure; this entry and those after it stay pending for the next
          // call.
          return Errorf("finishing project file deletion: %w", err);
        }
      } else if (!IsNotExist(trash.error())) {
        // Reached only for errors other than a missing trash root. Without a root there are no
        // files left, so such an entry goes on to be completed.
        return trash.error();
      }
    }
    PLUVO_TRY(registry.CompleteProjectDeletion(ctx, deletion.project_id));
  }
  return Error();
}

}  // namespace pluvo::service::projects
