// project.media.json, the manifest every project directory carries beside its hidden
// metadata directory: which project the directory belongs to, its name, description and
// creation time, default texts per document category and the prompt-pack selection.
//
// Reading is lenient (unknown keys ignored, missing keys zero) but refuses another schema
// version. A manifest that cannot be read is reported and never overwritten.
//
//   PLUVO_TRY(projects::EnsureProjectManifestFile(dir + "/project.media.json", project));
//   PLUVO_ASSIGN_OR_RETURN(projects::ProjectManifestFile m,
//                          projects::ReadProjectManifestFile(dir + "/project.media.json"));
//   PLUVO_TRY(projects::WriteProjectMetadata(dir, "新名字", "简介"));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/project.h"

namespace pluvo::service::projects {

inline constexpr std::string_view kProjectManifestFileName = "project.media.json";
inline constexpr int64_t kProjectManifestSchemaVersion = 2;
// Below a project's metadata directory while its creation has not finished.
inline constexpr std::string_view kProjectCreatePendingMarker = "project-create-pending";
// The prompt-pack mode of a project with its own selection; any other inherits the global
// packs.
inline constexpr std::string_view kPromptPackModeCustom = "custom";

inline const Error ErrDatabaseStorageModeRequired =
    Sentinel("database project storage mode is required", ErrorKind::kInvalidInput);
inline const Error ErrProjectDirRequired =
    Sentinel("projectDir is required", ErrorKind::kInvalidInput);
inline const Error ErrProjectDirectoryNotEmpty =
    Sentinel("project directory already contains files", ErrorKind::kConflict);
inline const Error ErrProjectDirectoryIdentityMismatch =
    Sentinel("project directory identity does not match", ErrorKind::kConflict);
// A manifest its own reader would refuse for its size: the name, description or
// configuration that made it so big is refused before anything is written.
inline const Error ErrProjectManifestTooLarge =
    Sentinel("project name, description and configuration exceed the 4 MiB manifest limit",
             ErrorKind::kInvalidInput);

struct ProjectManifestOverviewFile {
  // Absent and empty differ: a normalised manifest never holds an empty map.
  std::optional<std::map<std::string, std::string>> category_defaults;

  bool operator==(const ProjectManifestOverviewFile&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(json::Field(
      "categoryDefaults", &ProjectManifestOverviewFile::category_defaults, json::kOmitEmpty));
};

struct ProjectManifestPromptPackFile {
  std::string mode;
  std::optional<std::vector<std::string>> enabled_pack_ids;  // in the user's order

  bool operator==(const ProjectManifestPromptPackFile&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("mode", &ProjectManifestPromptPackFile::mode),
      json::Field("enabledPackIds", &ProjectManifestPromptPackFile::enabled_pack_ids));
};

// The whole file, keys in the order written.
struct ProjectManifestFile {
  int64_t schema_version = 0;
  std::string project_id;
  std::string name;
  std::string description;
  ProjectManifestOverviewFile overview;
  // Absent while the project inherits the global prompt packs.
  std::optional<ProjectManifestPromptPackFile> prompt_packs;
  std::string created_at;

  bool operator==(const ProjectManifestFile&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &ProjectManifestFile::schema_version),
      json::Field("projectId", &ProjectManifestFile::project_id),
      json::Field("name", &ProjectManifestFile::name),
      json::Field("description", &ProjectManifestFile::description),
      json::Field("overview", &ProjectManifestFile::overview),
      json::Field("promptPacks", &ProjectManifestFile::prompt_packs, json::kOmitEmpty),
      json::Field("createdAt", &ProjectManifestFile::created_at));
};

// Keys and values trimmed; entries with a blank key or value and the "style" key dropped.
// When several keys trim to the same key, the one written without blanks wins, else the
// first by byte order. Nothing kept (or nothing given) gives none.
[[nodiscard]] std::optional<std::map<std::string, std::string>> NormalizeCategoryDefaults(
    const std::optional<std::map<std::string, std::string>>& defaults);

// "reading <name>: %w" (a missing file still satisfies IsNotExist), "decoding <name>: %w",
// or "unsupported project schema version <n>; create a new project with this release".
// A symbolic link at the path is refused.
[[nodiscard]] Result<ProjectManifestFile> ReadProjectManifestFile(std::string_view path);
// The same answers for the manifest of a project directory already open as dir, without
// opening the directory again.
[[nodiscard]] Result<ProjectManifestFile> ReadProjectManifestFileIn(const ConfinedRoot& dir);

// The manifest as WriteProjectManifestFile writes it (ErrProjectManifestTooLarge past the
// reader's limit), and text decoded with ReadProjectManifestFile's checks and texts: the
// form a hosted deployment keeps manifests in its database in.
[[nodiscard]] Result<std::string> EncodeProjectManifest(const ProjectManifestFile& manifest);
[[nodiscard]] Result<ProjectManifestFile> DecodeProjectManifest(std::string_view data);

// A new manifest: schema version 2; the record wins for id (cleaned), name and
// description, the file for the creation time, each falling back to the other when blank;
// category defaults trimmed without blank entries or the "style" key (absent when nothing
// is left); a "custom" prompt-pack selection kept with documentrecords::NormalizeOrderedStrings
// of its ids, any other mode making it absent.
[[nodiscard]] ProjectManifestFile NormalizeProjectManifestFile(const ProjectManifestFile& manifest,
                                                               const Project& project);

// ErrProjectManifestTooLarge when the manifest, written out, would be refused by
// ReadProjectManifestFile.
[[nodiscard]] Error CheckProjectManifestFits(const ProjectManifestFile& manifest);

// Writes the manifest tab-indented through the atomic writer with mode 0600, new or
// replaced; ErrProjectManifestTooLarge leaves the file as it was. The directory must exist.
[[nodiscard]] Error WriteProjectManifestFile(std::string_view path,
                                             const ProjectManifestFile& manifest);

// Brings the manifest at path into its normalised form, writing it with
// WriteProjectManifestFile only when that changes anything. A missing file is written;
// any other read error is returned with nothing written. Keys the format does not know
// survive only as long as no rewrite is needed.
[[nodiscard]] Error EnsureProjectManifestFile(std::string_view path, const Project& project);

// Replaces name and description exactly as given in the directory's existing manifest,
// keeping every other field, and writes it two-space indented atomically with mode 0600.
// Any read error, a missing manifest included, and ErrProjectManifestTooLarge are
// returned with nothing written.
[[nodiscard]] Error WriteProjectMetadata(std::string_view project_dir, std::string_view name,
                                         std::string_view description);

// What WriteProjectMetadata would refuse, checked without writing, so that a caller can
// refuse a rename before it changes anything else.
[[nodiscard]] Error CheckProjectMetadata(std::string_view project_dir, std::string_view name,
                                         std::string_view description);

// Lays out the directory of a database-backed project: creates it (0755) with its
// manifest (ErrProjectManifestTooLarge before the directory is made). A directory that already has
// entries is accepted only as the remains of an unfinished creation of the same project (the
// pending marker present, nothing but the metadata directory and the manifest, the manifest naming
// this project), in which case nothing is written.
[[nodiscard]] Error CreateDatabaseProjectLayout(std::string_view workspace_dir,
                                                const Project& project);

}  // namespace pluvo::service::projects
