#include "services/server/internal/service/workspacestate/filesystem_recovery.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/projects/create_pending_marker.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/projects/project_operation_record.h"
#include "services/server/internal/service/projects/unfinished_project_dir.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"
#include "services/server/internal/service/workspacestate/parallel_for.h"
#include "services/server/internal/service/workspacestate/project_dir_scan.h"
#include "services/server/internal/service/workspacestate/stray_write_files.h"

namespace pluvo::service::workspacestate {
namespace {

using repository::projects::ProjectPlaceModel;
using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

WorkspaceProjectModel RecoveredRow(std::string_view workspace_dir, const std::string& project_dir,
                                   const std::string& id,
                                   const projects::ProjectManifestFile& manifest) {
  WorkspaceProjectModel row;
  row.id = id;
  row.name = strings::TrimSpaceCopy(manifest.name);
  if (row.name.empty()) row.name = id;
  row.description = strings::TrimSpaceCopy(manifest.description);
  row.category = "agent";
  row.status = std::string(repository::projects::kProjectStatusActive);
  row.project_dir = project_dir;
  row.relative_dir = workspacepaths::DisplayProjectDir(workspace_dir, project_dir);
  // No storage mode: the registry's default makes a directory found on disk read-only.
  std::string created = strings::TrimSpaceCopy(manifest.created_at);
  if (created.empty()) created = platform::timestamp::NowRFC3339Nano();
  row.created_at = domain::TimeFromString(created);
  row.updated_at = row.created_at;
  return row;
}

// The registry as it was when recovery began, plus what recovery registers.
class KnownProjects {
 public:
  explicit KnownProjects(std::vector<WorkspaceProjectModel> rows) : rows_(std::move(rows)) {
    ids_.reserve(rows_.size());
    by_dir_.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      ids_.insert(rows_[i].id);
      if (!strings::TrimSpace(rows_[i].project_dir).empty()) {
        by_dir_.emplace(projects::ResolvedDir(rows_[i].project_dir), i);
      }
    }
  }

  bool HasID(const std::string& id) const { return ids_.count(id) > 0; }
  void AddID(const std::string& id) { ids_.insert(id); }

  // The row whose project directory is dir, if any.
  const WorkspaceProjectModel* AtDir(const std::string& dir) const {
    auto it = by_dir_.find(dir);
    return it == by_dir_.end() ? nullptr : &rows_[it->second];
  }

  // A directory the registry holds as a read-only project has nothing left for recovery:
  // it was registered from what it holds, and this server writes nothing into it.
  bool Settled(const std::string& dir) const {
    const WorkspaceProjectModel* row = AtDir(dir);
    return row != nullptr && row->ReadOnly();
  }

  // Rows whose live directory a manifest repair may have to visit.
  std::vector<const WorkspaceProjectModel*> Writable() const {
    std::vector<const WorkspaceProjectModel*> out;
    for (const WorkspaceProjectModel& row : rows_) {
      if (Repairable(row)) out.push_back(&row);
    }
    return out;
  }

  // A database project outside the trash: its manifest follows the registry.
  static bool Repairable(const WorkspaceProjectModel& row) {
    return !row.ReadOnly() && row.status != repository::projects::kProjectStatusTrashed &&
           !strings::TrimSpace(row.project_dir).empty();
  }

 private:
  std::vector<WorkspaceProjectModel> rows_;
  // Only looked up, never walked in order: hashing spares comparing long common prefixes.
  std::unordered_set<std::string> ids_;
  std::unordered_map<std::string, size_t> by_dir_;  // the first row of a directory wins
};

bool ManifestOK(const ProjectDirScan& scan) { return scan.manifest && scan.manifest->ok(); }

// The id a directory stands for: its manifest's, else its name's.
std::string DirectoryID(const ProjectDirScan& scan) {
  std::string id;
  if (ManifestOK(scan)) id = domain::CleanProjectID((**scan.manifest).project_id);
  if (id.empty()) id = domain::CleanProjectID(scan.name);
  return id;
}

// A rename stores the registry row first and the manifest second, so a kill in between
// leaves the manifest behind; the registry holds what the user was told.
void RepairManifest(const ProjectDirScan& scan, const WorkspaceProjectModel& row) {
  if (!ManifestOK(scan)) return;
  const projects::ProjectManifestFile& manifest = **scan.manifest;
  if (manifest.project_id != row.id) return;
  if (manifest.name == row.name && manifest.description == row.description) return;
  if (Error err = projects::WriteProjectMetadata(scan.dir, row.name, row.description)) {
    Log().Warn("project manifest could not be repaired from the registry",
               {{"path", scan.dir}, {"project_id", row.id}, {"error", err}});
    return;
  }
  Log().Warn("project manifest repaired from the registry",
             {{"path", scan.dir}, {"project_id", row.id}});
}

// The metadata directory of a directory that is not a finished project may still hold
// the temporary file of its marker.
int RemoveStrayMetadataFiles(const ProjectDirScan& scan, Time cutoff) {
  if (!scan.has_metadata_dir || !scan.root) return 0;
  Result<std::vector<DirEntry>> entries = scan.root->ReadDir(workspacepaths::kMetadataDirName);
  if (!entries.ok()) return 0;  // a metadata directory that is no directory holds nothing
  return RemoveStrayWriteFiles(*scan.root, workspacepaths::kMetadataDirName, *entries, cutoff);
}

// A creation without operation id that never answered: nothing can finish it, and the
// directory is only in the way, so it goes; true when it went. One whose project the
// registry holds did finish, and only its marker is left over.
bool SettleCreationWithoutOperation(const ProjectDirScan& scan, const KnownProjects& known) {
  if (const WorkspaceProjectModel* row = known.AtDir(scan.dir)) {
    if (row->ReadOnly()) return false;
    if (Error err = projects::RemoveProjectCreatePendingMarker(scan.dir)) {
      Log().Warn("project create-pending marker could not be removed",
                 {{"path", scan.dir}, {"error", err}});
    }
    return false;
  }
  const std::string id = DirectoryID(scan);
  if (!id.empty() && known.HasID(id)) return false;  // the id lives elsewhere: not ours
  if (!scan.import_marker || !scan.import_marker->ok() || **scan.import_marker) return false;
  if (Error err = projects::DiscardProjectDirectory(scan.dir)) {
    Log().Warn("uncommitted project creation could not be rolled back",
               {{"path", scan.dir}, {"error", err}});
    return false;
  }
  Log().Warn("uncommitted project creation rolled back", {{"path", scan.dir}});
  return true;
}

// The decisions below touch a directory only to remove stray temporary files or a failed
// creation's metadata. Every other directory is closed right after its scan: thousands held
// open at once make the kernel grow the descriptor table, and each growth stalls every
// thread that opens a file meanwhile.
void KeepRootOnlyIfNeeded(ProjectDirScan& scan) {
  if (!scan.root) return;
  for (const DirEntry& entry : scan.entries) {
    if (IsAtomicWriteTempName(entry.name)) return;
  }
  const bool settled =
      ManifestOK(scan) && scan.create_marker.ok() && *scan.create_marker == CreateMarker::kAbsent;
  if (scan.has_metadata_dir && !settled) return;
  scan.root.reset();
}

// The scan's answer, or a look at a directory the scan did not look into.
Result<bool> ImportMarker(const ConfinedRoot& projects_root, const ProjectDirScan& scan) {
  if (scan.import_marker) return *scan.import_marker;
  if (scan.root) return ReadImportMarker(*scan.root);
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, projects_root.OpenRoot(scan.name));
  return ReadImportMarker(root);
}

// A directory a killed creation or removal left under its unfinished name: nothing in it is
// a project. One changed since this process started may be another process's, and stays.
void RemoveUnfinishedProjectDir(const ConfinedRoot& projects_root, const std::string& name,
                                Time cutoff) {
  const std::string path = filepath::Join(projects_root.Name(), name);
  Result<struct stat> st = projects_root.Stat(name);
  if (!st.ok() || !S_ISDIR(st->st_mode)) return;
  const Time changed = Time::FromUnixNano(static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 +
                                          st->st_mtim.tv_nsec);
  if (!changed.Before(cutoff)) return;
  if (Error err = projects_root.RemoveAll(name)) {
    Log().Warn("unfinished project directory could not be removed",
               {{"path", path}, {"error", err}});
    return;
  }
  Log().Warn("unfinished project directory removed", {{"path", path}});
}

// Decides about one directory below the projects directory, in directory order.
Error RecoverProjectDir(const Context& ctx, std::string_view workspace_dir,
                        const WorkspaceRepository& repository, const ConfinedRoot& projects_root,
                        const ProjectDirScan& scan, KnownProjects* known, RecoveryTally* tally,
                        Time cutoff) {
  if (scan.read_error) {
    if (!IsNotExist(scan.read_error)) {
      Log().Warn("workspace project directory could not be read",
                 {{"path", scan.dir}, {"error", scan.read_error}});
    }
    return Error();
  }
  if (scan.root)
    tally->removed_files += RemoveStrayWriteFiles(*scan.root, ".", scan.entries, cutoff);

  if (scan.create_marker.ok() && *scan.create_marker == CreateMarker::kWithoutOperation) {
    if (SettleCreationWithoutOperation(scan, *known)) return Error();
  }

  if (!ManifestOK(scan)) {
    if (scan.manifest) {
      Log().Warn("workspace project manifest could not be recovered",
                 {{"path", scan.dir}, {"error", scan.manifest->error()}});
    }
    tally->removed_files += RemoveStrayMetadataFiles(scan, cutoff);
    return Error();
  }

  const std::string id = DirectoryID(scan);
  if (id.empty()) return Error();
  if (known->HasID(id)) {
    const WorkspaceProjectModel* row = known->AtDir(scan.dir);
    if (row && KnownProjects::Repairable(*row)) RepairManifest(scan, *row);
    return Error();
  }

  PLUVO_ASSIGN_OR_RETURN(CreateMarker creating, scan.create_marker);
  if (creating != CreateMarker::kAbsent) {
    // Registering it now would turn a half-made database project into a legacy one.
    Log().Warn("uncommitted project creation awaits retry", {{"path", scan.dir}});
    tally->removed_files += RemoveStrayMetadataFiles(scan, cutoff);
    return Error();
  }
  PLUVO_ASSIGN_OR_RETURN(bool importing, ImportMarker(projects_root, scan));
  if (importing) {
    Log().Warn("uncommitted project import remains isolated", {{"path", scan.dir}});
    return Error();
  }

  PLUVO_TRY(
      repository.UpsertProject(ctx, RecoveredRow(workspace_dir, scan.dir, id, **scan.manifest)));
  known->AddID(id);
  ++tally->registered;
  return Error();
}

// Scans fn(i) for i below n side by side; the results keep their index.
template <typename Fn>
std::vector<ProjectDirScan> ScanAll(size_t n, Fn fn) {
  std::vector<ProjectDirScan> scans(n);
  ParallelFor(n, [&](size_t i) { scans[i] = fn(i); });
  return scans;
}

// What the registry holds at an entry below the projects directory.
enum class EntryKind : unsigned char {
  kUnknown,   // no project: decided now
  kSettled,   // a read-only project: left as it is
  kDatabase,  // a database project: left to the upkeep
};

// The registry's claims on the entries below the projects directory, from where its
// projects live and their storage modes alone, so that a start over known projects neither
// sorts the registry nor reads its texts. A row claims an entry when its directory
// resolves to the entry's path, as KnownProjects matches them.
class EntryClaims {
 public:
  EntryClaims(std::vector<ProjectPlaceModel> places, const std::string& projects_dir)
      : places_(std::move(places)) {
    const std::string prefix = projects_dir + "/";
    names_.reserve(places_.size());
    kinds_.reserve(places_.size());
    // An open-addressing table of indexes, at most half full, in one small block rather than
    // a node per name: thousands of small allocations cost a start more than the hashing.
    size_t slots = 16;
    while (slots < 2 * places_.size()) slots *= 2;
    slots_.assign(slots, 0);
    for (ProjectPlaceModel& place : places_) {
      if (strings::TrimSpace(place.project_dir).empty()) continue;
      if (!projects::IsResolvedDir(place.project_dir)) {
        place.project_dir = projects::ResolvedDir(place.project_dir);
      }
      const std::string_view dir = place.project_dir;
      if (!strings::HasPrefix(dir, prefix)) continue;
      const std::string_view name = dir.substr(prefix.size());
      if (name.empty() || name.find('/') != std::string_view::npos) continue;  // no entry's
      uint32_t& slot = slots_[SlotOf(name)];
      if (slot == 0) {
        names_.push_back(name);
        kinds_.push_back(0);
        slot = static_cast<uint32_t>(names_.size());
      }
      kinds_[slot - 1] |= place.read_only ? kReadOnly : kWritable;
    }
  }
  // The names point into places_.
  EntryClaims(const EntryClaims&) = delete;
  EntryClaims& operator=(const EntryClaims&) = delete;

  // Nullopt when rows of both kinds claim one entry: then the first in the registry's order
  // decides, which only ClassifyEntriesByRows knows.
  std::optional<std::vector<EntryKind>> Classify(const std::vector<DirEntry>& entries) const {
    std::vector<EntryKind> kinds(entries.size(), EntryKind::kUnknown);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t slot = slots_[SlotOf(entries[i].name)];
      if (slot == 0) continue;
      const unsigned char claimed = kinds_[slot - 1];
      if (claimed == (kReadOnly | kWritable)) return std::nullopt;
      kinds[i] = claimed == kReadOnly ? EntryKind::kSettled : EntryKind::kDatabase;
    }
    return kinds;
  }

 private:
  static constexpr unsigned char kReadOnly = 1, kWritable = 2;

  // The slot holding name's index, else the free one where it would go.
  size_t SlotOf(std::string_view name) const {
    const size_t mask = slots_.size() - 1;
    const size_t hash = std::hash<std::string_view>()(name);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0 || names_[slots_[at] - 1] == name) return at;
    }
  }

  std::vector<ProjectPlaceModel> places_;
  std::vector<std::string_view> names_;  // each entry name claimed, once
  std::vector<unsigned char> kinds_;     // by name: who claims it
  std::vector<uint32_t> slots_;          // one past an index into names_; 0 when free
};

// The same from the registry's rows in its order.
std::vector<EntryKind> ClassifyEntriesByRows(const KnownProjects& known,
                                             const std::string& projects_dir,
                                             const std::vector<DirEntry>& entries) {
  std::vector<EntryKind> kinds(entries.size(), EntryKind::kUnknown);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string dir = filepath::Join(projects_dir, entries[i].name);
    if (known.Settled(dir)) {
      kinds[i] = EntryKind::kSettled;
    } else if (known.AtDir(dir) != nullptr) {
      kinds[i] = EntryKind::kDatabase;
    }
  }
  return kinds;
}

}  // namespace

namespace {

// Logs what both parts of a recovery changed.
void LogTally(const RecoveryTally& tally) {
  if (tally.removed_files > 0) {
    Log().Info("stray temporary files removed", {{"count", tally.removed_files}});
  }
  if (tally.registered > 0) {
    Log().Info("filesystem workspace projects recovered", {{"count", tally.registered}});
  }
}

// The directories below the projects directory, by name; none when it does not exist.
ProjectsDirListing::Listed ListProjectsDir(const std::string& projects_dir) {
  ProjectsDirListing::Listed out;
  out.root = ConfinedRoot::Open(projects_dir);
  if (!out.root.ok()) {
    if (!IsNotExist(out.root.error())) {
      out.err = Errorf("reading projects directory %s: %w", projects_dir, out.root.error());
    }
    return out;
  }
  Result<std::vector<DirEntry>> listed = out.root->ReadDir(".");
  if (!listed.ok()) {
    out.err = Errorf("reading projects directory %s: %w", projects_dir, listed.error());
    return out;
  }
  out.directories = std::move(listed).value();
  std::erase_if(out.directories, [](const DirEntry& e) { return e.type != FileType::kDirectory; });
  return out;
}

std::string ProjectsDirOf(std::string_view workspace_dir) {
  return workspacepaths::WorkspacePaths{std::string(workspace_dir)}.AgentDir("");
}

}  // namespace

ProjectsDirListing::ProjectsDirListing(std::string_view workspace_dir)
    : projects_dir_(ProjectsDirOf(workspacepaths::ResolveWorkspaceDir(workspace_dir))),
      thread_([this] { listed_ = ListProjectsDir(projects_dir_); }) {}

ProjectsDirListing::Listed ProjectsDirListing::Take() {
  if (thread_.joinable()) thread_.join();
  return std::move(listed_);
}

Result<RegisteredProjectsUpkeep> RecoverUnregisteredProjects(const Context& ctx,
                                                             std::string_view workspace_dir,
                                                             const WorkspaceRepository& registry,
                                                             ProjectsDirListing* listed) {
  RegisteredProjectsUpkeep rest;
  rest.cutoff = ProcessStartTime();
  const Time cutoff = rest.cutoff;
  const workspacepaths::WorkspacePaths paths{std::string(workspace_dir)};
  const std::string projects_dir = ProjectsDirOf(workspace_dir);
  RecoveryTally& tally = rest.tally;

  // The directories are listed while the registry is read, as neither needs the other; the
  // registry is read whole only when there are directories it does not know to decide
  // about. The read stays on this thread, whose allocator has memory to spare by now: a new
  // thread's would grow page by page under what the read allocates. The listing, the longer
  // of the two, takes nothing else: the sweep for stray files follows the read here. A
  // listing begun ahead is already under way (or done), without a thread to start now.
  if (listed != nullptr && listed->projects_dir() != projects_dir) listed = nullptr;
  ProjectsDirListing::Listed found;
  std::jthread listing;
  if (listed == nullptr) {
    listing = StartThreadOrRun([&] { found = ListProjectsDir(projects_dir); });
  }
  Error claims_err;
  std::optional<EntryClaims> claims;
  Result<std::vector<ProjectPlaceModel>> places = registry.ListProjectPlaces(ctx);
  if (places.ok()) {
    claims.emplace(std::move(places).value(), projects_dir);
  } else {
    claims_err = places.error();
  }
  // The workspace's own files, its configuration, database journals and operation records
  // are written atomically too.
  for (const std::string& dir :
       {paths.root, paths.GlobalMetadataDir(), paths.ConfigDir(), paths.DatabaseDir(),
        filepath::Join(paths.GlobalMetadataDir(), projects::kProjectOperationsDirName)}) {
    tally.removed_files += RemoveStrayWriteFilesIn(dir, cutoff);
  }

  if (listed != nullptr) {
    found = listed->Take();
  } else {
    listing.join();
  }
  if (found.err) return found.err;
  Result<ConfinedRoot>& root = found.root;
  std::vector<DirEntry>& entries = found.directories;
  std::erase_if(entries, [&](const DirEntry& e) {
    if (!projects::IsUnfinishedProjectDirName(e.name)) return false;
    RemoveUnfinishedProjectDir(*root, e.name, cutoff);
    return true;
  });
  if (claims_err) return claims_err;
  std::optional<std::vector<EntryKind>> kinds = claims->Classify(entries);
  std::optional<KnownProjects> known;
  auto load_known = [&]() -> Error {
    if (known) return Error();
    PLUVO_ASSIGN_OR_RETURN(std::vector<WorkspaceProjectModel> rows,
                           registry.ListProjectLocations(ctx));
    known.emplace(std::move(rows));
    return Error();
  };
  if (!kinds) {
    PLUVO_TRY(load_known());
    kinds = ClassifyEntriesByRows(*known, projects_dir, entries);
  }
  std::vector<size_t> unknown;
  for (size_t i = 0; i < entries.size(); ++i) {
    if ((*kinds)[i] == EntryKind::kDatabase) {
      rest.registered_dirs.push_back(i);  // the upkeep's
    } else if ((*kinds)[i] == EntryKind::kUnknown) {
      unknown.push_back(i);
    }
  }
  if (!unknown.empty()) {
    PLUVO_TRY(load_known());
    std::vector<ProjectDirScan> scans = ScanAll(unknown.size(), [&](size_t k) {
      const DirEntry& entry = entries[unknown[k]];
      ProjectDirScan scan = ScanProjectDir(root->OpenRoot(entry.name), entry.name,
                                           filepath::Join(projects_dir, entry.name));
      KeepRootOnlyIfNeeded(scan);
      return scan;
    });
    for (ProjectDirScan& scan : scans) {
      PLUVO_TRY(ctx.Err());
      PLUVO_TRY(
          RecoverProjectDir(ctx, workspace_dir, registry, *root, scan, &*known, &tally, cutoff));
    }
  }
  rest.projects_dir_names.reserve(entries.size());
  for (DirEntry& entry : entries) rest.projects_dir_names.push_back(std::move(entry.name));
  return rest;
}

Result<int> UpkeepRegisteredProjects(const Context& ctx, std::string_view workspace_dir,
                                     const WorkspaceRepository& registry,
                                     RegisteredProjectsUpkeep rest) {
  const Time cutoff = rest.cutoff;
  RecoveryTally& tally = rest.tally;
  const std::string projects_dir =
      workspacepaths::WorkspacePaths{std::string(workspace_dir)}.AgentDir("");
  // The registry as it is now: a project renamed since the first part has its new name.
  PLUVO_ASSIGN_OR_RETURN(std::vector<WorkspaceProjectModel> rows,
                         registry.ListProjectLocations(ctx));
  KnownProjects known(std::move(rows));

  if (!rest.registered_dirs.empty()) {
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(projects_dir));
    const std::vector<size_t>& registered = rest.registered_dirs;
    std::vector<ProjectDirScan> scans = ScanAll(registered.size(), [&](size_t i) {
      const std::string& name = rest.projects_dir_names[registered[i]];
      const std::string dir = filepath::Join(projects_dir, name);
      if (known.Settled(dir)) return ProjectDirScan{.name = name, .dir = dir};
      ProjectDirScan scan = ScanProjectDir(root.OpenRoot(name), name, dir);
      KeepRootOnlyIfNeeded(scan);
      return scan;
    });
    for (ProjectDirScan& scan : scans) {
      PLUVO_TRY(ctx.Err());
      if (known.Settled(scan.dir)) continue;
      PLUVO_TRY(
          RecoverProjectDir(ctx, workspace_dir, registry, root, scan, &known, &tally, cutoff));
    }
  }

  // Database projects kept somewhere else than the projects directory.
  std::unordered_set<std::string> listed;
  listed.reserve(rest.projects_dir_names.size());
  for (const std::string& name : rest.projects_dir_names) {
    listed.insert(filepath::Join(projects_dir, name));
  }
  std::vector<const WorkspaceProjectModel*> elsewhere;
  for (const WorkspaceProjectModel* row : known.Writable()) {
    if (!listed.count(projects::ResolvedDir(row->project_dir))) elsewhere.push_back(row);
  }
  std::vector<ProjectDirScan> others = ScanAll(elsewhere.size(), [&](size_t i) {
    const std::string dir = projects::ResolvedDir(elsewhere[i]->project_dir);
    return ScanProjectDir(ConfinedRoot::Open(dir), "", dir);
  });
  for (size_t i = 0; i < others.size(); ++i) {
    if (others[i].read_error) continue;  // a project whose directory is gone has nothing to mend
    tally.removed_files += RemoveStrayWriteFiles(*others[i].root, ".", others[i].entries, cutoff);
    RepairManifest(others[i], *elsewhere[i]);
  }

  LogTally(tally);
  return tally.registered;
}

Result<int> RecoverFilesystemProjects(const Context& ctx, std::string_view workspace_dir,
                                      const WorkspaceRepository& registry) {
  PLUVO_ASSIGN_OR_RETURN(RegisteredProjectsUpkeep rest,
                         RecoverUnregisteredProjects(ctx, workspace_dir, registry));
  return UpkeepRegisteredProjects(ctx, workspace_dir, registry, std::move(rest));
}

}  // namespace pluvo::service::workspacestate
