#include "services/server/internal/app/generationwiring/webtransport/web_generation_lease.h"

#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/generationengine/prepare.h"
#include "packages/providers/quorvel/estimates.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::app::generationwiring::webtransport {

namespace gen = generationengine;

WebGenerationOpener WebGenerationLeaseOpener(
    std::shared_ptr<service::generation::core::QuorvelWebGenerationPreparation> preparation) {
  return [preparation = std::move(preparation)](
             const Context& ctx, std::string_view operation_id, std::string_view project_id,
             const gen::ModelRoute& route,
             const gen::Request& request) -> Result<WebGenerationDiscard> {
    if (!preparation || route.provider != providers::quorvel::kProviderID) {
      return WebGenerationDiscard();
    }
    int count = 1;
    if (route.kind == "image") {
      // The provider counts the vendor parameter, which preparation names. A request the
      // provider will refuse is counted as given: the refusal is the provider's to report.
      Result<gen::Request> prepared = gen::PreparePluginRequest(request, route);
      Result<int> asked =
          providers::quorvel::ImageRequestCount(prepared.ok() ? prepared->params : request.params);
      if (asked.ok() && *asked > 0) count = *asked;
    }
    gen::Request sent = request;
    sent.options.clear();  // never handed to the runtime
    PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(sent));
    PLUVO_TRY(preparation->PrepareWebGeneration(ctx, operation_id, project_id, route.model,
                                                route.kind, crypto::Sha256Hex(encoded), count));
    auto discard =
        std::dynamic_pointer_cast<service::generation::core::QuorvelWebGenerationDiscard>(
            preparation);
    if (!discard) return WebGenerationDiscard();
    return WebGenerationDiscard(
        [discard = std::move(discard),
         operation = std::string(operation_id)](const Context& discard_ctx) {
          return discard->DiscardWebGeneration(discard_ctx, operation);
        });
  };
}

}  // namespace pluvo::app::generationwiring::webtransport
