/*
 * Reads, normalises and writes the JSON manifest of a project directory, and lays out the
 * directory of a new database-backed project. Reads by path, through an open directory or from
 * text all end in DecodeManifest, so they share one schema check and one set of messages. Writes
 * encode the whole text first, refuse it when it is over the read limit, and only then go to the
 * atomic file writer. A rename changes two fields of the manifest as read, while the ensure path
 * rebuilds it from manifest and record and writes only on a difference.
 */
#include "services/server/internal/service/projects/manifest.h"

#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/service/documentrecords/ordered_strings.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::projects {
namespace {

// Manifests are small; a file near this size is not one.
constexpr size_t kMaxManifestBytes = 4 << 20;
constexpr mode_t kProjectDirMode = 0755;
constexpr mode_t kMetadataFileMode = 0600;

// The one key the normalised defaults never carry.
constexpr std::string_view kStyleCategoryKey = "style";

std::string TrimText(std::string_view text) { return strings::TrimSpaceCopy(text); }

std::string FirstNonEmpty(std::string first, std::string second) {
  return first.empty() ? std::move(second) : std::move(first);
}

// The mode is compared trimmed but with its case, so " custom " is kept and stored as "custom",
// while "Custom" counts as no selection.
std::optional<ProjectManifestPromptPackFile> NormalizePromptPacks(
    const std::optional<ProjectManifestPromptPackFile>& packs) {
  if (!packs || TrimText(packs->mode) != kPromptPackModeCustom) return std::nullopt;
  ProjectManifestPromptPackFile out;
  out.mode = std::string(kPromptPackModeCustom);
  // A selection without a list gets a present, empty one. That differs from the manifest as read,
  // so EnsureProjectManifestFile rewrites such a file once.
  out.enabled_pack_ids = documentrecords::NormalizeOrderedStrings(
      packs->enabled_pack_ids.value_or(std::vector<std::string>{}));
  return out;
}

// The parent directory is opened first and the file read by its base name inside it. A missing
// parent therefore fails here too, before the file is looked for.
Result<std::string> ReadManifestBytes(std::string_view path) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot dir, ConfinedRoot::Open(filepath::Dir(path)));
  return dir.ReadFile(filepath::Base(path), kMaxManifestBytes);
}

// The reader takes anything our encoder writes except a file over its size limit; a
// manifest it refuses would wedge the project for every later read and rename.
Error CheckReadable(std::string_view encoded) {
  // Exactly 4 << 20 = 4194304 bytes still passes and one byte more is refused, the same bound
  // DecodeProjectManifest applies.
  if (encoded.size() > kMaxManifestBytes) return ErrProjectManifestTooLarge;
  return Error();
}

Result<std::string> EncodeTabIndented(const ProjectManifestFile& manifest) {
  Result<std::string> encoded = json::MarshalIndent(manifest, "", "\t");
  if (!encoded.ok()) {
    return Errorf("encoding %s: %w", kProjectManifestFileName, encoded.error());
  }
  *encoded += '\n';
  // Checked after the newline is appended, because the reader counts that byte as well.
  PLUVO_TRY(CheckReadable(*encoded));
  return encoded;
}

// What a rewrite puts on disk for a manifest as read: an empty defaults map is left out
// and a custom selection always writes its list.
ProjectManifestFile ForWriting(ProjectManifestFile manifest) {
  if (manifest.overview.category_defaults && manifest.overview.category_defaults->empty()) {
    manifest.overview.category_defaults.reset();
  }
  if (manifest.prompt_packs && !manifest.prompt_packs->enabled_pack_ids) {
    manifest.prompt_packs->enabled_pack_ids.emplace();
  }
  return manifest;
}

// The directory's manifest with name and description replaced, as the rename writes it.
Result<std::string> EncodeProjectMetadata(const std::string& path, std::string_view name,
                                          std::string_view description) {
  // The manifest is read afresh from disk, so one that is missing or cannot be decoded ends the
  // rename here, before any write.
  PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest, ReadProjectManifestFile(path));
  // Stored untrimmed, so a name such as " New " differs from the normalised form and the next
  // EnsureProjectManifestFile rewrites the file.
  manifest.name = std::string(name);
  manifest.description = std::string(description);
  Result<std::string> encoded = json::MarshalIndent(ForWriting(std::move(manifest)), "", "  ");
  if (!encoded.ok()) {
    return Errorf("encoding %s: %w", kProjectManifestFileName, encoded.error());
  }
  *encoded += '\n';
  // Two-space indentation gives another length than tabs, so this form is measured itself;
  // CheckProjectManifestFits does not answer for it.
  PLUVO_TRY(CheckReadable(*encoded));
  return encoded;
}

// Whether the non-empty directory at root is the remains of an unfinished creation of
// this project, which is then already complete.
Error CheckUnfinishedCreation(const ConfinedRoot& root, const std::vector<DirEntry>& entries,
                              const std::string& dir, const Project& project, bool* complete) {
  const std::string marker =
      filepath::Join(workspacepaths::kMetadataDirName, kProjectCreatePendingMarker);
  // Any failure to stat the marker counts as no marker, so in doubt the directory is treated as
  // someone's files.
  if (!root.Stat(marker).ok()) return ErrProjectDirectoryNotEmpty;
  // Only top-level names are compared; what lies inside the metadata directory is not looked at.
  for (const DirEntry& entry : entries) {
    if (entry.name != workspacepaths::kMetadataDirName && entry.name != kProjectManifestFileName) {
      return ErrProjectDirectoryNotEmpty;
    }
  }
  Result<ProjectManifestFile> manifest =
      ReadProjectManifestFile(filepath::Join(dir, kProjectManifestFileName));
  if (manifest.ok()) {
    if (manifest->project_id != project.id) return ErrProjectDirectoryIdentityMismatch;
    *complete = true;
    return Error();
  }
  // Without a manifest, success is returned with complete still false, and the caller goes on to
  // write one. Any other read error stops the creation, so a damaged manifest stays in place.
  if (IsNotExist(manifest.error())) return Error();
  return manifest.error();
}

}  // namespace

std::optional<std::map<std::string, std::string>> NormalizeCategoryDefaults(
    const std::optional<std::map<std::string, std::string>>& defaults) {
  if (!defaults) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [raw_key, raw_value] : *defaults) {
    std::string key = TrimText(raw_key);
    std::string value = TrimText(raw_value);
    // Runs before the duplicate handling, so an exact key with a blank value does not displace a
    // padded one: {" scene": "a", "scene": " "} gives scene = "a".
    if (key.empty() || key == kStyleCategoryKey || value.empty()) continue;
    // The map is walked in byte order. For {" scene": "padded", "scene": "exact"} emplace stores
    // "padded" first and the assignment then replaces it; for {" scene": "a", "scene ": "b"} the
    // second emplace does nothing and "a" stays.
    if (key == raw_key) {
      out[key] = std::move(value);
    } else {
      out.emplace(std::move(key), std::move(value));
    }
  }
  // An empty map and an absent one compare unequal, so returning absent makes
  // EnsureProjectManifestFile rewrite a file that holds an empty map.
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// Takes the read result with its error still inside, so that each reader gets the same wrapping.
Result<ProjectManifestFile> DecodeManifest(std::string_view name, Result<std::string> data) {
  if (!data.ok()) return Errorf("reading %s: %w", name, data.error());
  ProjectManifestFile manifest;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (Error err = json::UnmarshalComplete(*data, &manifest, options)) {
    return Errorf("decoding %s: %w", name, err);
  }
  // A file without the key leaves the field at 0, so it is refused here as version 0.
  if (manifest.schema_version != kProjectManifestSchemaVersion) {
    return Errorf("unsupported project schema version %d; create a new project with this release",
                  manifest.schema_version);
  }
  return manifest;
}

}  // namespace

Result<std::string> EncodeProjectManifest(const ProjectManifestFile& manifest) {
  return EncodeTabIndented(ForWriting(manifest));
}

Result<ProjectManifestFile> DecodeProjectManifest(std::string_view data) {
  if (data.size() > kMaxManifestBytes) {
    // Passed on as a failed read, so oversized text gets the same "reading" message as an
    // oversized file.
    return DecodeManifest(kProjectManifestFileName, Error(ErrProjectManifestTooLarge));
  }
  return DecodeManifest(kProjectManifestFileName, std::string(data));
}

Result<ProjectManifestFile> ReadProjectManifestFile(std::string_view path) {
  return DecodeManifest(filepath::Base(path), ReadManifestBytes(path));
}

Result<ProjectManifestFile> ReadProjectManifestFileIn(const ConfinedRoot& dir) {
  return DecodeManifest(kProjectManifestFileName,
                        dir.ReadFile(kProjectManifestFileName, kMaxManifestBytes));
}

ProjectManifestFile NormalizeProjectManifestFile(const ProjectManifestFile& manifest,
                                                 const Project& project) {
  ProjectManifestFile out;
  // The version of the manifest passed in is ignored, which lets callers start from an empty one.
  out.schema_version = kProjectManifestSchemaVersion;
  out.project_id =
      FirstNonEmpty(TrimText(domain::CleanProjectID(project.id)), TrimText(manifest.project_id));
  out.name = FirstNonEmpty(TrimText(project.name), TrimText(manifest.name));
  out.description = FirstNonEmpty(TrimText(project.description), TrimText(manifest.description));
  out.overview.category_defaults = NormalizeCategoryDefaults(manifest.overview.category_defaults);
  out.prompt_packs = NormalizePromptPacks(manifest.prompt_packs);
  // The order is reversed here: once a creation time is in the file, a later change in the record
  // does not replace it.
  out.created_at = FirstNonEmpty(TrimText(manifest.created_at), TrimText(project.created_at));
  return out;
}

Error CheckProjectManifestFits(const ProjectManifestFile& manifest) {
  return EncodeTabIndented(manifest).error();
}

Error WriteProjectManifestFile(std::string_view path, const ProjectManifestFile& manifest) {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeTabIndented(manifest));
  if (Error err =
          platform::fsutil::WriteFileAtomic(std::string(path), encoded, kMetadataFileMode)) {
    return Errorf("writing %s: %w", kProjectManifestFileName, err);
  }
  return Error();
}

Error EnsureProjectManifestFile(std::string_view path, const Project& project) {
  // A missing file leaves this at schema version 0. The normalised form has 2, so the two always
  // differ and the file gets written.
  ProjectManifestFile current;
  Result<ProjectManifestFile> read = ReadProjectManifestFile(path);
  if (read.ok()) {
    current = std::move(read).value();
  } else if (!IsNotExist(read.error())) {
    return read.error();
  }
  ProjectManifestFile normalized = NormalizeProjectManifestFile(current, project);
  // Compares decoded values, not bytes, so key order and spacing do not cause a rewrite.
  if (normalized == current) return Error();
  // Must come before MkdirAll, or a refused manifest would leave a new directory behind.
  PLUVO_TRY(CheckProjectManifestFits(normalized));
  if (Error err = MkdirAll(filepath::Dir(path), kProjectDirMode)) {
    return Errorf("creating %s directory: %w", kProjectManifestFileName, err);
  }
  return WriteProjectManifestFile(path, normalized);
}

Error CheckProjectMetadata(std::string_view project_dir, std::string_view name,
                           std::string_view description) {
  // Runs the same read and encoding as WriteProjectMetadata and drops the text; only a failure of
  // the write itself stays unseen.
  return EncodeProjectMetadata(filepath::Join(project_dir, kProjectManifestFileName), name,
                               description)
      .error();
}

Error WriteProjectMetadata(std::string_view project_dir, std::string_view name,
                           std::string_view description) {
  const std::string path = filepath::Join(project_dir, kProjectManifestFileName);
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, EncodeProjectMetadata(path, name, description));
  return platform::fsutil::WriteFileAtomic(path, encoded, kMetadataFileMode);
}

Error CreateDatabaseProjectLayout(std::string_view workspace_dir, const Project& project) {
  if (project.storage_mode != repository::projects::kStorageModeDocumentDB) {
    return ErrDatabaseStorageModeRequired;
  }
  workspacepaths::WorkspacePaths paths{workspacepaths::ResolveWorkspaceDir(workspace_dir)};
  const std::string dir = paths.ProjectDirFor(project.project_dir, project.id);
  if (dir.empty()) return ErrProjectDirRequired;

  Result<ConfinedRoot> root = ConfinedRoot::Open(dir);
  if (root.ok()) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, root->ReadDir("."));
    if (!entries.empty()) {
      bool complete = false;
      PLUVO_TRY(CheckUnfinishedCreation(*root, entries, dir, project, &complete));
      // Returning before EnsureProjectManifestFile keeps the existing manifest even when the
      // record has changed since.
      if (complete) return Error();
    }
  } else if (!IsNotExist(root.error())) {
    return root.error();
  }
  // EnsureProjectManifestFile checks the size too, but by then the directory would exist.
  PLUVO_TRY(CheckProjectManifestFits(NormalizeProjectManifestFile({}, project)));
  PLUVO_TRY(MkdirAll(dir, kProjectDirMode));
  return EnsureProjectManifestFile(filepath::Join(dir, kProjectManifestFileName), project);
}

}  // namespace pluvo::service::projects
