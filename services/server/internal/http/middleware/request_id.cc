/*
 * Gives each request an id and makes it available to everything that runs after. The middleware
 * takes the client's header if it passes the check, otherwise draws a random id, then sets the
 * answer header and the request value before calling the next member. Readers later fetch the
 * stored value through RequestIDFromContext.
 */
#include "services/server/internal/http/middleware/request_id.h"

#include <algorithm>
#include <chrono>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {

bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDLength) return false;
  // The ranges are spelled out in ASCII, so the result does not depend on the locale and any byte
  // of a multi-byte character is refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

std::string RandomRequestID() {
  Result<std::string> bytes = crypto::RandomBytes(8);
  if (bytes.ok()) {
    // Written in place, without a hex text and a joined copy in between.
    constexpr std::string_view kPrefix = "req-";
    constexpr char kDigits[] = "0123456789abcdef";
    // Four prefix characters plus two digits per byte: 8 bytes give 4 + 16 = 20.
    std::string id(kPrefix.size() + 2 * bytes->size(), '\0');
    kPrefix.copy(id.data(), kPrefix.size());
    char* out = id.data() + kPrefix.size();
    // Unsigned, so that the shift yields an index from 0 to 15; byte 0x3c becomes "3c".
    for (unsigned char b : *bytes) {
      *out++ = kDigits[b >> 4];
      *out++ = kDigits[b & 0xf];
    }
    return id;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return "req-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string RequestIDFromHeader(const httpserver::Request& req) {
  // Trimmed before the check, as blanks are not in the allowed set.
  std::string id(strings::TrimSpace(req.Header().Get("X-Request-ID")));
  return ValidRequestID(id) ? id : std::string();
}

std::string RequestIDFromContext(const httpserver::Request& req) {
  const std::string* id = req.ValueAs<std::string>(response::kRequestIDKey);
  return id == nullptr ? std::string() : std::string(strings::TrimSpace(*id));
}

httpserver::Middleware RequestID() {
  return [](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
    std::string id = RequestIDFromHeader(req);
    if (id.empty()) id = RandomRequestID();
    // Set before the id is moved from on the next line.
    w.Header().Set("X-Request-ID", id);
    req.Set(response::kRequestIDKey, std::move(id));
    next();
  };
}

}  // namespace pluvo::http::middleware
