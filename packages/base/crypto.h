// Hashes, MACs and the secure random source, over OpenSSL.
//
//   std::string digest = pluvo::crypto::Sha256Hex(bytes);          // 64 lowercase hex digits
//   PLUVO_ASSIGN_OR_RETURN(std::string token, pluvo::crypto::RandomHex(16));
//   if (pluvo::crypto::TokenEqual(given, expected)) { ... }        // constant time
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::crypto {

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// Bytes from the operating system's secure random source. Fails rather than falling back
// to anything weaker.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lowercase hex digits.
Result<std::string> RandomHex(size_t n);

// Compares two secrets in constant time: both are hashed first, so neither the length nor
// the position of the first difference leaks.
bool TokenEqual(std::string_view a, std::string_view b);

}  // namespace pluvo::crypto
