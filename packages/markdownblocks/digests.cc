/*
 * Turns bytes into SHA-1 or SHA-256 digests, raw or as lowercase hex. Every public function picks
 * an algorithm, runs it through Digest and, except for the raw form, passes the result to Hex,
 * which cuts it to the wanted length.
 */
#include "packages/markdownblocks/digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace pluvo::markdownblocks {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once: an implicit fetch on every digest would dominate the many small ones.
const EVP_MD* Algorithm(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);  // kept until the process ends
}

struct RawDigest {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
};

RawDigest Digest(const EVP_MD* md, std::string_view data) {
  // One context per thread, freed at thread exit. EVP_DigestInit_ex starts it afresh for each
  // call, so nothing carries over from the digest before.
  thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  RawDigest out;
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), out.bytes, &out.length);
  return out;
}

std::string Hex(const RawDigest& digest, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Asking for more digits than exist gives the whole digest: 64 digits of a 20-byte SHA-1 yield
  // 40.
  digits = std::min(digits, static_cast<size_t>(digest.length) * 2);
  std::string out(digits, '\0');
  for (size_t i = 0; i < digits; ++i) {
    unsigned char c = digest.bytes[i / 2];
    // Even positions take the high half of a byte, odd ones the low half: 0xa7 becomes "a7". An
    // odd count such as 7 ends on the high half of the fourth byte.
    out[i] = kHex[i % 2 == 0 ? c >> 4 : c & 0xf];
  }
  return out;
}

const EVP_MD* Sha1Algorithm() {
  // The static local is initialised once, even when several threads make the first call together.
  static const EVP_MD* const md = Algorithm("SHA1");
  return md;
}

const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const md = Algorithm("SHA256");
  return md;
}

}  // namespace

std::string Sha1Hex(std::string_view data) { return Sha1HexPrefix(data, 40); }

std::string Sha1HexPrefix(std::string_view data, size_t digits) {
  return Hex(Digest(Sha1Algorithm(), data), digits);
}

std::string Sha256(std::string_view data) {
  RawDigest digest = Digest(Sha256Algorithm(), data);
  // The length is passed explicitly because raw digest bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(digest.bytes), digest.length);
}

std::string Sha256Hex(std::string_view data) { return Hex(Digest(Sha256Algorithm(), data), 64); }

std::string Sha256HexPrefix(std::string_view data, size_t digits) {
  return Hex(Digest(Sha256Algorithm(), data), digits);
}

}  // namespace pluvo::markdownblocks
