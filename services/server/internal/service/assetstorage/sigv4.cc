#include "services/server/internal/service/assetstorage/sigv4.h"

#include <algorithm>
#include <map>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"

namespace pluvo::service::assetstorage::sigv4 {
namespace {

// Lowercase names in order, each with its values joined by ",".
std::map<std::string, std::string> CanonicalHeaders(const signing::Params& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string key = strings::ToLowerASCII(name);
    std::string canonical = signing::CanonicalHeaderValue(value);
    auto [it, inserted] = out.emplace(key, canonical);
    if (!inserted) it->second += "," + canonical;
  }
  return out;
}

std::string SigningKey(const Credentials& credentials, const Scope& scope,
                       std::chrono::system_clock::time_point time) {
  std::string key =
      crypto::HmacSha256("AWS4" + credentials.secret_access_key, signing::CompactDate(time));
  key = crypto::HmacSha256(key, scope.region);
  key = crypto::HmacSha256(key, scope.service);
  return crypto::HmacSha256(key, "aws4_request");
}

std::string StringToSign(const Request& request, const Scope& scope,
                         std::chrono::system_clock::time_point time) {
  return std::string(kAlgorithm) + "\n" + signing::CompactTime(time) + "\n" +
         CredentialScope(scope, time) + "\n" + crypto::Sha256Hex(CanonicalRequest(request));
}

}  // namespace

std::string CanonicalRequest(const Request& request, std::string* signed_headers) {
  std::map<std::string, std::string> headers = CanonicalHeaders(request.headers);
  std::string header_block;
  std::string names;
  for (const auto& [name, value] : headers) {
    header_block += name + ":" + value + "\n";
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  if (signed_headers != nullptr) *signed_headers = names;
  std::string uri = request.canonical_uri.empty() ? "/" : request.canonical_uri;
  return request.method + "\n" + uri + "\n" + signing::CanonicalQuery(request.query) + "\n" +
         header_block + "\n" + names + "\n" + request.payload_hash;
}

std::string CredentialScope(const Scope& scope, std::chrono::system_clock::time_point time) {
  return signing::CompactDate(time) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

std::string Signature(const Request& request, const Credentials& credentials, const Scope& scope,
                      std::chrono::system_clock::time_point time) {
  return crypto::HexEncode(
      crypto::HmacSha256(SigningKey(credentials, scope, time), StringToSign(request, scope, time)));
}

std::string Authorization(const Request& request, const Credentials& credentials,
                          const Scope& scope, std::chrono::system_clock::time_point time) {
  std::string signed_headers;
  CanonicalRequest(request, &signed_headers);
  return std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" +
         CredentialScope(scope, time) + ", SignedHeaders=" + signed_headers +
         ", Signature=" + Signature(request, credentials, scope, time);
}

std::string PresignedQuery(const Request& request, const Credentials& credentials,
                           const Scope& scope, std::chrono::system_clock::time_point time,
                           std::chrono::seconds expires) {
  std::string signed_headers;
  CanonicalRequest(request, &signed_headers);
  Request presigned = request;
  presigned.query.emplace_back("X-Amz-Algorithm", kAlgorithm);
  presigned.query.emplace_back("X-Amz-Credential",
                               credentials.access_key_id + "/" + CredentialScope(scope, time));
  presigned.query.emplace_back("X-Amz-Date", signing::CompactTime(time));
  presigned.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  presigned.query.emplace_back("X-Amz-SignedHeaders", signed_headers);
  return signing::CanonicalQuery(presigned.query) +
         "&X-Amz-Signature=" + Signature(presigned, credentials, scope, time);
}

}  // namespace pluvo::service::assetstorage::sigv4
