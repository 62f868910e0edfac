// Signature Version 4 of the S3 protocol: the Authorization header of a request and the
// query of a presigned address. Pure functions of their inputs, so that fixed inputs
// give fixed signatures.
//
//   sigv4::Request req{.method = "GET", .canonical_uri = "/bucket/key",
//                      .headers = {{"host", "s3.example"}, {"x-amz-date", stamp}, ...},
//                      .payload_hash = crypto::Sha256Hex("")};
//   std::string auth = sigv4::Authorization(req, credentials, {"us-east-1", "s3"}, now);
#pragma once

#include <chrono>
#include <string>

#include "services/server/internal/service/assetstorage/request_signing.h"

namespace pluvo::service::assetstorage::sigv4 {

inline constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

struct Scope {
  std::string region;
  std::string service;
};

struct Request {
  std::string method;
  // The path exactly as it goes on the wire, already percent-encoded.
  std::string canonical_uri;
  signing::Params query;
  // Every header to sign with its value as sent; names in any case, a repeated name
  // joins its values with ",".
  signing::Params headers;
  // Lowercase hexadecimal SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash;
};

// The canonical request text; signed_headers receives the ";"-joined header names.
std::string CanonicalRequest(const Request& request, std::string* signed_headers = nullptr);

// "<date>/<region>/<service>/aws4_request".
std::string CredentialScope(const Scope& scope, std::chrono::system_clock::time_point time);

// The hexadecimal signature of the request at time (which must also be the x-amz-date
// the request carries).
std::string Signature(const Request& request, const Credentials& credentials, const Scope& scope,
                      std::chrono::system_clock::time_point time);

// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
std::string Authorization(const Request& request, const Credentials& credentials,
                          const Scope& scope, std::chrono::system_clock::time_point time);

// The encoded query of the presigned address: the request's own query and the X-Amz-*
// parameters in canonical order, then X-Amz-Signature. The request's headers name what is
// signed (normally host alone); its payload hash is normally kUnsignedPayload.
std::string PresignedQuery(const Request& request, const Credentials& credentials,
                           const Scope& scope, std::chrono::system_clock::time_point time,
                           std::chrono::seconds expires);

}  // namespace pluvo::service::assetstorage::sigv4
