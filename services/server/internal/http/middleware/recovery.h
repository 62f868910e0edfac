// Panic recovery: an exception thrown by a later member or the handler is caught here,
// whatever the handler had buffered is dropped, and the recovery handler answers.
// RecoveryLogger is the server's handler: it logs "panic recovered" with the method,
// path, request id, exception text and stack, and answers 500 "internal server error" (503
// "service unavailable" with Retry-After when memory ran out). An answer whose head had gone
// is cut, never completed: a chunked one ends without its last chunk and its connection closes.
//
//   router.Use(middleware::Recovery(middleware::RecoveryLogger(response::Error)));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/httpserver/router.h"

namespace pluvo::http::middleware {

struct Panic {
  std::string value;  // the exception's text
  std::string stack;  // the stack of the thread that caught it, one frame per line
  // The throw was std::bad_alloc: answered 503 with Retry-After, as the server being short
  // of memory for now is no fault of the request.
  bool out_of_memory = false;
};

using RecoveryHandler =
    std::function<void(httpserver::Request& req, httpserver::ResponseWriter& w, const Panic&)>;
// The envelope error writer the recovery answers with (response::Error).
using ErrorWriter = std::function<void(httpserver::Request& req, httpserver::ResponseWriter& w,
                                       int status, std::string_view message)>;

httpserver::Middleware Recovery(RecoveryHandler handler);
RecoveryHandler RecoveryLogger(ErrorWriter write_error);

// The current thread's stack as text.
std::string StackText();

}  // namespace pluvo::http::middleware
