/*
 * Converts between plain text or bytes and the forms a URL can carry, and places a relative
 * reference on a base URL. EncodeQuery and QueryValue work in opposite directions on the same
 * key=value form. The functions share no state and do not call one another, so they can be used in
 * any order; ResolveOn alone reports failure.
 */
#include "packages/commercialruntime/account/web_text.h"

#include <cstdint>

#include "packages/base/error.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::commercialruntime::account::internal {

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the unpadded length: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes may be left. The missing low bits count as zero, so "Ma" becomes "TWE" and
  // "M" becomes "TQ".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::string EncodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Each written pair holds at least "=", so out is empty here just for the first pair.
    if (!out.empty()) out.push_back('&');
    out += pluvo::QueryEscape(key);
    out.push_back('=');
    out += pluvo::QueryEscape(value);
  }
  return out;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // The name is decoded before comparing, so an escaped spelling of the key matches too.
    if (PercentDecodeLenient(name, true) != key) continue;
    return eq == std::string_view::npos ? std::string()
                                        : PercentDecodeLenient(pair.substr(eq + 1), true);
  }
  return std::string();
}

Result<URL> ResolveOn(const URL& base, std::string_view reference) {
  PLUVO_ASSIGN_OR_RETURN(URL ref, ParseURL(reference));
  // A reference with its own scheme or host would leave the base's server, so it is refused.
  if (!ref.scheme.empty() || !ref.host.empty()) return Error("reference is not a path");
  URL out = base;
  out.user.reset();
  out.raw_path.clear();
  if (strings::HasPrefix(ref.path, "/")) {
    out.path = ref.path;
  } else {
    std::string dir = base.path;
    size_t slash = dir.rfind('/');
    // Drops the base's last segment: "/a/b" with "c" gives "/a/c".
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    out.path = dir + ref.path;
  }
  out.raw_query = ref.raw_query;
  out.force_query = false;
  out.fragment = ref.fragment;
  out.raw_fragment = ref.raw_fragment;
  return out;
}

}  // namespace pluvo::commercialruntime::account::internal
