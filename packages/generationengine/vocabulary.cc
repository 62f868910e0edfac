/*
 * Tests a word against the contract's four kinds; an empty or differently cased one fails.
 */
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine {

bool IsKnownKind(std::string_view kind) {
  return kind == kKindText || kind == kKindImage || kind == kKindVideo || kind == kKindAudio;
}

}  // namespace pluvo::generationengine
