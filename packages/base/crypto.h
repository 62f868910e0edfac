// Hashes and MACs over OpenSSL, and the secure random source: the kernel's (getrandom),
// drawn through a small per-thread pool so that random ids on hot paths take no lock.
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
// to anything weaker. Bytes handed out are wiped from the pool, and a forked child never
// reuses its parent's pool.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lowercase hex digits.
Result<std::string> RandomHex(size_t n);

// Compares two secrets in constant time: both are hashed first, so neither the length nor
// the position of the first difference leaks.
bool TokenEqual(std::string_view a, std::string_view b);

namespace internal {
// Fills buffer with n random bytes; 0 or the errno of the failure.
using RandomSource = int (*)(void* buffer, size_t n);
// Replaces the kernel's source for every thread (nullptr restores it), emptying the pools:
// for tests of what a failing source does.
void SetRandomSourceForTesting(RandomSource source);
}  // namespace internal

}  // namespace pluvo::crypto
