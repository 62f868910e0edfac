// Signature version 4 of the OSS protocol ("OSS4-HMAC-SHA256"): the Authorization header
// of a request and the query of a presigned address. Pure functions of their inputs.
//
//   oss::SignedRequest req{.method = "PUT", .bucket = "b", .key = "assets/a.png",
//                          .headers = {{"x-oss-date", stamp}, ...}};
//   std::string auth = oss::Authorization(req, credentials, "cn-hangzhou", now);
#pragma once

#include <chrono>
#include <string>

#include "services/server/internal/service/assetstorage/request_signing.h"

namespace pluvo::service::assetstorage::oss {

inline constexpr char kAlgorithm[] = "OSS4-HMAC-SHA256";
inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
};

struct SignedRequest {
  std::string method;
  std::string bucket;
  std::string key;  // the object key as meant, not encoded
  signing::Params query;
  // The headers sent; x-oss-*, Content-Type and Content-MD5 are signed.
  signing::Params headers;
};

// The canonical request text.
std::string CanonicalRequest(const SignedRequest& request);

// "<date>/<region>/oss/aliyun_v4_request".
std::string CredentialScope(std::string_view region, std::chrono::system_clock::time_point time);

std::string Signature(const SignedRequest& request, const Credentials& credentials,
                      std::string_view region, std::chrono::system_clock::time_point time);

// "OSS4-HMAC-SHA256 Credential=<id>/<scope>,Signature=<hex>".
std::string Authorization(const SignedRequest& request, const Credentials& credentials,
                          std::string_view region, std::chrono::system_clock::time_point time);

// The encoded query of the presigned address: the request's own query and the x-oss-*
// signing parameters in canonical order, then x-oss-signature.
std::string PresignedQuery(const SignedRequest& request, const Credentials& credentials,
                           std::string_view region, std::chrono::system_clock::time_point time,
                           std::chrono::seconds expires);

}  // namespace pluvo::service::assetstorage::oss
