/*
 * Translates between the manifest on disk and the configuration clients see, one function per
 * direction. Both normalise category defaults and pack ids, so neither side depends on the other
 * having done it. Text fields are cleaned only on the way to the manifest; reading copies them as
 * stored.
 */
#include "services/server/internal/service/projects/project_config.h"

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documentrecords/ordered_strings.h"

namespace pluvo::service::projects {

ProjectConfig ConfigFromManifest(const ProjectManifestFile& manifest) {
  ProjectConfig config;
  // The stored version is passed on as found, whereas ManifestFromConfig stamps the current one
  // whatever the configuration says.
  config.schema_version = manifest.schema_version;
  config.project_id = manifest.project_id;
  config.name = manifest.name;
  config.description = manifest.description;
  config.overview.category_defaults =
      NormalizeCategoryDefaults(manifest.overview.category_defaults);
  config.created_at = manifest.created_at;
  if (manifest.prompt_packs && manifest.prompt_packs->mode == kPromptPackModeCustom) {
    config.prompt_packs.mode = std::string(kPromptPackModeCustom);
    // A custom selection without a list becomes an empty list and stays custom; {" a", "b", "a",
    // ""} becomes {"a", "b"}.
    config.prompt_packs.enabled_pack_ids = documentrecords::NormalizeOrderedStrings(
        manifest.prompt_packs->enabled_pack_ids.value_or(std::vector<std::string>{}));
  } else {
    config.prompt_packs.mode = std::string(kPromptPackModeInherit);
  }
  return config;
}

ProjectManifestFile ManifestFromConfig(const ProjectConfig& config) {
  ProjectManifestFile manifest;
  manifest.schema_version = kProjectManifestSchemaVersion;
  manifest.project_id = domain::CleanProjectID(config.project_id);
  manifest.name = strings::TrimSpaceCopy(config.name);
  manifest.description = strings::TrimSpaceCopy(config.description);
  manifest.overview.category_defaults =
      NormalizeCategoryDefaults(config.overview.category_defaults);
  manifest.created_at = strings::TrimSpaceCopy(config.created_at);
  // For other modes prompt_packs stays unset, which ConfigFromManifest reads back as inherit; ids
  // held beside such a mode are lost.
  if (config.prompt_packs.mode == kPromptPackModeCustom) {
    manifest.prompt_packs = ProjectManifestPromptPackFile{
        std::string(kPromptPackModeCustom),
        documentrecords::NormalizeOrderedStrings(config.prompt_packs.enabled_pack_ids)};
  }
  return manifest;
}

}  // namespace pluvo::service::projects
