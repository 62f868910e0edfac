// Signature Version 4 of the S3 protocol: the Authorization header of a request and the
// query of a presigned address, pure functions of their inputs so that fixed inputs give
// fixed signatures; and kS3Signer, the scheme as the S3 store signs with it.
//
//   signing::Request req{.method = "GET", .canonical_uri = "/bucket/key",
//                        .headers = {{"host", "s3.example"}, {"x-amz-date", stamp}, ...},
//                        .payload_hash = crypto::Sha256Hex("")};
//   std::string auth = sigv4::Authorization(req, credentials, {"us-east-1", "s3"}, now);
#pragma once

#include <chrono>
#include <string>

#include "services/server/internal/service/assetstorage/request_signing.h"

namespace pluvo::service::assetstorage::sigv4 {

// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...". Every header of the
// request is signed, a repeated name joining its values with ","; time must also be the
// x-amz-date the request carries.
std::string Authorization(const signing::Request& request, const signing::Credentials& credentials,
                          const signing::Scope& scope, std::chrono::system_clock::time_point time);

// The encoded query of the presigned address: the request's own query and the X-Amz-*
// parameters in canonical order, then X-Amz-Signature. The request's headers name what is
// signed (normally host alone); its payload hash is normally signing::kUnsignedPayload.
std::string PresignedQuery(const signing::Request& request, const signing::Credentials& credentials,
                           const signing::Scope& scope, std::chrono::system_clock::time_point time,
                           std::chrono::seconds expires);

// Service "s3". Requests name their Host first, and carry X-Amz-Content-Sha256 (the
// request's payload hash) and X-Amz-Date; presigned addresses sign the host alone and an
// unsigned payload.
extern const signing::Signer kS3Signer;

}  // namespace pluvo::service::assetstorage::sigv4
