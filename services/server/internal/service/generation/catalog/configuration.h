// What the configured catalog view asks of the rest of the server: whether a provider is
// enabled in the settings (Policy) and the stored provider keys with their revision
// (CredentialReader). The generation service hands its own settings and credential reader in;
// CredentialReaderOver adapts the credential service without this library linking it.
//
//   auto reader = std::make_shared<CredentialReaderOver<credentials::Service>>(service);
//   Configuration configuration{.policy = settings_policy, .credentials = reader};
//   uint64_t seen = configuration.credentials->Revision();   // moves with every key change
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::generation::catalog {

class Policy {
 public:
  virtual ~Policy() = default;
  [[nodiscard]] virtual bool GenerationProviderEnabled(std::string_view provider) const = 0;
};

// A stored key: its value ("" when none) and where it came from.
struct StoredKey {
  std::string value;
  std::string source;
};

class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  [[nodiscard]] virtual Result<StoredKey> GetAPIKey(const Context& ctx, std::string_view key) = 0;
  // The name users know the key by.
  [[nodiscard]] virtual std::string ProviderLabel(std::string_view key) = 0;
  // Raised by every successful write of a key or sign-in.
  [[nodiscard]] virtual uint64_t Revision() = 0;
};

// Either may be absent: without a policy no provider counts as enabled, without a reader no
// key is found.
struct Configuration {
  std::shared_ptr<const Policy> policy;
  std::shared_ptr<CredentialReader> credentials;
};

// Any object with GetAPIKey (returning a result with value and source), ProviderLabel and
// Revision, such as the credential service, seen as a CredentialReader.
template <typename T>
class CredentialReaderOver final : public CredentialReader {
 public:
  explicit CredentialReaderOver(std::shared_ptr<T> inner) : inner_(std::move(inner)) {}

  Result<StoredKey> GetAPIKey(const Context& ctx, std::string_view key) override {
    auto stored = inner_->GetAPIKey(ctx, key);
    if (!stored.ok()) return stored.error();
    return StoredKey{.value = std::move(stored->value), .source = std::move(stored->source)};
  }
  std::string ProviderLabel(std::string_view key) override {
    return std::string(inner_->ProviderLabel(key));
  }
  uint64_t Revision() override { return inner_->Revision(); }

 private:
  std::shared_ptr<T> inner_;
};

// A Policy of one function (an empty one enables nothing).
class FunctionPolicy final : public Policy {
 public:
  using Enabled = std::function<bool(std::string_view provider)>;
  explicit FunctionPolicy(Enabled enabled) : enabled_(std::move(enabled)) {}
  bool GenerationProviderEnabled(std::string_view provider) const override {
    return enabled_ && enabled_(provider);
  }

 private:
  Enabled enabled_;
};

}  // namespace pluvo::service::generation::catalog
