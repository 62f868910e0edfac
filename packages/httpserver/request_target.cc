/*
 * Cuts the raw target at '?', '&' and '=' before decoding the parts, so an escaped %26 or %3D
 * stays data instead of splitting a pair.
 */
#include "packages/httpserver/request_target.h"

#include "packages/base/url.h"

namespace pluvo::httpserver::internal {

RequestTarget SplitRequestTarget(std::string_view target) {
  RequestTarget out;
  size_t mark = target.find('?');
  out.path = PercentDecodeLenient(target.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The empty piece in "a&&b" adds no pair.
    if (pair.empty()) continue;
    // The first '=' splits: "a=b=c" gives "a" and "b=c", while "a" and "a=" both give an empty
    // value.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.query.emplace_back(PercentDecodeLenient(key, true), PercentDecodeLenient(value, true));
  }
  return out;
}

}  // namespace pluvo::httpserver::internal
