// The provider request a generation message becomes once its references are resolved. The
// message's own parameters travel without the server's reserved keys, so a client cannot
// hand a provider the server's bookkeeping; the asset title rides in the options, which
// never reach the runtime.
//
//   pluvo::generationengine::Request request =
//       GenerationRequestFromMessage(resolved_references, message, route);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/generationengine/catalog.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::execution {

[[nodiscard]] generationengine::Request GenerationRequestFromMessage(
    const std::vector<std::string>& references,
    const domain::generationrecords::GenerationMessageRequest& message,
    const generationengine::ModelRoute& route);

// The trimmed model the message asks for, else the route's.
[[nodiscard]] std::string GenerationRequestedModel(std::string_view model,
                                                   const generationengine::ModelRoute& route);

}  // namespace pluvo::service::generation::execution
