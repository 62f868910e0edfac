// V4 request signatures of the two object-store dialects (S3 and OSS), recomputed from a
// request as it arrived at a loopback stand-in, the canonical request and HMAC chain written
// apart from the stores' signers: a test checks the signature a real service would check, and
// a stand-in refuses a bad one.
//
//   const testing::V4Scope s3 = testing::S3Scope("S3RVER", "S3RVER", "us-east-1");
//   EXPECT_EQ(r.Header("Authorization"), testing::ExpectedS3Authorization(r, s3));
//   EXPECT_TRUE(testing::OSSSignatureValid(r, testing::OSSScope(key, secret, region)));
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/assetstorage/testing/recording_server.h"

namespace pluvo::service::assetstorage::testing {

// What differs between the dialects, and the credentials of the store under test.
struct V4Scope {
  std::string algorithm;   // "AWS4-HMAC-SHA256"
  std::string key_prefix;  // put before the secret for the first HMAC: "AWS4"
  std::string service;     // "s3"
  std::string terminator;  // "aws4_request"
  // A query parameter without a value is written "name=" (S3) or "name" (OSS).
  bool bare_empty_param = false;
  std::string key_id;
  std::string secret;
  std::string region;

  // "<day>/<region>/<service>/<terminator>"
  std::string Scope(const std::string& date_time) const {
    return date_time.substr(0, 8) + "/" + region + "/" + service + "/" + terminator;
  }
};

inline V4Scope S3Scope(std::string key_id, std::string secret, std::string region) {
  return {"AWS4-HMAC-SHA256", "AWS4",           "s3", "aws4_request", false, std::move(key_id),
          std::move(secret),  std::move(region)};
}

inline V4Scope OSSScope(std::string key_id, std::string secret, std::string region) {
  return {"OSS4-HMAC-SHA256", "aliyun_v4",      "oss", "aliyun_v4_request", true, std::move(key_id),
          std::move(secret),  std::move(region)};
}

// The hexadecimal signature of r at date_time ("20240102T030405Z"): `headers` are the signed
// ones (lower-case name to value), `signed_list` the names the dialect lists ("" for none),
// `skip_param` the query parameter that carries the signature itself.
inline std::string V4Signature(const RecordedRequest& r, const V4Scope& scope,
                               const std::string& date_time,
                               const std::map<std::string, std::string>& headers,
                               const std::string& signed_list, const std::string& payload_hash,
                               const std::string& skip_param = "") {
  std::vector<std::string> query;
  for (const auto& [name, value] : r.params) {
    if (name == skip_param) continue;
    query.push_back(value.empty() && scope.bare_empty_param
                        ? EscapeUnreserved(name)
                        : EscapeUnreserved(name) + "=" + EscapeUnreserved(value));
  }
  std::sort(query.begin(), query.end());
  std::string canonical = r.method + "\n" + EscapeUnreserved(r.path, true) + "\n" +
                          strings::JoinStrings(query, "&") + "\n";
  for (const auto& [name, value] : headers) {
    canonical += name + ":" + std::string(strings::TrimSpace(value)) + "\n";
  }
  canonical += "\n" + signed_list + "\n" + payload_hash;
  const std::string to_sign = scope.algorithm + "\n" + date_time + "\n" + scope.Scope(date_time) +
                              "\n" + crypto::Sha256Hex(canonical);
  std::string key = crypto::HmacSha256(scope.key_prefix + scope.secret, date_time.substr(0, 8));
  for (const std::string& part : {scope.region, scope.service, scope.terminator}) {
    key = crypto::HmacSha256(key, part);
  }
  return crypto::HexEncode(crypto::HmacSha256(key, to_sign));
}

// The Authorization header an S3 service expects for r, over the headers r's own header
// names as signed and the payload hash r declares.
inline std::string ExpectedS3Authorization(const RecordedRequest& r, const V4Scope& scope) {
  const std::string auth = r.Header("Authorization");
  const size_t at = auth.find("SignedHeaders=");
  if (at == std::string::npos) return "no SignedHeaders in: " + auth;
  const std::string list = auth.substr(at + 14, auth.find(',', at) - at - 14);
  std::map<std::string, std::string> headers;
  for (const std::string& name : strings::Split(list, ";")) headers[name] = r.Header(name);
  const std::string date_time = r.Header("X-Amz-Date");
  return scope.algorithm + " Credential=" + scope.key_id + "/" + scope.Scope(date_time) +
         ", SignedHeaders=" + list + ", Signature=" +
         V4Signature(r, scope, date_time, headers, list, r.Header("X-Amz-Content-Sha256"));
}

// Whether r carries a valid OSS signature, in its Authorization header or its query.
inline bool OSSSignatureValid(const RecordedRequest& r, const V4Scope& scope) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : r.headers) {
    std::string lower = strings::ToLowerASCII(name);
    if (strings::HasPrefix(lower, "x-oss-") || lower == "content-type" || lower == "content-md5") {
      headers[lower] = value;
    }
  }
  const std::string auth = r.Header("Authorization");
  if (!auth.empty()) {
    const std::string date_time = r.Header("x-oss-date");
    const std::string want =
        scope.algorithm + " Credential=" + scope.key_id + "/" + scope.Scope(date_time) +
        ",Signature=" +
        V4Signature(r, scope, date_time, headers, "", "UNSIGNED-PAYLOAD", "x-oss-signature");
    return auth == want && r.Header("x-oss-content-sha256") == "UNSIGNED-PAYLOAD";
  }
  auto param = [&](const std::string& name) {
    auto it = r.params.find(name);
    return it == r.params.end() ? std::string() : it->second;
  };
  const std::string date_time = param("x-oss-date");
  return param("x-oss-signature-version") == scope.algorithm &&
         param("x-oss-credential") == scope.key_id + "/" + scope.Scope(date_time) &&
         param("x-oss-signature") ==
             V4Signature(r, scope, date_time, headers, "", "UNSIGNED-PAYLOAD", "x-oss-signature");
}

}  // namespace pluvo::service::assetstorage::testing
