// The generation area of serve: tasks, messages, text streams, batches, conversations, selections,
// notifications and their event streams, voice previews, preferences, queues and list assets over
// the generation service.
#pragma once

#include <memory>

#include "services/server/internal/app/feature.h"

namespace pluvo::app::generationmodule {

// No routes without the generation service. In the web target a notification stream needs a
// signed-in account.
[[nodiscard]] http::router::AreaBuilder Routes(
    std::shared_ptr<const service::generation::core::GenerationService> generation, bool web_mode,
    EventStreamIntervals streams = {});

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::generationmodule
