// A stream handler for small answers read whole: it keeps the head's status and the body up
// to a cap, so that a peer cannot make the reader hold more than it will decode.
//
//   int status = 0;
//   std::string body;
//   Result<Response> got = client.Stream(ctx, req, CappedBody(&status, &body, 1 << 20));
#pragma once

#include <cstddef>
#include <string>

#include "packages/base/error.h"
#include "packages/base/http_client.h"

namespace pluvo::httpclient {

// Sets *status once the head arrived (it stays as it was before) and appends at most
// max_bytes of the body to *body. The rest of a longer body is read and dropped; with
// over_cap, the first byte past the cap ends the exchange with that error instead.
// status and body must outlive the call the handler serves.
[[nodiscard]] StreamHandler CappedBody(int* status, std::string* body, size_t max_bytes,
                                       Error over_cap = Error());

}  // namespace pluvo::httpclient
