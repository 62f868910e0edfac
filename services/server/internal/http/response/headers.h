// Header helpers for answers that are not envelopes: no caching for diagnostic and
// snapshot answers, and the Content-Disposition value of a download.
//
//   WriteNoStoreHeaders(w);
//   w.Header().Set("Content-Disposition", ContentDispositionWithFilename("attachment", name));
#pragma once

#include <string>
#include <string_view>

#include "packages/httpserver/response_writer.h"

namespace pluvo::http::response {

// Cache-Control, Pragma and Expires that forbid keeping the answer.
void WriteNoStoreHeaders(httpserver::ResponseWriter& w);

// "inline" (for a blank disposition) or the disposition, with the file name as a MIME
// parameter: bare when it is a token, quoted when it holds blanks or separators, in the
// RFC 2231 form utf-8''%XX when it holds anything outside printable ASCII.
std::string ContentDispositionWithFilename(std::string_view disposition, std::string_view filename);

}  // namespace pluvo::http::response
