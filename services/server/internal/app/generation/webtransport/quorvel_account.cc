/*
 * Wraps an error under its own message with a send mark as payload and the original as cause; an
 * empty error stays empty and gets no mark.
 */
#include "services/server/internal/app/generation/webtransport/quorvel_account.h"

namespace pluvo::app::generation::webtransport {

Error MarkWebGenerationRequestNotSent(const Error& cause, bool not_sent) {
  if (!cause) return cause;
  return WithPayload(cause.Message(), WebGenerationSendState{.request_not_sent = not_sent},
                     {cause});
}

bool WebGenerationRequestNotSent(const Error& err) {
  const WebGenerationSendState* state = As<WebGenerationSendState>(err);
  return state != nullptr && state->request_not_sent;
}

}  // namespace pluvo::app::generation::webtransport
