// RequestDigest: the fingerprint of a request that upload bookkeeping stores and page
// cursors carry, so that a replay or a later page can be matched to the request that
// began it. The value's compact JSON (declared field order, sorted map keys, < > & as \u
// escapes) never varies for a given value, so neither does the digest.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string digest, assetcatalog::RequestDigest(query));
//   if (cursor.digest != digest) return domain::ErrInvalidCatalogData;
#pragma once

#include <string>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/result.h"

namespace pluvo::service::assetcatalog {

// 64 lowercase hexadecimal digits of the SHA-256 of value's compact JSON; the encoding
// error for a value JSON cannot hold.
template <typename T>
[[nodiscard]] Result<std::string> RequestDigest(const T& value) {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(value));
  return crypto::Sha256Hex(encoded);
}

}  // namespace pluvo::service::assetcatalog
