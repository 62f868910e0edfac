// The kind word a generation error carries ("invalid_input", "not_found", "conflict",
// "denied", "unavailable", "timeout", "upstream", "internal"), which the HTTP layer maps
// to a status. The classification itself belongs to the generation domain; these are its
// names on the HTTP side.
//
//   Error err = WrapGenerationError("upstream", Errorf("gateway: %w", cause));
//   GenerationErrorKind(Errorf("submitting: %w", err));   // "upstream"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::http::response {

// A classified error with the cause's text that wraps the cause; no error without a cause.
pluvo::Error WrapGenerationError(std::string_view kind, const pluvo::Error& cause);

// The kind word of the outermost classified error in err's chain, "internal" when none.
std::string GenerationErrorKind(const pluvo::Error& err);

}  // namespace pluvo::http::response
