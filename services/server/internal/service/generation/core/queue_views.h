// The queue groups of the plug-in runtime as the queue settings screen shows them.
//
//   PLUVO_ASSIGN_OR_RETURN(auto snapshot, runtime->InspectQueueSettings(ctx));
//   GenerationQueuesResponse shown = GenerationQueuesResponseOf(snapshot);   // state "ready"
#pragma once

#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/service/generationplugins/queue_settings.h"

namespace pluvo::service::generation::core {

// In the runtime's order; each group's id is the JSON text of [plug-in id, target id, route
// id], and a limit of 0 or less is "unlimited" with no maximum.
[[nodiscard]] domain::generationrecords::GenerationQueuesResponse GenerationQueuesResponseOf(
    const generationplugins::QueueSettingsSnapshot& snapshot);

}  // namespace pluvo::service::generation::core
