/*
 * Builds a handler whose callbacks write through the caller's pointers, so the status and the kept
 * bytes remain available even when the exchange ends in an error.
 */
#include "packages/base/http_capped_body.h"

#include <string_view>
#include <utility>

namespace pluvo::httpclient {

StreamHandler CappedBody(int* status, std::string* body, size_t max_bytes, Error over_cap) {
  return StreamHandler{
      .on_head =
          [status](const Response& head) {
            *status = head.status;
            return Error();
          },
      .on_chunk =
          [body, max_bytes, over_cap = std::move(over_cap)](std::string_view chunk) {
            // The comparison keeps the unsigned subtraction from wrapping when body already holds
            // more than max_bytes. With a cap of 5 and 3 bytes held, room is 2, so "def" adds
            // "de".
            const size_t room = body->size() < max_bytes ? max_bytes - body->size() : 0;
            body->append(chunk.substr(0, room));
            // An empty over_cap counts as success, so the transfer goes on and later chunks find
            // no room.
            return chunk.size() > room ? over_cap : Error();
          },
  };
}

}  // namespace pluvo::httpclient
