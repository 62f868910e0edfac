// Signature version 4 of the OSS protocol ("OSS4-HMAC-SHA256"), as the OSS store signs
// with it: the Authorization header of a request and the query of a presigned address.
//
//   std::string auth = oss::kSigner.sign(request, host, credentials, scope, now);
#pragma once

#include "services/server/internal/service/assetstorage/request_signing.h"

namespace pluvo::service::assetstorage::oss {

// Service "oss". A request is named "/<bucket>/<key>" whatever its address, its payload
// is always unsigned, and x-oss-*, Content-Type and Content-MD5 are the headers signed;
// requests carry x-oss-content-sha256 and x-oss-date, presigned addresses the x-oss-*
// signing parameters with x-oss-signature last.
extern const signing::Signer kSigner;

}  // namespace pluvo::service::assetstorage::oss
