// Typed reads of the loosely typed metadata maps that providers fill. Metadata arrives as
// JSON from plug-in processes, so counts are often floating-point numbers and lists hold
// values of any type; these readers give the value the caller means or an empty one.
//
//   std::string code = StringFromMetadata(response.metadata, "error_code");
//   if (BoolFromMetadata(response.metadata, "partial_success")) { ... }
//   int64_t requested = IntegerFromMetadata(response.metadata, "requested_image_count");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/generationengine/vocabulary.h"

namespace pluvo::service::generation::results {

// A text value trimmed; anything else (numbers included) or an absent key gives "".
[[nodiscard]] std::string StringFromMetadata(const generationengine::Params& metadata,
                                             std::string_view key);
// The text members of a list whose trimmed form is not blank, each as it is; anything else
// gives an empty list.
[[nodiscard]] std::vector<std::string> StringSliceFromMetadata(
    const generationengine::Params& metadata, std::string_view key);
// A boolean as it is, a text that trims to "true" in any letter case; false otherwise.
[[nodiscard]] bool BoolFromMetadata(const generationengine::Params& metadata, std::string_view key);
// Integers as they are, floating-point numbers truncated toward zero; 0 for anything else,
// a number outside the 64-bit range included.
[[nodiscard]] int64_t IntegerFromMetadata(const generationengine::Params& metadata,
                                          std::string_view key);

}  // namespace pluvo::service::generation::results
