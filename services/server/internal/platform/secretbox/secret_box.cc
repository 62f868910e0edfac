/*
 * Seals and opens short texts with AES-256-GCM through OpenSSL's EVP interface. Seal builds nonce,
 * ciphertext and tag in one buffer and writes it as hexadecimal after the prefix; Open checks
 * prefix and lengths, decodes, and takes the same layout apart. The context is authenticated but
 * not stored, so the caller must supply the same text again to open. Each call makes its own
 * cipher context, and the only state of a box is its key, set at construction and wiped at
 * destruction.
 */
#include "services/server/internal/platform/secretbox/secret_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"

namespace pluvo::platform::secretbox {

namespace {

// Both sizes are part of the stored layout: with other values, texts sealed earlier would be split
// at the wrong places and no longer open.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Secrets are short; the bound keeps the int lengths of the cipher interface safe.
constexpr size_t kMaxPlaintext = 1 << 20;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Hex digits to bytes without echoing the input in any message: the input may be a key.
bool DecodeHex(std::string_view hex, std::string* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length keeps hex[i + 1] in range in the loop below.
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The digits '1' and 'f' give 1 << 4 | 15 = 31, the byte 0x1f.
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

SecretBox::SecretBox(std::string_view key) : key_(key) {}

SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::shared_ptr<const SecretBox>> SecretBox::FromKey(std::string_view key) {
  // The cipher reads the key through a bare pointer with no length, so this check is what keeps it
  // from reading past the end.
  if (key.size() != kKeySize) return kErrInvalidKey;
  return std::shared_ptr<const SecretBox>(new SecretBox(key));
}

Result<std::shared_ptr<const SecretBox>> SecretBox::FromHexKey(std::string_view hex) {
  std::string key;
  bool ok = DecodeHex(strings::TrimSpace(hex), &key);
  // After a bad digit, key still holds the bytes decoded before it, so this path wipes too.
  if (!ok || key.size() != kKeySize) {
    OPENSSL_cleanse(key.data(), key.size());
    return kErrInvalidKey;
  }
  auto box = FromKey(key);
  OPENSSL_cleanse(key.data(), key.size());
  return box;
}

std::string SecretBox::KeyCheckValue() const {
  // The label is fixed for ever: a new one would refuse every deployment's own key.
  return "hmac-sha256:" +
         crypto::HexEncode(crypto::HmacSha256(key_, "quorvel-pluvo secrets key check v1"));
}

bool SecretBox::IsSealed(std::string_view stored) {
  return strings::HasPrefix(stored, kSealedPrefix);
}

Result<std::string> SecretBox::Seal(std::string_view plaintext, std::string_view context) const {
  if (plaintext.size() > kMaxPlaintext || context.size() > kMaxPlaintext) {
    return Error("secret is too large to seal", ErrorKind::kInvalidInput);
  }
  // GCM loses its protection when a nonce repeats under one key, so every call draws a new one.
  PLUVO_ASSIGN_OR_RETURN(std::string nonce, crypto::RandomBytes(kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error("sealing secret: cipher unavailable", ErrorKind::kInternal);

  std::string sealed = nonce;
  // A plaintext of 5 bytes takes 12 + 5 + 16 = 33 bytes, or 66 digits after the prefix.
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  unsigned char* body = Bytes(sealed) + kNonceSize;
  int len = 0;
  int total = 0;
  // The order matters: choose the cipher, set the nonce length, then load key and nonce. The
  // update with a null output feeds in the context as authenticated data, which must come before
  // the plaintext.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key_), Bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(context),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plaintext),
                              static_cast<int>(plaintext.size())) == 1;
  // The plaintext update has overwritten the length left by the context, so total counts
  // ciphertext only.
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + total, &len) == 1;
  total += len;
  // GCM adds no padding, so both lengths must agree. The tag exists only after the final step and
  // goes right behind the ciphertext.
  ok = ok && static_cast<size_t>(total) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + total) == 1;
  if (!ok) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return Error("sealing secret: cipher failed", ErrorKind::kInternal);
  }
  return std::string(kSealedPrefix) + crypto::HexEncode(sealed);
}

Result<std::string> SecretBox::Open(std::string_view sealed, std::string_view context) const {
  if (!IsSealed(sealed) || context.size() > kMaxPlaintext) return kErrSealedValueInvalid;
  std::string raw;
  std::string_view hex = sealed.substr(kSealedPrefix.size());
  // The upper bound is checked before decoding allocates anything. The lower bound of 28 bytes
  // keeps the subtraction for body_size from wrapping; exactly 28 is a sealed empty text.
  if (hex.size() > 2 * (kMaxPlaintext + kNonceSize + kTagSize) || !DecodeHex(hex, &raw) ||
      raw.size() < kNonceSize + kTagSize) {
    return kErrSealedValueInvalid;
  }
  const size_t body_size = raw.size() - kNonceSize - kTagSize;
  std::string tag = raw.substr(kNonceSize + body_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error("opening secret: cipher unavailable", ErrorKind::kInternal);

  std::string plain(body_size, '\0');
  int len = 0;
  int total = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key_), Bytes(raw)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(context),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(raw) + kNonceSize,
                              static_cast<int>(body_size)) == 1;
  total = len;
  // The expected tag has to be set before the final step, which compares against it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  // The tag check happens here: a wrong key, context or any changed byte fails.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + total, &len) == 1;
  // By now plain may hold decrypted bytes that failed authentication; they are wiped and not
  // returned.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return kErrSealedValueInvalid;
  }
  return plain;
}

}  // namespace pluvo::platform::secretbox
