// What start-up recovery needs to know about one project directory, gathered with one
// directory read, at most one manifest read and a look at the create marker, so that
// the directories of a workspace can be examined side by side before anything is decided.
//
//   ProjectDirScan scan =
//       ScanProjectDir(projects_root.OpenRoot("alpha"), "alpha", projects_dir + "/alpha");
//   if (scan.manifest && scan.manifest->ok()) { ... }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/manifest.h"

namespace pluvo::service::workspacestate {

// The create-pending marker of a directory. An operation's marker holds its request
// digest; an empty one was written by a creation that carries no operation id, which
// nothing can resume once its process is gone.
enum class CreateMarker { kAbsent, kWithoutOperation, kWithOperation };

struct ProjectDirScan {
  std::string name;  // the entry name below the projects directory; empty elsewhere
  std::string dir;   // the project directory's path
  // The directory itself could not be opened or listed; nothing else is filled in.
  Error read_error;
  std::optional<ConfinedRoot> root;
  std::vector<DirEntry> entries;
  bool has_metadata_dir = false;  // an entry named .quorvel-pluvo, of any type
  // Absent when the directory has no manifest entry; else the reader's answer.
  std::optional<Result<projects::ProjectManifestFile>> manifest;
  // Or the error of looking the marker up.
  Result<CreateMarker> create_marker = CreateMarker::kAbsent;
  // Looked up only beside a create marker of a creation without operation id (and set to
  // false without a metadata directory); otherwise absent for ReadImportMarker to answer.
  std::optional<Result<bool>> import_marker;
};

// Whether the project directory opened as root holds the import-pending marker.
[[nodiscard]] Result<bool> ReadImportMarker(const ConfinedRoot& root);

// Examines the project directory opened as root (its open error is the read error); the
// root stays in the result for the decisions that follow.
[[nodiscard]] ProjectDirScan ScanProjectDir(Result<ConfinedRoot> root, std::string name,
                                            std::string dir);

}  // namespace pluvo::service::workspacestate
