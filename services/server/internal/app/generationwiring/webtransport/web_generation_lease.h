// The web target's per-operation generation lease: before an operation of the online
// provider is sent, the account service opens the operation's authorisation under the
// submitting request's sign-in, so that the provider's later calls (which carry only the
// execution, not the browser's cookie) are authorised for that operation. Routes of other
// providers open nothing.
//
//   service->SetOperationOpener(webtransport::WebGenerationLeaseOpener(preparation));
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/service/generation/core/collaborators.h"

namespace pluvo::app::generationwiring::webtransport {

// The operation is described to the account by the route's model and kind, the number of
// outputs the request asks for (images: its "n", otherwise 1) and the SHA-256 of the request
// as the runtime is handed it. The shape of the execution's operation opener: it answers the
// removal of the lease it opened, for an operation that never runs. That removal is the
// account's when the preparation also offers QuorvelWebGenerationDiscard; otherwise (and for
// routes that open nothing) it is none.
using WebGenerationDiscard = std::function<Error(const Context& ctx)>;
using WebGenerationOpener = std::function<Result<WebGenerationDiscard>(
    const Context& ctx, std::string_view operation_id, std::string_view project_id,
    const generationengine::ModelRoute& route, const generationengine::Request& request)>;
[[nodiscard]] WebGenerationOpener WebGenerationLeaseOpener(
    std::shared_ptr<service::generation::core::QuorvelWebGenerationPreparation> preparation);

}  // namespace pluvo::app::generationwiring::webtransport
