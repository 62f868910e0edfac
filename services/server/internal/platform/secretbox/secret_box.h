// SecretBox: seals short secrets (API keys, tokens) for storage with AES-256-GCM, so a
// copied database holds only ciphertext. Each sealed text carries its own random nonce and
// is bound to a context text (for example the row's key name), so a sealed value moved to
// another row no longer opens.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const SecretBox> box, LoadSecretBox(options));
//   PLUVO_ASSIGN_OR_RETURN(std::string stored, box->Seal(api_key, "api_keys:openai"));
//   PLUVO_ASSIGN_OR_RETURN(std::string back, box->Open(stored, "api_keys:openai"));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::platform::secretbox {

inline constexpr size_t kKeySize = 32;
// Every sealed text starts with this marker, followed by hexadecimal nonce, ciphertext
// and tag.
inline constexpr std::string_view kSealedPrefix = "qvsb1:";

// A sealed text that is malformed, was sealed under another key or for another context.
inline const Error kErrSealedValueInvalid =
    Sentinel("sealed secret cannot be opened (malformed, or sealed under another key)",
             ErrorKind::kUnavailable);
// A key that is not 32 bytes (64 hexadecimal digits).
inline const Error kErrInvalidKey =
    Sentinel("secret key must be 32 bytes (64 hexadecimal digits)", ErrorKind::kInvalidInput);

class SecretBox {
 public:
  // key must hold exactly kKeySize raw bytes.
  [[nodiscard]] static Result<std::shared_ptr<const SecretBox>> FromKey(std::string_view key);
  // key as 64 hexadecimal digits (surrounding white space ignored).
  [[nodiscard]] static Result<std::shared_ptr<const SecretBox>> FromHexKey(std::string_view hex);

  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The sealed text of plaintext for context. Fails only when the random source or the
  // cipher fails.
  [[nodiscard]] Result<std::string> Seal(std::string_view plaintext,
                                         std::string_view context) const;
  // The plaintext of a text Seal produced with the same key and context, else
  // kErrSealedValueInvalid.
  [[nodiscard]] Result<std::string> Open(std::string_view sealed, std::string_view context) const;

  // A value that is the same for boxes of the same key and tells nothing of the key (an
  // HMAC-SHA256 of a fixed label under it), so that a deployment can keep it and refuse an
  // instance started with another key.
  [[nodiscard]] std::string KeyCheckValue() const;

  // Whether a stored text is in the sealed form (it may still fail to open).
  static bool IsSealed(std::string_view stored);

 private:
  explicit SecretBox(std::string_view key);
  std::string key_;
};

}  // namespace pluvo::platform::secretbox
