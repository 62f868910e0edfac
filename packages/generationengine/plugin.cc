/*
 * Answers whether a kind may run concurrently and prepares a request for a route, passing on the
 * first failure of preparation or of the hook.
 */
#include "packages/generationengine/plugin.h"

#include <algorithm>

#include "packages/generationengine/prepare.h"

namespace pluvo::generationengine {

bool Plugin::SupportsConcurrency(std::string_view kind) const {
  return std::find(concurrency_kinds.begin(), concurrency_kinds.end(), kind) !=
         concurrency_kinds.end();
}

Result<Request> Plugin::PrepareRequest(const Request& request, const ModelRoute& route) const {
  PLUVO_ASSIGN_OR_RETURN(Request prepared, PreparePluginRequest(request, route));
  if (validate_request) {
    // The hook can refuse the request but not rewrite what is returned below.
    PLUVO_TRY(validate_request(prepared, route.Clone()));
  }
  return prepared;
}

}  // namespace pluvo::generationengine
