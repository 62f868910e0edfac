/*
 * Passes a workspace lease through unchanged and turns a refusal into a generation error whose
 * kind comes from the first matching check.
 */
#include "services/server/internal/app/generation_admission.h"

#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::app {

Error ClassifyGenerationAdmission(const Error& refusal) {
  namespace dg = domain::generationrecords;
  namespace rm = service::runtimemanager;
  if (!refusal) return Error();
  // Checked first, so an error that matches both a cancellation and a busy runtime is a timeout.
  if (Is(refusal, ErrCanceled()) || Is(refusal, ErrDeadlineExceeded())) {
    return dg::WrapError(dg::kErrorKindTimeout, refusal);
  }
  if (Is(refusal, rm::kErrBusy) || Is(refusal, rm::kErrCannotChange)) {
    return dg::WrapError(dg::kErrorKindConflict, refusal);
  }
  if (Is(refusal, rm::access::kErrUnavailable)) {
    return dg::WrapError(dg::kErrorKindUnavailable, refusal);
  }
  // The refusal's own kind is not consulted: whatever matched no check above is internal.
  return dg::WrapError(dg::kErrorKindInternal, refusal);
}

Result<service::generation::core::WorkspaceLease> GenerationAdmission::BeginWorkspaceAdmission(
    const Context& ctx) {
  Result<service::generation::core::WorkspaceLease> lease = begin_(ctx);
  if (!lease.ok()) return ClassifyGenerationAdmission(lease.error());
  return lease;
}

}  // namespace pluvo::app
