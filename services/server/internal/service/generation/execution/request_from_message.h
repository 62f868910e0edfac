// The provider request a generation message becomes once its references are resolved. The
// message's own parameters travel without the server's reserved keys, so a client cannot
// hand a provider the server's bookkeeping; the asset title rides in the options, which
// never reach the runtime.
//
//   pluvo::generation::Request request =
//       GenerationRequestFromMessage(resolved_references, message, route);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/generation/catalog.h"
#include "packages/generation/records.h"
#include "services/server/internal/domain/generation/message_records.h"

namespace pluvo::service::generation::execution {

[[nodiscard]] pluvo::generation::Request GenerationRequestFromMessage(
    const std::vector<std::string>& references,
    const domain::generation::GenerationMessageRequest& message,
    const pluvo::generation::ModelRoute& route);

// The trimmed model the message asks for, else the route's.
[[nodiscard]] std::string GenerationRequestedModel(std::string_view model,
                                                   const pluvo::generation::ModelRoute& route);

}  // namespace pluvo::service::generation::execution
