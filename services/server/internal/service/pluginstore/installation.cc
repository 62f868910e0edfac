/*
 * Finds which generation provider a record stands for and converts records to and from their
 * stored JSON.
 */
#include "services/server/internal/service/pluginstore/installation.h"

#include "packages/base/json.h"

namespace pluvo::service::pluginstore {

std::string Installation::GenerationID() const {
  if (manifest.schema_version != generationengine::pluginrpc::kManifestSchemaVersion) return "";
  if (manifest.generation) return manifest.generation->id;
  if (!manifest.contributions) return "";
  // The order decides: with video and audio both declared, the video provider's id is returned.
  for (const auto* contribution :
       {&manifest.contributions->text, &manifest.contributions->image,
        &manifest.contributions->video, &manifest.contributions->audio}) {
    if (contribution->has_value()) return (*contribution)->provider_id;
  }
  return "";
}

Result<std::string> EncodeInstallation(const Installation& record) {
  return json::MarshalIndent(record, "", "  ");
}

Result<Installation> DecodeInstallation(std::string_view bytes) {
  Installation record;
  // Tolerating unknown keys lets a record with extra fields still load.
  PLUVO_TRY(json::UnmarshalComplete(bytes, &record, {.allow_unknown_fields = true}));
  return record;
}

}  // namespace pluvo::service::pluginstore
