// ProjectConfig: a project's configuration as clients see it, and its translation to and
// from the manifest project.media.json. The two carry the same fields and differ only in
// how the prompt-pack choice is held: the configuration always names a mode ("inherit" or
// "custom"), the manifest carries a selection only for "custom".
//
//   PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile m, ReadProjectManifestFile(path));
//   ProjectConfig config = ConfigFromManifest(m);
//   config.prompt_packs = {"custom", {"pack-a"}};
//   PLUVO_TRY(platform::fsutil::WriteJSONFile(path, ManifestFromConfig(config)));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/service/projects/manifest.h"

namespace pluvo::service::projects {

// The prompt-pack mode of a project that uses the workspace's packs.
inline constexpr std::string_view kPromptPackModeInherit = "inherit";

struct ProjectConfigOverview {
  // Category to preset id; absent when there are none.
  std::optional<std::map<std::string, std::string>> category_defaults;

  bool operator==(const ProjectConfigOverview&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("categoryDefaults", &ProjectConfigOverview::category_defaults, json::kOmitEmpty));
};

struct ProjectPromptPackConfig {
  std::string mode;                           // "inherit" or "custom"
  std::vector<std::string> enabled_pack_ids;  // empty for "inherit"

  bool operator==(const ProjectPromptPackConfig&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("mode", &ProjectPromptPackConfig::mode),
                      json::Field("enabledPackIds", &ProjectPromptPackConfig::enabled_pack_ids));
};

struct ProjectConfig {
  int64_t schema_version = 0;
  std::string project_id;
  std::string name;
  std::string description;
  ProjectConfigOverview overview;
  ProjectPromptPackConfig prompt_packs;
  std::string created_at;

  bool operator==(const ProjectConfig&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &ProjectConfig::schema_version),
                      json::Field("projectId", &ProjectConfig::project_id),
                      json::Field("name", &ProjectConfig::name),
                      json::Field("description", &ProjectConfig::description),
                      json::Field("overview", &ProjectConfig::overview),
                      json::Field("promptPacks", &ProjectConfig::prompt_packs),
                      json::Field("createdAt", &ProjectConfig::created_at));
};

// Schema version, id, name, description and creation time copied; category defaults
// normalised; mode "custom" with the normalised pack ids only when the manifest's mode is
// exactly "custom", else "inherit" with no ids.
[[nodiscard]] ProjectConfig ConfigFromManifest(const ProjectManifestFile& manifest);

// Schema version 2; id cleaned; name, description and creation time trimmed; category
// defaults normalised; a selection only for the mode exactly "custom".
[[nodiscard]] ProjectManifestFile ManifestFromConfig(const ProjectConfig& config);

}  // namespace pluvo::service::projects
