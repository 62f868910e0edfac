// Classified generation errors: the generation layer wraps a failure with the kind word that
// tells the HTTP layer which status to answer with. The wrapped error keeps its cause's text
// and stays testable with Is; the outermost kind in a chain wins.
//
//   Error err = WrapError(kErrorKindUpstream, Errorf("gateway: %w", cause));
//   ErrorKindOf(Errorf("submitting: %w", err));   // "upstream"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::domain::generationrecords {

// A kind word; each stands for one HTTP status of the server's API.
using ErrorKind = std::string;

inline constexpr std::string_view kErrorKindInvalidInput = "invalid_input";  // 400
inline constexpr std::string_view kErrorKindDenied = "denied";               // 403
inline constexpr std::string_view kErrorKindNotFound = "not_found";          // 404
inline constexpr std::string_view kErrorKindTimeout = "timeout";             // 408
inline constexpr std::string_view kErrorKindConflict = "conflict";           // 409
inline constexpr std::string_view kErrorKindInternal = "internal";           // 500
inline constexpr std::string_view kErrorKindUpstream = "upstream";           // 502
inline constexpr std::string_view kErrorKindUnavailable = "unavailable";     // 503

// No error for no error; otherwise an error with the cause's text, wrapping the cause, that
// carries the kind.
Error WrapError(std::string_view kind, const Error& err);

// The kind of the outermost classified error in err's chain; "internal" when there is none
// (an unclassified error, or no error at all).
ErrorKind ErrorKindOf(const Error& err);

}  // namespace pluvo::domain::generationrecords
