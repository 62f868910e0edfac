// ProjectConfig: a project's configuration as clients see it, and its translation to and
// from the manifest project.media.json. The two carry the same fields and differ only in
// how the prompt-pack choice is held: the configuration always names a mode ("inherit" or
// "custom"), the manifest carries a selection only for "custom". Beside it, the change a
// client sends (ProjectConfigPatchInput) and what a save answers.
//
//   PLUVO_ASSIGN_OR_RETURN(ProjectManifestFile m, ReadProjectManifestFile(path));
//   ProjectConfig config = ConfigFromManifest(m);
//   config.prompt_packs = {"custom", {"pack-a"}};
//   PLUVO_TRY(platform::fsutil::WriteJSONFile(path, ManifestFromConfig(config)));
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/json_record.h"
#include "packages/mcp/project_records.h"
#include "services/server/internal/service/projects/manifest.h"

namespace pluvo::service::projects {

// The prompt-pack mode of a project that uses the workspace's packs.
inline constexpr std::string_view kPromptPackModeInherit = "inherit";

// The records the project tools of the MCP package answer and take as well.
using ProjectConfigOverview = mcp::ProjectConfigOverview;
using ProjectPromptPackConfig = mcp::ProjectPromptPackConfig;
using ProjectConfig = mcp::ProjectConfig;
// A change to a configuration as a client sends it.
using ProjectConfigPatchOverview = mcp::ProjectConfigPatchOverview;
using ProjectConfigPatchInput = mcp::ProjectConfigPatchInput;

// The configuration after a save.
struct ProjectConfigMutationResult {
  ProjectConfig config;
  bool changed = false;  // true when the manifest was written

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("config", &ProjectConfigMutationResult::config),
                      json::Field("changed", &ProjectConfigMutationResult::changed));
};

// Schema version, id, name, description and creation time copied; category defaults
// normalised; mode "custom" with the normalised pack ids only when the manifest's mode is
// exactly "custom", else "inherit" with no ids.
[[nodiscard]] ProjectConfig ConfigFromManifest(const ProjectManifestFile& manifest);

// Schema version 2; id cleaned; name, description and creation time trimmed; category
// defaults normalised; a selection only for the mode exactly "custom".
[[nodiscard]] ProjectManifestFile ManifestFromConfig(const ProjectConfig& config);

}  // namespace pluvo::service::projects
