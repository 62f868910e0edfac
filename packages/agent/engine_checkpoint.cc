/*
 * Validates a checkpoint from the outside in: its binding, then the optional turn id, then the
 * metadata.
 */
#include "packages/agent/engine_checkpoint.h"

#include "packages/agent/errors.h"
#include "packages/agent/identifier.h"
#include "packages/agent/json_text.h"
#include "packages/base/format.h"

namespace pluvo::agent {

Error EngineCheckpoint::Validate() const {
  PLUVO_TRY(binding.Validate());
  if (!turn_id.empty()) PLUVO_TRY(internal::ValidateRequiredIdentifier("engine turn id", turn_id));
  const std::string& bytes = metadata.text();
  // The size is tested first, so text over 1048576 bytes is refused without being parsed.
  if (bytes.size() > kMaxCheckpointMetadataBytes ||
      (!bytes.empty() && !internal::ValidJSON(bytes))) {
    return Errorf("%w: invalid engine checkpoint metadata", ErrInvalidArgument());
  }
  return Error();
}

}  // namespace pluvo::agent
