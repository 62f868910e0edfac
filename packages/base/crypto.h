// Hashes and MACs over OpenSSL, and the secure random source: the kernel's (getrandom),
// drawn through a small per-thread pool so that random ids on hot paths take no lock.
//
//   std::string digest = pluvo::crypto::Sha256Hex(bytes);          // 64 lowercase hex digits
//   pluvo::crypto::Sha256Stream sha;                               // the same, in pieces
//   sha.Update(piece); ...; std::string hex = sha.HexDigest();
//   PLUVO_ASSIGN_OR_RETURN(std::string token, pluvo::crypto::RandomHex(16));
//   if (pluvo::crypto::TokenEqual(given, expected)) { ... }        // constant time
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

struct evp_md_ctx_st;

namespace pluvo::crypto {

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// SHA-256 of bytes given in pieces, so that a stream is hashed without being held whole.
// OpenSSL fails here only when memory runs out: a failed stream ignores further bytes,
// ok() turns false and the digest is empty, so callers that must tell check either. The
// digest ends the stream (a second one is empty); a moved-from stream is failed too.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  std::string Digest();     // 32 raw bytes, or "" on failure
  std::string HexDigest();  // 64 lowercase hex digits, or "" on failure
  // True while the stream takes bytes: started, nothing failed and no digest taken.
  bool ok() const { return ctx_ != nullptr; }

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// Bytes from the operating system's secure random source. Fails rather than falling back
// to anything weaker. Bytes handed out are wiped from the pool, and a forked child never
// reuses its parent's pool.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lowercase hex digits.
Result<std::string> RandomHex(size_t n);

// Compares two secrets in constant time: both are hashed first, so neither the length nor
// the position of the first difference leaks.
bool TokenEqual(std::string_view a, std::string_view b);
// Compares two digests of a secret (Sha256 of each side) in constant time; digests of
// different lengths are unequal. For a check that hashes the stored secret once, ahead.
bool DigestEqual(std::string_view a, std::string_view b);

namespace internal {
// Fills buffer with n random bytes; 0 or the errno of the failure.
using RandomSource = int (*)(void* buffer, size_t n);
// Replaces the kernel's source for every thread (nullptr restores it), emptying the pools:
// for tests of what a failing source does.
void SetRandomSourceForTesting(RandomSource source);
}  // namespace internal

}  // namespace pluvo::crypto
