// ProjectConfigService: reads and changes a project's configuration, which lives in its
// manifest project.media.json (in a hosted deployment, its stored form:
// project_record_store.h): the default preset per document category of the project
// overview and the prompt-pack scope (the workspace's packs, or a custom list). A save
// that changes nothing writes nothing and reports changed = false.
//
//   ProjectConfigService configs(core);
//   PLUVO_ASSIGN_OR_RETURN(ProjectConfig config, configs.LoadProjectConfig(ctx, id));
//   PLUVO_ASSIGN_OR_RETURN(ProjectConfigMutationResult r,
//                          configs.SaveProjectPromptPackConfig(ctx, id, {"custom", {"pack-a"}}));
//
// Reading and saving hold the service lock exclusively for the whole operation, the
// manifest write included. Saves refuse a legacy project with ErrLegacyProjectReadOnly.
// It is the ProjectConfigStore of the configuration endpoints (project_stores.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/project_config.h"
#include "services/server/internal/service/projects/project_service_core.h"
#include "services/server/internal/service/projects/project_stores.h"

namespace pluvo::service::projects {

inline const Error ErrInvalidPromptPackMode =
    Sentinel("prompt pack mode must be inherit or custom", ErrorKind::kInvalidInput);

// The size a client's category-defaults patch may have: a manifest holds a handful of
// categories with short preset ids, and every read of the project parses it.
inline constexpr size_t kMaxCategoryDefaults = 256;
inline constexpr size_t kMaxCategoryKeyBytes = 128;
inline constexpr size_t kMaxPresetIDBytes = 256;

// Refuses a patch past those bounds as too large to store (it wraps ErrProjectManifestTooLarge),
// before anything is read or written; the texts:
// "categoryDefaults has N entries; at most 256 are allowed", "categoryDefaults category %q is
// longer than 128 bytes", "categoryDefaults preset id of %q is longer than 256 bytes".
[[nodiscard]] Error CheckProjectConfigPatch(const ProjectConfigPatchInput& patch);

class ProjectConfigService final : public ProjectConfigStore {
 public:
  explicit ProjectConfigService(std::shared_ptr<const ProjectServiceCore> core);

  [[nodiscard]] ProjectConfigService ForAccount(std::string_view account_id) const;
  [[nodiscard]] std::shared_ptr<ProjectConfigStore> StoreForAccount(
      std::string_view account_id) const override;

  // "projectId is required" for an id that cleans to nothing, "project <id> is not
  // registered", "reading project <id>: %w", or the manifest reader's error.
  [[nodiscard]] Result<ProjectConfig> LoadProjectConfig(const Context& ctx,
                                                        std::string_view project_id) const override;

  [[nodiscard]] Result<ProjectConfigMutationResult> SaveProjectConfigPatchInput(
      const Context& ctx, std::string_view project_id,
      const ProjectConfigPatchInput& patch) const override;

  // The mode, trimmed, must be exactly "inherit" or "custom" (ErrInvalidPromptPackMode);
  // for "custom" the pack ids are trimmed, blank ones and repeats dropped.
  [[nodiscard]] Result<ProjectConfigMutationResult> SaveProjectPromptPackConfig(
      const Context& ctx, std::string_view project_id, const ProjectPromptPackConfig& packs) const;

 private:
  struct Loaded;

  // A project whose files lie in another workspace is not registered either.
  Result<Loaded> LoadUnlocked(const Context& ctx, const std::string& clean_id) const;
  Result<ProjectConfigMutationResult> SaveIfChanged(const Context& ctx, const Loaded& current,
                                                    ProjectConfig next) const;

  std::shared_ptr<const ProjectServiceCore> core_;
};

}  // namespace pluvo::service::projects
