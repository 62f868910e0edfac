// Start-up recovery of the project directories, run once for the workspace state
// service: directories below <workspace>/projects that have
// no registry row are registered, what a killed process left behind is cleared up, and
// manifests are brought back in line with the registry.
//
// A directory is registered only with a readable manifest and without an unfinished
// creation or import; it becomes a read-only project (the registry's default storage
// mode), and nothing on disk is changed for it. The registry is read first: a directory it
// holds as a read-only project is left as it is, unread, since it was registered from what
// it holds and this server writes nothing into it. Every other directory is read once, and
// its manifest once, side by side with the others; the decisions are then taken one
// directory after the other in name order, so their outcome never depends on timing.
//
// It comes in two parts. The first, before any request, registers what the registry does
// not know; the directories of the registry's database projects, which only a killed
// process can have left anything in, are left to the second, which runs once the server
// answers, so that a start over thousands of projects does not open each of them.
//
//   PLUVO_ASSIGN_OR_RETURN(int registered, RecoverFilesystemProjects(ctx, dir, registry));
//
//   PLUVO_ASSIGN_OR_RETURN(RegisteredProjectsUpkeep rest,
//                          RecoverUnregisteredProjects(ctx, dir, registry));
//   ...  // later, under the project services' lock
//   PLUVO_ASSIGN_OR_RETURN(int registered,
//                          UpkeepRegisteredProjects(ctx, dir, registry, std::move(rest)));
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::service::workspacestate {

// What the directories of a recovery changed.
struct RecoveryTally {
  int registered = 0;
  int removed_files = 0;
};

// What the first part of a recovery leaves to the second.
struct RegisteredProjectsUpkeep {
  Time cutoff;  // files older than this process are debris
  RecoveryTally tally;
  // The entries of projects_dir_names that database projects of the registry live in.
  std::vector<size_t> registered_dirs;
  // The name of every directory below the projects directory, as listed.
  std::vector<std::string> projects_dir_names;
};

// The number of projects registered. Entries that are no directories (links included) and
// directories without a manifest are skipped silently; an unreadable manifest or a pending
// creation or import marker is logged as a warning and skipped. A registry error, or an
// error while looking for a marker, stops the recovery; projects registered before stay.
// A projects directory that is missing recovers nothing; one that cannot be listed gives
// "reading projects directory %s: %w". Besides:
// - a directory whose creation carried no operation id (an empty create-pending marker)
//   and that no registry row claims is removed ("uncommitted project creation rolled
//   back"); when its database project is registered, only the leftover marker goes. A
//   marker holding an operation's digest stays for that operation's retry;
// - stray ".quorvel-write-*" files older than the process (see stray_write_files.h) are
//   removed from the workspace directory, its metadata, configuration, database and
//   operation-record directories and every project directory that is read ("stray temporary
//   files removed" with the count);
// - the manifest of a database project outside the trash whose name or description differ
//   from its registry row is rewritten with the row's ("project manifest repaired from the
//   registry"), wherever the project directory is.
// Clearing up never stops the recovery: what cannot be removed or rewritten is logged.
[[nodiscard]] Result<int> RecoverFilesystemProjects(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::WorkspaceRepository& registry);

// The projects directory of a workspace listed ahead of the first part, on a thread of its
// own, so that a start lists it while it opens its databases instead of after. It only
// reads: the first part still decides about every entry and removes what is unfinished.
// Begin it once the workspace's directories exist; nothing in this process may change what
// the projects directory holds between its start and the first part.
class ProjectsDirListing {
 public:
  explicit ProjectsDirListing(std::string_view workspace_dir);
  ProjectsDirListing(const ProjectsDirListing&) = delete;
  ProjectsDirListing& operator=(const ProjectsDirListing&) = delete;

  struct Listed {
    Result<ConfinedRoot> root = Error("projects directory not opened");
    std::vector<DirEntry> directories;  // by name; no other kind of entry
    Error err;                          // what stops the recovery
  };

  const std::string& projects_dir() const { return projects_dir_; }
  // Waits for the listing and hands it over; once.
  Listed Take();

 private:
  std::string projects_dir_;
  Listed listed_;
  std::jthread thread_;  // last: joined before the members it writes go
};

// The first part: the workspace's own debris, unfinished directories and every directory
// below the projects directory that the registry holds no project at; errors as above.
// listed, when given and of this workspace, is its projects directory's listing begun ahead.
[[nodiscard]] Result<RegisteredProjectsUpkeep> RecoverUnregisteredProjects(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::WorkspaceRepository& registry,
    ProjectsDirListing* listed = nullptr);

// The second part: the directories of database projects, below the projects directory or
// elsewhere, decided over the registry as it is by now; logs what both parts changed and
// answers the number of projects both registered.
[[nodiscard]] Result<int> UpkeepRegisteredProjects(
    const Context& ctx, std::string_view workspace_dir,
    const repository::projects::WorkspaceRepository& registry, RegisteredProjectsUpkeep rest);

}  // namespace pluvo::service::workspacestate
