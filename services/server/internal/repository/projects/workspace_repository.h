// WorkspaceRepository: the project registry (`projects`) and the journal of permanent
// deletions whose trashed files are still to be removed (`project_deletions`). Every
// status change of a project ends in one of its operations; the lifecycle service decides
// the order of database and file steps around them.
//
// The same code runs on the SQLite workspace database of the desktop target and on the
// PostgreSQL database of the web target, where every project belongs to one account.
// ForAccount gives an immutable copy limited to one account's rows; a copy whose account
// id is empty sees no project at all.
//
//   projects::WorkspaceRepository registry(db);
//   projects::WorkspaceRepository mine = registry.ForAccount(domain::AccountID(ctx));
//   PLUVO_ASSIGN_OR_RETURN(bool changed, mine.ArchiveProject(ctx, id, NowRFC3339Nano()));
//   PLUVO_ASSIGN_OR_RETURN(auto rows, mine.ListProjectsByStatus(ctx, "archived"));
//
// Times given as text are RFC 3339; text that does not parse is stored as the zero time.
// Operations taking ids, paths and times as separate texts trim them first; those taking
// whole rows, the metadata page and CompleteProjectDeletion use their values as given.
// Nothing here retries: a multi-statement operation runs once in one transaction and
// leaves nothing behind when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/projects/models.h"

namespace pluvo::repository::projects {

// Writes that name no project.
inline const Error ErrProjectIDRequired =
    Sentinel("project id is required", ErrorKind::kInvalidInput);
inline const Error ErrProjectNameRequired =
    Sentinel("project name is required", ErrorKind::kInvalidInput);
inline const Error ErrProjectTrashPathsRequired =
    Sentinel("project trash paths are required", ErrorKind::kInvalidInput);
inline const Error ErrProjectStorageLocationRequired =
    Sentinel("project storage location is required", ErrorKind::kInvalidInput);
// A permanent deletion while generation tasks, agent runs or a run lease of the project
// are still live.
inline const Error ErrProjectHasActiveExecutions =
    Sentinel("project has active executions", ErrorKind::kConflict);

// One page of the keyset-paged metadata listing, newest first.
struct ProjectMetadataPageQuery {
  // "active" also matches a blank stored status, "all" matches every row, any other word
  // exactly that stored status.
  std::string status;
  // Matched without regard to case as a literal substring of the name or description;
  // "%", "_" and "\" never act as wildcards.
  std::string search;
  // The (updated_at, id) of the last row of the previous page; only read with a cursor id.
  std::string cursor_time;
  std::string cursor_id;
  // At most this many rows; below 1 reads none.
  int64_t limit = 0;
};

class WorkspaceRepository {
 public:
  explicit WorkspaceRepository(std::shared_ptr<sqldb::Handle> db);

  // A copy limited to the rows of the trimmed account id.
  [[nodiscard]] WorkspaceRepository ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  bool account_scoped() const { return account_scoped_; }

  // A copy (kept by ForAccount) whose database projects read as living below local_root,
  // for instances of one hosted deployment at different paths: the project directory is
  // local_root joined with relative_dir, and the original, trash and pending-deletion
  // directories keep their place below the workspace that stored them ("projects/<name>"
  // or below the workspace trash) with local_root in front. Writes store what they are
  // given. An empty root reads the directories as stored.
  [[nodiscard]] WorkspaceRepository LocalizedAt(std::string_view local_root) const;
  const std::string& local_root() const { return local_root_; }

  // A copy for the workspace whose own database holds the registry (the SQLite file inside
  // it), which goes with the workspace when it is moved or copied: a project whose stored
  // directory lies outside workspace_root but lay inside the workspace that stored it reads
  // at the same place below workspace_root, and is marked `relocated`. The storing root is
  // the project directory less its relative directory; for a database project, the managed
  // shape of the directory ("<root>/projects/<name>", below "<root>/.quorvel-pluvo/trash")
  // tells it when that does not. A directory inside workspace_root, or one that lay outside
  // the workspace that stored it, reads as stored; writes store what they are given.
  [[nodiscard]] WorkspaceRepository OwnedByWorkspace(std::string_view workspace_root) const;

  // The time the database's own writes carry (whole microseconds on PostgreSQL). Callers
  // that write a time and answer with it take it from here, so the answer and a later read
  // agree to the digit.
  [[nodiscard]] Time Now() const;

  // What the registry's database looks like to one of its connections (sqldb::DataMark):
  // two marks that are Same mean that no one, in this process or another, committed
  // between them. Empty where the engine gives none.
  [[nodiscard]] Result<sqldb::DataMark> ReadMark(const Context& ctx) const;

  // Passes for a blank id; otherwise GetProject's error, or domain::ErrLegacyProjectReadOnly
  // for a project whose storage mode is not "document-db-v1".
  [[nodiscard]] Error RequireProjectWritable(const Context& ctx, std::string_view id) const;

  // The row with its status normalised; sqldb::ErrRecordNotFound() itself when none.
  [[nodiscard]] Result<WorkspaceProjectModel> GetProject(const Context& ctx,
                                                         std::string_view id) const;
  [[nodiscard]] Result<bool> ProjectExists(const Context& ctx, std::string_view id) const;

  // Active projects, most recently updated first.
  [[nodiscard]] Result<std::vector<WorkspaceProjectModel>> ListProjects(const Context& ctx) const;
  // Projects of a NormalizeProjectStatus word, most recently updated first; statuses
  // normalised.
  [[nodiscard]] Result<std::vector<WorkspaceProjectModel>> ListProjectsByStatus(
      const Context& ctx, std::string_view status) const;
  // The same rows without brief_json: listings never show the brief, which can be
  // the largest text of a row, so they neither read nor sort it.
  [[nodiscard]] Result<std::vector<WorkspaceProjectModel>> ListProjectsWithoutBriefByStatus(
      const Context& ctx, std::string_view status) const;
  // The same rows with only what a project listing shows: owner, category and brief are
  // left empty.
  [[nodiscard]] Result<std::vector<WorkspaceProjectModel>> ListProjectsForListingByStatus(
      const Context& ctx, std::string_view status) const;
  // Every row of any status (and scope) in the same order, with only where it lives and what
  // its manifest holds: id, name, status, description, storage mode and project directory.
  // What start-up recovery compares with the directories on disk.
  [[nodiscard]] Result<std::vector<WorkspaceProjectModel>> ListProjectLocations(
      const Context& ctx) const;
  // Every row of any status (and scope) in no particular order, with only its project
  // directory and whether it is read-only: which directories the registry knows, without
  // sorting the rows or reading their texts.
  [[nodiscard]] Result<std::vector<ProjectPlaceModel>> ListProjectPlaces(const Context& ctx) const;
  // For each project of the same status word (and scope) with stored documents, how many
  // of them are regular (every stored document but the overview), from one aggregate query
  // over the stored document rows; projects without any are absent ("counting project
  // documents: %w").
  [[nodiscard]] Result<std::map<std::string, int64_t>> CountRegularDocumentsByStatus(
      const Context& ctx, std::string_view status) const;
  // Ordered by updated_at then id, both descending; the query's error unwrapped.
  [[nodiscard]] Result<std::vector<WorkspaceProjectModel>> ProjectMetadataPage(
      const Context& ctx, const ProjectMetadataPageQuery& query) const;

  // Compare-and-set of name and description: true only when the row still had expected's
  // id, updated_at, name, description and status (a blank stored status counting as
  // "active") and exactly that row changed.
  [[nodiscard]] Result<bool> PatchProjectMetadata(const Context& ctx, std::string_view name,
                                                  std::string_view description,
                                                  std::string_view updated_at,
                                                  const WorkspaceProjectModel& expected) const;

  // Registers a project directory found on disk or created by an idempotent operation;
  // registering the same id at the same directory again changes nothing. Fails with
  // domain::ErrInvalidCatalogData for a bad id or a directory that is not absolute (or a
  // scoped copy without account), and domain::ErrCatalogConflict when the directory
  // belongs to another project or the id is registered elsewhere or in the trash.
  [[nodiscard]] Result<WorkspaceProjectModel> RegisterExistingProject(
      const Context& ctx, WorkspaceProjectModel row) const;

  // Unscoped: insert, or update everything but owner, storage mode, brief and creation
  // time of an existing id. Scoped: a plain insert owned by the account.
  [[nodiscard]] Error UpsertProject(const Context& ctx, WorkspaceProjectModel row) const;
  // UpsertProject and then also, on the same transaction: both are stored or neither is.
  [[nodiscard]] Error UpsertProjectWith(const Context& ctx, WorkspaceProjectModel row,
                                        const std::function<Error(sqldb::Handle&)>& also) const;

  // Sets the name and updated_at (the current time when updated_at is blank).
  [[nodiscard]] Result<bool> UpdateProjectName(const Context& ctx, std::string_view id,
                                               std::string_view name,
                                               std::string_view updated_at) const;
  // A missing project is not reported.
  [[nodiscard]] Error UpdateProjectBrief(const Context& ctx, std::string_view id,
                                         std::string_view brief_json,
                                         std::string_view updated_at) const;

  // The status moves; each changes nothing and gives false for a trashed or missing project.
  [[nodiscard]] Result<bool> ArchiveProject(const Context& ctx, std::string_view id,
                                            std::string_view archived_at) const;
  [[nodiscard]] Result<bool> TrashProject(const Context& ctx, std::string_view id,
                                          std::string_view original_dir, std::string_view trash_dir,
                                          std::string_view relative_dir,
                                          std::string_view trashed_at) const;
  // Trashes a project whose directory is gone, so nothing was moved.
  [[nodiscard]] Result<bool> TrashMissingProject(const Context& ctx, std::string_view id,
                                                 std::string_view original_dir,
                                                 std::string_view trashed_at) const;
  // Makes a project of any status active again at the given location; false when missing.
  [[nodiscard]] Result<bool> RestoreProject(const Context& ctx, std::string_view id,
                                            std::string_view project_dir,
                                            std::string_view relative_dir,
                                            std::string_view updated_at) const;
  [[nodiscard]] Result<bool> UpdateProjectStorageLocation(const Context& ctx, std::string_view id,
                                                          std::string_view project_dir,
                                                          std::string_view relative_dir,
                                                          std::string_view updated_at) const;

  // Removes the row and the project's dependent rows in one transaction, refused with
  // ErrProjectHasActiveExecutions while work of the project is live. A trashed project
  // leaves a pending deletion for its trash directory. False when there is no such row.
  [[nodiscard]] Result<bool> PermanentlyDeleteProject(const Context& ctx,
                                                      std::string_view id) const;
  [[nodiscard]] Result<bool> DeleteProject(const Context& ctx, std::string_view id) const;

  // Unscoped: the pending deletions of database-backed projects, oldest first.
  [[nodiscard]] Result<std::vector<ProjectDeletionModel>> PendingProjectDeletions(
      const Context& ctx) const;
  [[nodiscard]] Error CompleteProjectDeletion(const Context& ctx,
                                              std::string_view project_id) const;

 private:
  Error UpsertProjectOn(const Context& ctx, sqldb::Handle& db, WorkspaceProjectModel row) const;
  // Adds the account condition of a scoped copy to a WHERE clause.
  void AppendScope(std::string* sql, sqldb::Args* args) const;
  // Runs a write whose statement ends in its WHERE clause, limited to the scope; the
  // number of rows it changed.
  Result<int64_t> ExecScoped(const Context& ctx, sqldb::Handle& db, std::string sql,
                             sqldb::Args args) const;
  Result<std::vector<WorkspaceProjectModel>> ListByStatus(const Context& ctx,
                                                          std::string_view status,
                                                          std::string_view columns) const;
  // The listing's rows in the listing's order, sorted after reading them; nullopt where
  // only the database can give that order.
  Result<std::optional<std::vector<WorkspaceProjectModel>>> ListOrderedInMemory(
      const Context& ctx, std::string_view status) const;
  Result<WorkspaceProjectModel> GetProjectOn(const Context& ctx, sqldb::Handle& db,
                                             std::string_view trimmed_id) const;
  Result<bool> DeleteProjectRows(const Context& ctx, sqldb::Handle& tx,
                                 const std::string& id) const;
  // The directories of a database project rebased below local_root_ (see LocalizedAt).
  void Localize(WorkspaceProjectModel* row) const;
  std::string LocalDir(std::string_view stored) const;
  // The directories of a row stored by a workspace at another root, below workspace_root_
  // (see OwnedByWorkspace).
  void Rehome(WorkspaceProjectModel* row) const;
  // Both adjustments of a row read, in their order.
  void Place(WorkspaceProjectModel* row) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::string account_id_;
  bool account_scoped_ = false;
  std::string local_root_;
  std::string workspace_root_;
};

}  // namespace pluvo::repository::projects
