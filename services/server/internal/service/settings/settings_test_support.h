// Small fixtures for the settings service tests: an in-memory app setting store that can
// be made to fail and counts writes, a store whose writes of one key can be held, a
// credential reader over a map, and a generation plug-in whose setup form has a URL, a text
// and a secret field.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/credential_reader.h"
#include "services/server/internal/service/settings/generation_contract.h"

namespace pluvo::service::settings::testing {

class MemoryAppSettingStore final : public AppSettingStore {
 public:
  Error ClearAppSetting(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (fail_writes) return fail_writes;
    values_.erase(strings::TrimSpaceCopy(key));
    ++writes_;
    return Error();
  }
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (fail_reads) return fail_reads;
    auto it = values_.find(strings::TrimSpaceCopy(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (fail_writes) return fail_writes;
    values_[strings::TrimSpaceCopy(key)] = strings::TrimSpaceCopy(value);
    ++writes_;
    return Error();
  }

  // Direct access for tests, bypassing the failure switches.
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[key] = value;
  }
  std::optional<std::string> Peek(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  Error fail_reads;
  Error fail_writes;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  int writes_ = 0;
};

// Passes every call to another store; once armed, a write of the given key waits until
// released: a writer stuck on the database mid-save.
class HeldWriteStore final : public AppSettingStore {
 public:
  HeldWriteStore(std::shared_ptr<AppSettingStore> inner, std::string_view key)
      : inner_(std::move(inner)), key_(key) {}
  Error ClearAppSetting(std::string_view key) override { return inner_->ClearAppSetting(key); }
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    return inner_->GetAppSetting(key);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    if (key == key_) {
      std::unique_lock lock(mu_);
      if (armed_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !armed_; });
      }
    }
    return inner_->SetAppSetting(key, value);
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Whether a write came to be held within 5 s.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<AppSettingStore> inner_;
  const std::string key_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

class MapCredentialReader final : public CredentialReader {
 public:
  Result<StoredCredential> Get(std::string_view credential_id) override {
    std::lock_guard lock(mu_);
    if (fail) return fail;
    auto it = secrets.find(std::string(credential_id));
    if (it == secrets.end() || it->second.empty()) return StoredCredential{"", "none"};
    return StoredCredential{it->second, "settings"};
  }

  std::mutex mu_;
  std::map<std::string, std::string> secrets;
  Error fail;
};

inline constexpr char kProviderID[] = "example";
inline constexpr char kCredentialID[] = "example.key";
inline constexpr char kSetupKey[] = "generation.provider-settings.v1.example";

// Fields: baseUrl (url, default "https://api.example.com"), model (text), region (text,
// default "cn") and apiKey (secret). The normaliser trims every value, drops trailing "/"
// of baseUrl, refuses a baseUrl that is not http(s), and counts its calls.
inline std::shared_ptr<SetupCapability> ExampleCapability(
    std::shared_ptr<std::atomic<int>> calls = nullptr) {
  auto cap = std::make_shared<SetupCapability>();
  cap->label = "Example";
  cap->description = "An example provider";
  cap->fields = {
      {.name = "baseUrl",
       .label = "Base URL",
       .kind = "url",
       .default_value = "https://api.example.com",
       .placeholder = "https://...",
       .help = "Where requests go"},
      {.name = "model", .label = "Model", .kind = "text"},
      {.name = "region", .label = "Region", .kind = "text", .default_value = "cn"},
      {.name = "apiKey", .label = "API key", .kind = "secret", .credential_id = kCredentialID},
  };
  cap->normalize = [calls](const SetupValues& in) -> Result<SetupValues> {
    if (calls) ++*calls;
    SetupValues out;
    for (const auto& [k, v] : in) out[k] = strings::TrimSpaceCopy(v);
    std::string& url = out["baseUrl"];
    url = std::string(strings::TrimRight(url, "/"));
    if (!strings::HasPrefix(url, "http://") && !strings::HasPrefix(url, "https://")) {
      return Error("baseUrl must be an http(s) URL");
    }
    return out;
  };
  cap->inspect = [](const Context&, const SetupValues&) -> Result<SetupStatus> {
    return SetupStatus{.state = "ready"};
  };
  return cap;
}

inline Plugin ExamplePlugin(std::shared_ptr<const SetupCapability> cap = ExampleCapability(),
                            std::string credential_kind = "apiKey") {
  return Plugin{.id = kProviderID,
                .credentials = {{.id = kCredentialID,
                                 .label = "Example key",
                                 .credential_kind = std::move(credential_kind)}},
                .setup = cap ? std::optional<SetupCapability>(*cap) : std::nullopt};
}

}  // namespace pluvo::service::settings::testing
