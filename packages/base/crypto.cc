#include "packages/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "packages/base/format.h"

namespace pluvo::crypto {
namespace {

// Small enough that few unused bytes sit in memory, large enough that an 8-byte id costs
// one system call in 32.
constexpr size_t kPoolBytes = 256;

int KernelRandom(void* buffer, size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

std::atomic<internal::RandomSource> g_source{&KernelRandom};
// Changes in a forked child and when the source is replaced; a pool of another
// generation is thrown away unused.
std::atomic<uint64_t> g_generation{0};

struct Pool {
  unsigned char bytes[kPoolBytes];
  size_t left = 0;  // the unused bytes are the last `left`
  uint64_t generation = 0;
};
thread_local Pool t_pool;

void EnsureForkHandler() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_generation.fetch_add(1, std::memory_order_acq_rel); });
    return true;
  }();
  (void)registered;
}

Error SourceFailed(int code) {
  return Error("secure random source failed: " + std::string(::strerror(code)),
               ErrorKind::kInternal);
}

}  // namespace

namespace internal {

void SetRandomSourceForTesting(RandomSource source) {
  g_source.store(source ? source : &KernelRandom, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace internal

std::string Sha256(std::string_view data) {
  // Fetched once: the one-shot call looks the algorithm up by name each time, under a lock
  // of the library's that every thread hashing a token per request then contends for. The
  // fetched algorithm stays for the life of the process.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Each thread keeps its own context: a one-shot digest allocates one and takes a count on
  // the shared algorithm, which costs four times as much with four threads hashing at once.
  struct ThreadContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(ctx); }
  };
  thread_local ThreadContext thread_ctx;
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = thread_ctx.ctx;
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &length) != 1 || length != SHA256_DIGEST_LENGTH) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  }
  return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Stream::Update(std::string_view bytes) {
  if (ctx_ != nullptr && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  }
}

std::string Sha256Stream::Digest() {
  if (ctx_ == nullptr) return std::string();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(ctx_, out, &length) == 1 && length == SHA256_DIGEST_LENGTH;
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  if (!done) return std::string();
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string Sha256Stream::HexDigest() { return HexEncode(Digest()); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return Error("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("encoding/hex: invalid byte: %q", hex.substr(i, 2));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  EnsureForkHandler();
  internal::RandomSource source = g_source.load(std::memory_order_acquire);
  if (n > kPoolBytes / 4) {
    if (int code = source(out.data(), n)) return SourceFailed(code);
    return out;
  }
  Pool& pool = t_pool;
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (pool.generation != generation) {
    ::explicit_bzero(pool.bytes, sizeof(pool.bytes));
    pool.left = 0;
    pool.generation = generation;
  }
  if (pool.left < n) {
    if (int code = source(pool.bytes, kPoolBytes)) {
      pool.left = 0;
      return SourceFailed(code);
    }
    pool.left = kPoolBytes;
  }
  unsigned char* take = pool.bytes + (kPoolBytes - pool.left);
  ::memcpy(out.data(), take, n);
  ::explicit_bzero(take, n);
  pool.left -= n;
  return out;
}

Result<std::string> RandomHex(size_t n) {
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(n));
  return HexEncode(bytes);
}

bool TokenEqual(std::string_view a, std::string_view b) {
  std::string da = Sha256(a);
  std::string db = Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool DigestEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pluvo::crypto
