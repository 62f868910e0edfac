/*
 * Formats the registry clock's current instant as text; each call reads the clock anew, so a write
 * must reuse one result.
 */
#include "services/server/internal/service/projects/registry_time.h"

#include "services/server/internal/platform/timestamp/timestamp.h"

namespace pluvo::service::projects {

std::string RegistryNowText(const repository::projects::WorkspaceRepository& registry) {
  return platform::timestamp::FormatRFC3339Nano(registry.Now());
}

}  // namespace pluvo::service::projects
