// The kind word a generation error carries ("invalid_input", "not_found", "conflict",
// "denied", "unavailable", "timeout", "upstream", "internal"), which the HTTP layer maps
// to a status. The classification itself belongs to the generation domain; these are its
// names on the HTTP side, with the table of its answers.
//
//   Error err = WrapGenerationError("upstream", Errorf("gateway: %w", cause));
//   GenerationErrorKind(Errorf("submitting: %w", err));   // "upstream"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::response {

// A classified error with the cause's text that wraps the cause; no error without a cause.
pluvo::Error WrapGenerationError(std::string_view kind, const pluvo::Error& cause);

// The kind word of the outermost classified error in err's chain, "internal" when none.
std::string GenerationErrorKind(const pluvo::Error& err);

// The status of a generation error's kind: 200 without an error, 500 without a kind.
int GenerationErrorStatus(const pluvo::Error& err);
// Below 500 the error's text; from 500 on "internal error", with the error logged.
void GenerationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                     const pluvo::Error& err);

}  // namespace pluvo::http::response
