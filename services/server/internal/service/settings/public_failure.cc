#include "services/server/internal/service/settings/public_failure.h"

#include "packages/generation/failures.h"

namespace pluvo::service::settings {

std::optional<PublicFailure> PublicGenerationFailure(const Error& err) {
  std::optional<::pluvo::generation::PublicError> found = ::pluvo::generation::PublicFailure(err);
  if (!found) return std::nullopt;
  return PublicFailure{
      .message = found->message,
      .authentication = found->reason == ::pluvo::generation::kReasonAuthentication};
}

}  // namespace pluvo::service::settings
