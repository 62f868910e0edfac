/*
 * Turns an installation record into indented JSON and back, and gives its generation id, empty
 * when the manifest has no generation part.
 */
#include "services/server/internal/service/modelplugins/installation.h"

#include "packages/base/json.h"

namespace pluvo::service::modelplugins {

std::string Installation::GenerationID() const {
  return manifest.generation ? manifest.generation->id : std::string();
}

Result<std::string> EncodeInstallation(const Installation& record) {
  return json::MarshalIndent(record, "", "  ");
}

Result<Installation> DecodeInstallation(std::string_view bytes) {
  Installation record;
  // Unknown fields are accepted, so a record with extra members still decodes.
  PLUVO_TRY(json::UnmarshalComplete(bytes, &record, {.allow_unknown_fields = true}));
  return record;
}

}  // namespace pluvo::service::modelplugins
