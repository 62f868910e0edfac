/*
 * Tells whether a string exactly equals one of four kind constants.
 */
#include "packages/generation/vocabulary.h"

namespace pluvo::generation {

bool IsKnownKind(std::string_view kind) {
  return kind == kKindText || kind == kKindImage || kind == kKindVideo || kind == kKindAudio;
}

}  // namespace pluvo::generation
