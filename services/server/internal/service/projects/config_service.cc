/*
 * Loads a project's configuration from its manifest and writes changes back. LoadUnlocked finds
 * the registry row, rejects projects of other workspaces and reads the manifest from the record
 * store if the core has one, else from the manifest file in the project directory. A save does
 * this under the exclusive lock, edits a copy of the loaded configuration and hands both to
 * SaveIfChanged, which writes to the place the manifest was read from, and only if the copy
 * differs. Oversized patches and bad modes are refused before the manifest is read.
 */
#include "services/server/internal/service/projects/config_service.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documentrecords/ordered_strings.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_workspace.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {

namespace {

// A patch past the bounds is a configuration too large to store, as the manifest's own limit.
Error TooLarge(std::string message) {
  return WrapWithMessage(std::move(message), {ErrProjectManifestTooLarge},
                         ErrorKind::kInvalidInput);
}

}  // namespace

// Measures the patch as sent, before NormalizeCategoryDefaults trims or drops anything: 257
// entries are refused even if blank ones among them would have been dropped. The limits themselves
// are allowed, so 256 entries pass. A patch without the map has nothing to measure and passes.
Error CheckProjectConfigPatch(const ProjectConfigPatchInput& patch) {
  if (!patch.overview || !patch.overview->category_defaults) return Error();
  const std::map<std::string, std::string>& defaults = *patch.overview->category_defaults;
  if (defaults.size() > kMaxCategoryDefaults) {
    return TooLarge(Sprintf("categoryDefaults has %d entries; at most %d are allowed",
                            defaults.size(), kMaxCategoryDefaults));
  }
  // The map iterates in key order, so with several oversized entries the first by category is
  // reported. Lengths are bytes, not characters: a category of 43 three-byte UTF-8 characters has
  // 129 bytes and is refused, one of 42 has 126 and passes.
  for (const auto& [category, preset] : defaults) {
    if (category.size() > kMaxCategoryKeyBytes) {
      return TooLarge(Sprintf("categoryDefaults category %q is longer than %d bytes",
                              ClipForMessage(category), kMaxCategoryKeyBytes));
    }
    if (preset.size() > kMaxPresetIDBytes) {
      return TooLarge(Sprintf("categoryDefaults preset id of %q is longer than %d bytes",
                              ClipForMessage(category), kMaxPresetIDBytes));
    }
  }
  return Error();
}

// What a save needs from the load: the configuration to compare with and the place to write back
// to. Just one of manifest_path and project_id is set, depending on whether the core has a record
// store.
struct ProjectConfigService::Loaded {
  ProjectConfig config;
  std::string manifest_path;
  std::string project_id;  // where the manifest is stored rather than a file
};

ProjectConfigService::ProjectConfigService(std::shared_ptr<const ProjectServiceCore> core)
    : core_(std::move(core)) {}

ProjectConfigService ProjectConfigService::ForAccount(std::string_view account_id) const {
  return ProjectConfigService(core_->ForAccount(account_id));
}

std::shared_ptr<ProjectConfigStore> ProjectConfigService::StoreForAccount(
    std::string_view account_id) const {
  return std::make_shared<ProjectConfigService>(ForAccount(account_id));
}

// The caller must hold core_->lock(), and a save must hold it exclusively until SaveIfChanged
// returns, or another save could change the manifest between the read and the write.
Result<ProjectConfigService::Loaded> ProjectConfigService::LoadUnlocked(
    const Context& ctx, const std::string& clean_id) const {
  if (clean_id.empty()) return ErrProjectIDRequired;
  // Keeps the registry's not-found identity, so callers can tell it from a failure.
  auto not_registered = [&](const Error& cause) {
    return WrapWithMessage(Sprintf("project %s is not registered", clean_id), {cause},
                           ErrorKind::kNotFound);
  };
  Result<repository::projects::WorkspaceProjectModel> row =
      core_->registry()->GetProject(ctx, clean_id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return not_registered(row.error());
    return Errorf("reading project %s: %w", clean_id, row.error());
  }
  // Another workspace on the same database registers its projects here too; to this one
  // they do not exist.
  if (!ProjectInWorkspace(core_->workspace_dir(), *row)) {
    return not_registered(ErrProjectNotFound);
  }
  // Never a path relative to the server's working directory.
  if (strings::TrimSpace(row->project_dir).empty()) {
    return Errorf("project %s is not registered with projectDir", clean_id);
  }
  Loaded loaded;
  if (const ProjectRecordStore* records = core_->records()) {
    PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest, records->ReadManifest(ctx, *row));
    loaded.project_id = clean_id;
    loaded.config = ConfigFromManifest(manifest);
    return loaded;
  }
  loaded.manifest_path = filepath::Join(workspacepaths::ResolveWorkspaceDir(row->project_dir),
                                        kProjectManifestFileName);
  PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile manifest,
                         ReadProjectManifestFile(loaded.manifest_path));
  loaded.config = ConfigFromManifest(manifest);
  return loaded;
}

// Equality covers the edited copy as a whole, so callers need not track what they touched. It must
// run on the same core that produced current: the record store test here has to take the same
// branch as in LoadUnlocked, or the target it uses would be empty.
Result<ProjectConfigMutationResult> ProjectConfigService::SaveIfChanged(const Context& ctx,
                                                                        const Loaded& current,
                                                                        ProjectConfig next) const {
  if (next == current.config) return ProjectConfigMutationResult{current.config, false};
  if (const ProjectRecordStore* records = core_->records()) {
    PLUVO_TRY(records->WriteManifest(ctx, current.project_id, ManifestFromConfig(next)));
    return ProjectConfigMutationResult{std::move(next), true};
  }
  PLUVO_TRY(WriteProjectManifestFile(current.manifest_path, ManifestFromConfig(next)));
  return ProjectConfigMutationResult{std::move(next), true};
}

Result<ProjectConfig> ProjectConfigService::LoadProjectConfig(const Context& ctx,
                                                              std::string_view project_id) const {
  PLUVO_TRY(core_->init_error());
  std::shared_lock lock(core_->lock());
  PLUVO_ASSIGN_OR_RETURN(Loaded loaded, LoadUnlocked(ctx, domain::CleanProjectID(project_id)));
  return std::move(loaded.config);
}

Result<ProjectConfigMutationResult> ProjectConfigService::SaveProjectConfigPatchInput(
    const Context& ctx, std::string_view project_id, const ProjectConfigPatchInput& patch) const {
  PLUVO_TRY(core_->init_error());
  // Needs only the patch, so it goes first: an oversized patch gets the size error even for a
  // legacy or unknown project.
  PLUVO_TRY(CheckProjectConfigPatch(patch));
  PLUVO_TRY(core_->RequireProjectWritable(ctx, project_id));
  std::unique_lock lock(core_->lock());
  PLUVO_ASSIGN_OR_RETURN(Loaded current, LoadUnlocked(ctx, domain::CleanProjectID(project_id)));
  ProjectConfig next = current.config;
  if (patch.overview && patch.overview->category_defaults) {
    // Replaces the whole map instead of merging: a patch with only script drops a stored default
    // for character. A patch without the map leaves the stored defaults alone.
    next.overview.category_defaults = NormalizeCategoryDefaults(patch.overview->category_defaults);
  }
  return SaveIfChanged(ctx, current, std::move(next));
}

Result<ProjectConfigMutationResult> ProjectConfigService::SaveProjectPromptPackConfig(
    const Context& ctx, std::string_view project_id, const ProjectPromptPackConfig& packs) const {
  PLUVO_TRY(core_->init_error());
  PLUVO_TRY(core_->RequireProjectWritable(ctx, project_id));
  std::unique_lock lock(core_->lock());
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return ErrProjectIDRequired;
  // Checked after the id but before the load, so a bad mode is reported even when the manifest
  // cannot be read. The comparison is case-sensitive: " custom " passes, "Custom" does not.
  const std::string mode = strings::TrimSpaceCopy(packs.mode);
  if (mode != kPromptPackModeInherit && mode != kPromptPackModeCustom) {
    return ErrInvalidPromptPackMode;
  }
  PLUVO_ASSIGN_OR_RETURN(Loaded current, LoadUnlocked(ctx, id));
  ProjectConfig next = current.config;
  next.prompt_packs.mode = mode;
  // In inherit mode the given ids are discarded, which also clears a custom list stored earlier.
  next.prompt_packs.enabled_pack_ids =
      mode == kPromptPackModeCustom
          ? documentrecords::NormalizeOrderedStrings(packs.enabled_pack_ids)
          : std::vector<std::string>{};
  return SaveIfChanged(ctx, current, std::move(next));
}

}  // namespace pluvo::service::projects
