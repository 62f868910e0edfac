#include "services/server/internal/service/assetstorage/oss_signer.h"

#include <map>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"

namespace pluvo::service::assetstorage::oss {
namespace {

bool Signed(const std::string& lower_name) {
  return strings::HasPrefix(lower_name, "x-oss-") || lower_name == "content-type" ||
         lower_name == "content-md5";
}

std::string SigningKey(const Credentials& credentials, std::string_view region,
                       std::chrono::system_clock::time_point time) {
  std::string key =
      crypto::HmacSha256("aliyun_v4" + credentials.access_key_secret, signing::CompactDate(time));
  key = crypto::HmacSha256(key, region);
  key = crypto::HmacSha256(key, "oss");
  return crypto::HmacSha256(key, "aliyun_v4_request");
}

}  // namespace

std::string CanonicalRequest(const SignedRequest& request) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string lower = strings::ToLowerASCII(name);
    if (!Signed(lower)) continue;
    std::string canonical = signing::CanonicalHeaderValue(value);
    auto [it, inserted] = headers.emplace(lower, canonical);
    if (!inserted) it->second += "," + canonical;
  }
  std::string header_block;
  for (const auto& [name, value] : headers) header_block += name + ":" + value + "\n";
  std::string uri = "/";
  if (!request.bucket.empty()) {
    uri += request.bucket + "/" + signing::UriEncode(request.key, /*keep_slash=*/true);
  }
  // No additional headers are signed, so their line stays empty.
  return request.method + "\n" + uri + "\n" +
         signing::CanonicalQuery(request.query, /*bare_empty_names=*/true) + "\n" + header_block +
         "\n" + "\n" + kUnsignedPayload;
}

std::string CredentialScope(std::string_view region, std::chrono::system_clock::time_point time) {
  return signing::CompactDate(time) + "/" + std::string(region) + "/oss/aliyun_v4_request";
}

std::string Signature(const SignedRequest& request, const Credentials& credentials,
                      std::string_view region, std::chrono::system_clock::time_point time) {
  std::string to_sign = std::string(kAlgorithm) + "\n" + signing::CompactTime(time) + "\n" +
                        CredentialScope(region, time) + "\n" +
                        crypto::Sha256Hex(CanonicalRequest(request));
  return crypto::HexEncode(crypto::HmacSha256(SigningKey(credentials, region, time), to_sign));
}

std::string Authorization(const SignedRequest& request, const Credentials& credentials,
                          std::string_view region, std::chrono::system_clock::time_point time) {
  return std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" +
         CredentialScope(region, time) +
         ",Signature=" + Signature(request, credentials, region, time);
}

std::string PresignedQuery(const SignedRequest& request, const Credentials& credentials,
                           std::string_view region, std::chrono::system_clock::time_point time,
                           std::chrono::seconds expires) {
  SignedRequest presigned = request;
  presigned.query.emplace_back("x-oss-signature-version", kAlgorithm);
  presigned.query.emplace_back("x-oss-credential",
                               credentials.access_key_id + "/" + CredentialScope(region, time));
  presigned.query.emplace_back("x-oss-date", signing::CompactTime(time));
  presigned.query.emplace_back("x-oss-expires", std::to_string(expires.count()));
  return signing::CanonicalQuery(presigned.query, /*bare_empty_names=*/true) +
         "&x-oss-signature=" + Signature(presigned, credentials, region, time);
}

}  // namespace pluvo::service::assetstorage::oss
