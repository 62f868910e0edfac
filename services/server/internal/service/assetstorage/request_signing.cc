/*
 * Brings request data into one fixed spelling and signs it. CanonicalQuery and CanonicalHeaders
 * settle order and form, a scheme builds its canonical request from them, and Signature hashes
 * that text and signs it with a key bound to date, region and service. Nothing here keeps state,
 * so equal inputs and an equal time give an equal result.
 */
#include "services/server/internal/service/assetstorage/request_signing.h"

#include <algorithm>
#include <ctime>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::assetstorage::signing {

std::string CanonicalQuery(const Params& query, bool bare_empty_names) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(EscapeUnreserved(name), EscapeUnreserved(value));
  }
  // The sort has to see the encoded text, because encoding changes the order: raw "a-" comes
  // before "a/", yet "a%2F" comes before "a-", '%' being the smaller byte.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    if (!bare_empty_names || !value.empty()) {
      out.push_back('=');
      out += value;
    }
  }
  return out;
}

namespace {

std::string FormatUTC(std::chrono::system_clock::time_point time, const char* format) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  // The longest format used here gives 16 characters; strftime returns 0 for a result that does
  // not fit, which would give an empty string.
  size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

}  // namespace

std::string CompactTime(std::chrono::system_clock::time_point time) {
  return FormatUTC(time, "%Y%m%dT%H%M%SZ");
}

std::string CompactDate(std::chrono::system_clock::time_point time) {
  return FormatUTC(time, "%Y%m%d");
}

std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character, so leading
      // ones (out still empty) and trailing ones (nothing follows) vanish.
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> CanonicalHeaders(const Params& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string canonical = CanonicalHeaderValue(value);
    auto [it, inserted] = out.emplace(strings::ToLowerASCII(name), canonical);
    // Values of a repeated name join in the order given: "X: 1" and then "x: 2" give "1,2" under
    // "x".
    if (!inserted) it->second += "," + canonical;
  }
  return out;
}

std::string CredentialScope(const Scheme& scheme, const Scope& scope,
                            std::chrono::system_clock::time_point time) {
  return CompactDate(time) + "/" + scope.region + "/" + scope.service + "/" + scheme.terminator;
}

std::string Credential(const Scheme& scheme, const Credentials& credentials, const Scope& scope,
                       std::chrono::system_clock::time_point time) {
  return credentials.access_key_id + "/" + CredentialScope(scheme, scope, time);
}

std::string Signature(const Scheme& scheme, std::string_view canonical_request,
                      const Credentials& credentials, const Scope& scope,
                      std::chrono::system_clock::time_point time) {
  std::string key =
      crypto::HmacSha256(scheme.key_prefix + credentials.secret_access_key, CompactDate(time));
  // Each raw digest is the key of the next step, so the order of the steps must be that of the
  // credential scope: date, region, service, terminator.
  key = crypto::HmacSha256(key, scope.region);
  key = crypto::HmacSha256(key, scope.service);
  key = crypto::HmacSha256(key, scheme.terminator);
  std::string to_sign = std::string(scheme.algorithm) + "\n" + CompactTime(time) + "\n" +
                        CredentialScope(scheme, scope, time) + "\n" +
                        crypto::Sha256Hex(canonical_request);
  return crypto::HexEncode(crypto::HmacSha256(key, to_sign));
}

}  // namespace pluvo::service::assetstorage::signing
