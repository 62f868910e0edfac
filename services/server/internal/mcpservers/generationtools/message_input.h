// The strict reading of one generation request from JSON: keys of retired request forms are
// refused by name before the ordinary decoding, which refuses every other undeclared key.
//
//   GenerationMessageInput in;
//   if (Error err = DecodeGenerationMessageInput(body, &in)) return err;
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "services/server/internal/mcpservers/generationtools/tool_records.h"

namespace pluvo::mcpservers::generationtools {

// Fails on malformed JSON, on "promptOptimization" or "textExecutor" (whatever their value:
// "%s has been retired; create a normal generation or Agent request") and on an undeclared
// key; out is left as it was on any failure.
[[nodiscard]] Error DecodeGenerationMessageInput(std::string_view text,
                                                 GenerationMessageInput* out);

// The retired-key failure of DecodeGenerationMessageInput for one request object, or no
// error; anything but an object holds no key.
[[nodiscard]] Error RetiredGenerationKey(const json::Value& request);

}  // namespace pluvo::mcpservers::generationtools
