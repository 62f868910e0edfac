// The standard reason phrase of an HTTP status, as the answers and error texts use it.
//
//   std::string_view text = httpserver::StatusText(404);   // "Not Found"
#pragma once

#include <string_view>

namespace pluvo::httpserver {

// The reason phrase, or the empty text for a status without one.
std::string_view StatusText(int status);

}  // namespace pluvo::httpserver
