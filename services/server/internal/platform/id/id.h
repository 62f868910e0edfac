// Record identifiers: a prefix, a hyphen and 16 lowercase hexadecimal digits from 8 bytes
// of the secure random source ("task-3f9a0c2e71b4d855").
//
//   PLUVO_ASSIGN_OR_RETURN(std::string task_id, id::RandomID("task"));
//   std::string row_id = id::MustRandomID("row");   // plain record ids only, see below
//
// These ids name records; they are not secrets. A token, or any identifier that grants
// access to something (sessions, bearer tokens, signed links), must come from RandomID or
// crypto::RandomHex with at least 16 bytes, and must fail when the source fails.
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::platform::id {

// The prefix is used as given, without trimming or validation ("" gives "-<hex>"). Fails
// with the random source's error.
[[nodiscard]] Result<std::string> RandomID(std::string_view prefix);

// The same, but when the random source fails the digits are the current Unix time in
// nanoseconds, which is guessable and may repeat: never use it for anything that guards
// access.
[[nodiscard]] std::string MustRandomID(std::string_view prefix);

}  // namespace pluvo::platform::id
