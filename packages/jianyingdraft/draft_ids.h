// The identifiers of a draft, all from the secure random source: 16 bytes marked as a
// random (version 4) UUID, the draft id in upper-case hyphenated groups and every other
// id as 32 lowercase hex digits, and the 8 hex digits of a temporary folder's name.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string id, internal::NewDraftID());  // "6F1C...-4..."
#pragma once

#include <string>

#include "packages/base/result.h"

namespace pluvo::jianyingdraft::internal {

// "generating id: %w" when the random source fails.
[[nodiscard]] Result<std::string> NewDraftID();
[[nodiscard]] Result<std::string> NewObjectID();

// Falls back to the current Unix time in nanoseconds when the random source fails: the
// folder only has to differ from a concurrent export's.
[[nodiscard]] std::string TempFolderSuffix();

}  // namespace pluvo::jianyingdraft::internal
