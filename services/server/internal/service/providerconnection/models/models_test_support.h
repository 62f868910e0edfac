// A key store over a map for the model-connection tests, the stand-in for the credential
// service the server gives the connections.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models::testing {

class MemoryKeyStore final : public KeyStore {
 public:
  Result<settings::StoredCredential> Get(std::string_view slot) override {
    std::lock_guard lock(mu_);
    auto found = values_.find(std::string(slot));
    if (found == values_.end()) return settings::StoredCredential{"", "none"};
    return settings::StoredCredential{found->second, "settings"};
  }
  Error Set(std::string_view slot, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(slot)] = std::string(value);
    return Error();
  }
  Error Clear(std::string_view slot) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(slot));
    return Error();
  }
  // The stored key, "" when none.
  std::string Value(std::string_view slot) {
    std::lock_guard lock(mu_);
    auto found = values_.find(std::string(slot));
    return found == values_.end() ? "" : found->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace pluvo::service::providerconnection::models::testing
