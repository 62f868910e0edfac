/*
 * Checks an engine binding in a fixed order, the two ids before the digest, and stops at the first
 * failure.
 */
#include "packages/agent/engine_binding.h"

#include "packages/agent/errors.h"
#include "packages/agent/identifier.h"
#include "packages/base/format.h"

namespace pluvo::agent {

Error EngineBinding::Validate() const {
  // The normalized id is dropped and only its error kept, so a padded id passes and stays padded.
  PLUVO_TRY(internal::NormalizeIdentifier("engine id", engine_id).error());
  PLUVO_TRY(internal::NormalizeIdentifier("engine session id", session_id).error());
  if (internal::Blank(instruction_digest)) {
    return Errorf("%w: engine instruction digest is empty", ErrInvalidArgument());
  }
  return Error();
}

}  // namespace pluvo::agent
