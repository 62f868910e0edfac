/*
 * Runs the listing, reading, creation and renaming of projects against the registry, with an
 * operation record that lets a write be repeated. Both writes follow one path: check the request,
 * take the core's lock exclusively, look up the record by operation key, then carry out the steps
 * the record and the registry row show as outstanding. The record stores the values decided on the
 * first attempt (id, trimmed texts, time), so a retry applies those and does not compute new ones.
 * Reads take the same lock shared and turn registry rows into summaries whose version token a
 * later rename must present.
 */
#include "services/server/internal/service/projects/metadata_operations.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/projects/create_pending_marker.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/metadata_cursor.h"
#include "services/server/internal/service/projects/metadata_rules.h"
#include "services/server/internal/service/projects/project.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/projects/project_operation_record.h"
#include "services/server/internal/service/projects/project_workspace.h"
#include "services/server/internal/service/projects/unfinished_project_dir.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;

// Both limits count bytes, not characters: 512 bytes hold 170 three-byte characters. The query is
// measured after trimming, and the cursor before it is decoded.
constexpr size_t kMaxQueryBytes = 512;
constexpr size_t kMaxCursorBytes = 4096;
// With the "project-" prefix this makes ids of 40 characters.
constexpr size_t kCreatedIDDigestChars = 32;
constexpr mode_t kNewProjectDirMode = 0700;

// Matches exactly, without trimming or case folding. An empty status fails here too, so
// ListProjectMetadata puts in its default before asking.
bool IsListStatus(std::string_view status) {
  return status == repository::projects::kProjectStatusAll ||
         status == repository::projects::kProjectStatusActive ||
         status == repository::projects::kProjectStatusTrashed ||
         status == repository::projects::kProjectStatusArchived;
}

// Text with surrounding blanks is refused before the parser sees it, so the check does not depend
// on how lenient the parser is.
bool IsRFC3339(std::string_view text) {
  return !text.empty() && strings::TrimSpace(text) == text &&
         platform::timestamp::ParseRFC3339Nano(text).ok();
}

// The time an operation gives a project, at the microsecond precision both database
// engines store: a retry compares the stored time with this text, and PostgreSQL would
// round away nanoseconds.
std::string OperationTime() {
  // A clock reading ending in .123456789 s is cut to .123456 s. UpdateProjectMetadata compares the
  // row's time with this text for equality to tell whether its registry step has happened, so the
  // value must come back from the database unchanged.
  return platform::timestamp::FormatRFC3339Nano(Time::Now().Truncate(std::chrono::microseconds(1)));
}

// A blank project_dir gives an empty string and is not resolved as a path; callers read the empty
// result as "no directory".
std::string StoredProjectDir(const WorkspaceProjectModel& row) {
  if (strings::TrimSpace(row.project_dir).empty()) return "";
  return workspacepaths::ResolveWorkspaceDir(row.project_dir);
}

// The directory a rename rewrites the manifest in; a row without one cannot be renamed.
Result<std::string> ManifestDir(const WorkspaceProjectModel& row) {
  std::string dir = StoredProjectDir(row);
  if (dir.empty()) return Errorf("project %s is not registered with projectDir", row.id);
  return dir;
}

// Dereferences the pointer unchecked. The public methods that get here return the core's
// init_error() first, and a new caller has to do the same.
const repository::projects::WorkspaceRepository& Registry(const ProjectServiceCore& core) {
  return *core.registry();
}

// The operation record of a key, from the records store when the core has one, else from
// its file below the workspace.
class OperationRecord {
 public:
  // Members are initialised in declaration order, and path_ is built from the member key_digest_
  // because the parameter has been moved from by then. Declaring path_ ahead of key_digest_ would
  // break this.
  OperationRecord(const ProjectServiceCore& core, std::string key_digest)
      : records_(core.records()),
        key_digest_(std::move(key_digest)),
        path_(records_ ? std::string() : ProjectOperationPath(core.workspace_dir(), key_digest_)) {}

  // An empty optional means that the key has no record yet. The request digest goes along so that
  // a record made for other parameters comes back as an error and not as a match.
  Result<std::optional<ProjectMetadataOperation>> Read(const Context& ctx,
                                                       std::string_view request_digest) const {
    if (records_) return records_->ReadOperation(ctx, key_digest_, request_digest);
    return ReadProjectOperation(path_, request_digest);
  }
  Error Write(const Context& ctx, const ProjectMetadataOperation& record) const {
    if (records_) return records_->WriteOperation(ctx, key_digest_, record);
    return WriteProjectOperation(path_, record);
  }

 private:
  // Not owned. Null selects the file at path_, which stays empty when a store is present.
  const ProjectRecordStore* records_;
  std::string key_digest_;
  std::string path_;
};

// Lays the directory of a recorded creation out (or checks the one an interrupted
// attempt left) and registers it; the stored row.
Result<WorkspaceProjectModel> CreateRecordedProject(const Context& ctx,
                                                    const ProjectServiceCore& core,
                                                    const OperationRecord& record_store,
                                                    ProjectMetadataOperation* record) {
  const std::string& workspace_dir = core.workspace_dir();
  // The directory follows from the recorded id, so a retry arrives at the one an earlier attempt
  // laid out.
  const std::string dir = DefaultDirectory(workspace_dir, record->project_id);
  // The time comes from the record, not the clock: a project registered by a late retry still
  // carries the time of the first attempt, as both its creation and its update time.
  const Time at = domain::TimeFromString(record->updated_at);
  WorkspaceProjectModel row;
  row.id = record->project_id;
  row.name = record->name;
  row.description = record->description;
  row.category = "agent";
  row.status = std::string(repository::projects::kProjectStatusActive);
  row.storage_mode = std::string(repository::projects::kStorageModeDocumentDB);
  row.project_dir = dir;
  row.relative_dir = workspacepaths::DisplayProjectDir(workspace_dir, dir);
  row.created_at = at;
  row.updated_at = at;

  if (const ProjectRecordStore* records = core.records()) {
    // The manifest is stored once the row exists; no directory on this instance is needed.
    PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel stored,
                           Registry(core).RegisterExistingProject(ctx, row));
    const Project project = WorkspaceProjectRecordsFromModels({stored}).front();
    PLUVO_TRY(records->WriteManifest(ctx, stored.id, NormalizeProjectManifestFile({}, project)));
    record->ready = true;
    PLUVO_TRY(record_store.Write(ctx, *record));
    return stored;
  }
  // A ready record says that an earlier attempt completed the layout, so nothing is written again.
  // The manifest must still name this project; if the directory now holds another one, registering
  // it would tie the new row to foreign content.
  if (record->ready) {
    PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest,
                           ReadProjectManifestFile(filepath::Join(dir, kProjectManifestFileName)));
    if (manifest.project_id != record->project_id) return ErrProjectMetadataChanged;
  } else {
    // The marker holds the request digest and marks the directory as unfinished until
    // CreateProjectMetadata removes it.
    bool made = false;
    PLUVO_TRY(MakeMarkedProjectDirectory(dir, kNewProjectDirMode, record->digest, &made));
    // An interrupted attempt's directory is taken over.
    if (!made) PLUVO_TRY(WriteProjectCreatePendingMarker(dir, record->digest));
    const Project project = WorkspaceProjectRecordsFromModels({row}).front();
    PLUVO_TRY(CreateDatabaseProjectLayout(workspace_dir, project));
    // Saved before registration, so that an attempt whose registry insert fails resumes at the
    // manifest check and does not lay the directory out a second time.
    record->ready = true;
    PLUVO_TRY(record_store.Write(ctx, *record));
  }
  // Registration comes last on this path: a row appears once its directory and manifest are in
  // place.
  return Registry(core).RegisterExistingProject(ctx, row);
}

}  // namespace

ProjectSummary ProjectMetadataSummary(const WorkspaceProjectModel& row) {
  const Project project = WorkspaceProjectRecordsFromModels({row}).front();
  ProjectSummary summary;
  summary.id = project.id;
  summary.storage_mode = project.storage_mode;
  summary.read_only = project.read_only;
  summary.name = project.name;
  summary.description = project.description;
  summary.status = project.status;
  summary.created_at = project.created_at;
  summary.updated_at = project.updated_at;
  // The token is a digest of the summary itself, so it is computed after the other fields are set.
  // A field assigned below this line could not influence the version.
  summary.version = ProjectMetadataDigest(summary);
  return summary;
}

ProjectMetadataOperations::ProjectMetadataOperations(std::shared_ptr<const ProjectServiceCore> core)
    : core_(std::move(core)) {}

// The account enters the operation key digest, so one operation id used by two accounts gives two
// records and two project ids.
ProjectMetadataOperations ProjectMetadataOperations::ForAccount(std::string_view account_id) const {
  return ProjectMetadataOperations(core_->ForAccount(account_id));
}

std::shared_ptr<ProjectMetadataStore> ProjectMetadataOperations::StoreForAccount(
    std::string_view account_id) const {
  return std::make_shared<ProjectMetadataOperations>(ForAccount(account_id));
}

Result<ProjectMetadataPage> ProjectMetadataOperations::ListProjectMetadata(
    const Context& ctx, const ProjectListInput& input) const {
  PLUVO_TRY(core_->init_error());
  const std::string query = strings::TrimSpaceCopy(input.query);
  const std::string status =
      input.status.empty() ? std::string(repository::projects::kProjectStatusActive) : input.status;
  // Zero picks the default of 20. Negative values and values above 50 are refused below, not
  // clamped.
  const int64_t limit = input.limit == 0 ? kDefaultProjectMetadataPageSize : input.limit;
  if (limit < 1 || limit > kMaxProjectMetadataPageSize || query.size() > kMaxQueryBytes ||
      input.cursor.size() > kMaxCursorBytes || !IsListStatus(status)) {
    return ErrInvalidProjectMetadataRequest;
  }
  // One row more than the page is requested to learn whether another page follows. With a limit of
  // 20 the registry is asked for 21 rows: 21 back means 20 shown and a cursor, 20 or fewer means
  // the end.
  repository::projects::ProjectMetadataPageQuery page{
      .status = status, .search = query, .limit = limit + 1};
  if (!input.cursor.empty()) {
    PLUVO_ASSIGN_OR_RETURN(ProjectMetadataCursor cursor, DecodeProjectMetadataCursor(input.cursor));
    // A cursor belongs to the query and status it was issued for. Continuing it under another
    // filter would page through a different list, so that is refused; query is compared in its
    // trimmed form, the form in which it was encoded.
    if (cursor.query != query || cursor.status != status || !ValidMetadataProjectID(cursor.id) ||
        !IsRFC3339(cursor.updated_at)) {
      return ErrInvalidProjectMetadataRequest;
    }
    page.cursor_time = cursor.updated_at;
    page.cursor_id = cursor.id;
  }

  std::shared_lock lock(core_->lock());
  PLUVO_ASSIGN_OR_RETURN(std::vector<WorkspaceProjectModel> rows,
                         Registry(*core_).ProjectMetadataPage(ctx, page));
  ProjectMetadataPage out;
  const size_t shown = std::min(rows.size(), static_cast<size_t>(limit));
  out.items.reserve(shown);
  for (size_t i = 0; i < shown; ++i) out.items.push_back(ProjectMetadataSummary(rows[i]));
  // Here shown equals limit, which is at least 1, so back() has an element. The cursor names the
  // last row shown, not the extra one, which is left for the next page.
  if (rows.size() > shown) {
    const ProjectSummary& last = out.items.back();
    out.next_cursor = EncodeProjectMetadataCursor(
        {.query = query, .status = status, .updated_at = last.updated_at, .id = last.id});
  }
  return out;
}

Result<ProjectSummary> ProjectMetadataOperations::GetProjectMetadata(
    const Context& ctx, std::string_view project_id) const {
  PLUVO_TRY(core_->init_error());
  PLUVO_TRY(ctx.Err());
  if (!ValidMetadataProjectID(project_id)) return ErrInvalidProjectMetadataRequest;
  std::shared_lock lock(core_->lock());
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, Registry(*core_).GetProject(ctx, project_id));
  return ProjectMetadataSummary(row);
}

Result<ProjectMutationOutput> ProjectMetadataOperations::CreateProjectMetadata(
    const Context& ctx, const ProjectCreateInput& input) const {
  PLUVO_TRY(core_->init_error());
  if (!domain::ValidCatalogID(input.operation_id) ||
      !ValidProjectMetadata(input.name, input.description)) {
    return ErrInvalidProjectMetadataRequest;
  }
  // Taken over the input as received, before trimming: repeating an operation id with a blank
  // added to the name counts as other parameters.
  const std::string request_digest = ProjectMetadataDigest(input);

  // Held until the return, so concurrent calls with one operation id run one after another, and
  // the later ones find the record of the first.
  std::unique_lock lock(core_->lock());
  // Checked after the wait for the lock, which may have been long. A call cancelled by then leaves
  // no record behind.
  PLUVO_TRY(ctx.Err());
  const repository::projects::WorkspaceRepository& registry = Registry(*core_);
  const std::string key_digest = ProjectOperationKeyDigest(core_->account_id(), input.operation_id);
  const OperationRecord record_store(*core_, key_digest);
  PLUVO_ASSIGN_OR_RETURN(std::optional<ProjectMetadataOperation> found,
                         record_store.Read(ctx, request_digest));
  const bool replayed = found.has_value();
  ProjectMetadataOperation record;
  if (found) {
    record = std::move(*found);
  } else {
    record.digest = request_digest;
    // Derived from the operation key and not random, so the same account and operation id lead to
    // the same project.
    record.project_id = "project-" + key_digest.substr(0, kCreatedIDDigestChars);
    record.name = strings::TrimSpaceCopy(input.name);
    record.description = strings::TrimSpaceCopy(input.description);
    record.updated_at = OperationTime();
    // Asked only when no record exists. On a retry, a row with this id is the one the earlier
    // attempt registered.
    PLUVO_ASSIGN_OR_RETURN(bool taken, registry.ProjectExists(ctx, record.project_id));
    if (taken) return ErrProjectMetadataChanged;
    // The record is stored before any directory or row, so whatever an interrupted attempt leaves
    // can be found again through the operation id.
    PLUVO_TRY(record_store.Write(ctx, record));
  }

  Result<WorkspaceProjectModel> stored = registry.GetProject(ctx, record.project_id);
  if (!stored.ok()) {
    // A done creation whose project was deleted since answers with the missing row.
    if (!repository::IsRecordNotFound(stored.error()) || record.done) return stored.error();
    stored = CreateRecordedProject(ctx, *core_, record_store, &record);
    if (!stored.ok()) return stored.error();
  }
  if (!record.done) {
    const std::string dir = StoredProjectDir(*stored);
    // The marker goes before the record is marked done. If its removal fails, the record stays
    // open and a retry passes through here again.
    if (!dir.empty()) PLUVO_TRY(RemoveProjectCreatePendingMarker(dir));
    record.done = true;
    PLUVO_TRY(record_store.Write(ctx, record));
  }
  // The summary is built from the row as it stands, so replaying a creation after a rename shows
  // the new name. The replayed flag says that a record was found, also when this call did the
  // remaining work.
  return ProjectMutationOutput{.project = ProjectMetadataSummary(*stored),
                               .operation_id = input.operation_id,
                               .replayed = replayed};
}

Result<ProjectMutationOutput> ProjectMetadataOperations::UpdateProjectMetadata(
    const Context& ctx, const ProjectUpdateInput& input) const {
  PLUVO_TRY(core_->init_error());
  PLUVO_TRY(core_->RequireProjectWritable(ctx, input.project_id));
  // Name and description are optional here: absent means keep, present but empty means set to
  // empty. At least one must be present.
  if (!domain::ValidCatalogID(input.operation_id) || !ValidMetadataProjectID(input.project_id) ||
      input.expected_version.empty() || (!input.name && !input.description)) {
    return ErrInvalidProjectMetadataRequest;
  }
  const std::string request_digest = ProjectMetadataDigest(input);

  std::unique_lock lock(core_->lock());
  PLUVO_TRY(ctx.Err());
  const repository::projects::WorkspaceRepository& registry = Registry(*core_);
  const OperationRecord record_store(
      *core_, ProjectOperationKeyDigest(core_->account_id(), input.operation_id));
  PLUVO_ASSIGN_OR_RETURN(std::optional<ProjectMetadataOperation> found,
                         record_store.Read(ctx, request_digest));
  const bool replayed = found.has_value();
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, registry.GetProject(ctx, input.project_id));
  // Another workspace on the same database registers its projects here too; to this one
  // they do not exist.
  if (!ProjectInWorkspace(core_->workspace_dir(), row)) return sqldb::ErrRecordNotFound();
  const ProjectSummary current = ProjectMetadataSummary(row);
  // Answered before the status and version checks: a finished rename can still be replayed once
  // the project is archived or its version has moved on.
  if (found && found->done) {
    return ProjectMutationOutput{
        .project = current, .operation_id = input.operation_id, .replayed = true};
  }
  if (row.status != repository::projects::kProjectStatusActive) return ErrProjectMetadataChanged;

  ProjectMetadataOperation record;
  if (found) {
    record = std::move(*found);
  } else {
    // Checked here before the record is written, so a stale request leaves none. A resumed
    // operation is checked further down, because its own patch may already have changed the
    // version.
    if (current.version != input.expected_version) return ErrProjectMetadataChanged;
    record.digest = request_digest;
    record.project_id = input.project_id;
    record.name = input.name ? strings::TrimSpaceCopy(*input.name) : current.name;
    record.description =
        input.description ? strings::TrimSpaceCopy(*input.description) : current.description;
    // Checks the merged pair, after trimming and after filling in the kept values. A name of
    // blanks trims to nothing and is refused here.
    if (!ValidProjectMetadata(record.name, record.description)) {
      return ErrInvalidProjectMetadataRequest;
    }
    record.updated_at = OperationTime();
    PLUVO_TRY(record_store.Write(ctx, record));
  }

  // True when an earlier attempt got as far as the patch. Suppose the record holds time T2: a row
  // still at T1 needs the patch, while a row at T2 with the recorded texts already has it and just
  // the manifest remains. Comparing versions could not tell this, since the patch itself changes
  // the version.
  const bool registry_done = row.name == record.name && row.description == record.description &&
                             row.updated_at == domain::TimeFromString(record.updated_at);
  if (!registry_done) {
    if (current.version != input.expected_version) return ErrProjectMetadataChanged;
    if (const ProjectRecordStore* records = core_->records()) {
      // Read for its error alone: a manifest that cannot be read stops the rename while the
      // registry is still unchanged.
      PLUVO_TRY(records->ReadManifest(ctx, row).error());
    } else {
      PLUVO_ASSIGN_OR_RETURN(std::string dir, ManifestDir(row));
      PLUVO_TRY(ReadProjectManifestFile(filepath::Join(dir, kProjectManifestFileName)).error());
    }
    // The patch is given the row read above and reports false when that row no longer matches,
    // which catches a writer that does not hold this lock.
    PLUVO_ASSIGN_OR_RETURN(bool patched,
                           registry.PatchProjectMetadata(ctx, record.name, record.description,
                                                         record.updated_at, row));
    if (!patched) return ErrProjectMetadataChanged;
    // Read again so that the returned summary carries the new time and version token.
    PLUVO_ASSIGN_OR_RETURN(row, registry.GetProject(ctx, input.project_id));
  }
  // Runs for fresh and resumed operations alike. Rewriting the same texts does no harm, so a retry
  // need not know whether the manifest was reached.
  if (const ProjectRecordStore* records = core_->records()) {
    PLUVO_TRY(records->WriteMetadata(ctx, row, record.name, record.description));
  } else {
    PLUVO_ASSIGN_OR_RETURN(std::string dir, ManifestDir(row));
    PLUVO_TRY(WriteProjectMetadata(dir, record.name, record.description));
  }
  record.done = true;
  PLUVO_TRY(record_store.Write(ctx, record));
  return ProjectMutationOutput{.project = ProjectMetadataSummary(row),
                               .operation_id = input.operation_id,
                               .replayed = replayed};
}

}  // namespace pluvo::service::projects
