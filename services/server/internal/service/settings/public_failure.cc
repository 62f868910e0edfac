/*
 * Narrows the engine's public error to its message and whether the reason was authentication; the
 * answer is nullopt when the engine finds none.
 */
#include "services/server/internal/service/settings/public_failure.h"

#include "packages/generationengine/failures.h"

namespace pluvo::service::settings {

std::optional<PublicFailure> PublicGenerationFailure(const Error& err) {
  std::optional<generationengine::PublicError> found = generationengine::PublicFailure(err);
  if (!found) return std::nullopt;
  // Any other reason, such as "quota", keeps its message with the flag false.
  return PublicFailure{.message = found->message,
                       .authentication = found->reason == generationengine::kReasonAuthentication};
}

}  // namespace pluvo::service::settings
