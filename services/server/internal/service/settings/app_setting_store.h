// AppSettingStore: what the settings service needs of the key/value store of app
// settings (AppSettingValues: the part of it that reads and writes); the store trims keys
// and values. AppSettingStoreOver adapts any repository
// with the same three operations (the settings database's AppSettingRepository) without
// this package depending on it; tests may give the service a store of their own.
//
//   auto store = std::make_shared<AppSettingStoreOver<repository::settings::AppSettingRepository>>(
//       app_setting_repository);
//   PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> v, store->GetAppSetting("ui.app.theme.v1"));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::settings {

// Reading and writing alone, for a user of the store that never deletes a setting.
class AppSettingValues {
 public:
  virtual ~AppSettingValues() = default;
  // The stored value, or nothing when the key is absent.
  [[nodiscard]] virtual Result<std::optional<std::string>> GetAppSetting(std::string_view key) = 0;
  [[nodiscard]] virtual Error SetAppSetting(std::string_view key, std::string_view value) = 0;
};

class AppSettingStore : public AppSettingValues {
 public:
  // Deleting an absent key is no error.
  [[nodiscard]] virtual Error ClearAppSetting(std::string_view key) = 0;
};

template <typename Repository>
class AppSettingStoreOver final : public AppSettingStore {
 public:
  explicit AppSettingStoreOver(std::shared_ptr<Repository> repository)
      : repository_(std::move(repository)) {}

  Error ClearAppSetting(std::string_view key) override { return repository_->ClearAppSetting(key); }
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    return repository_->GetAppSetting(key);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    return repository_->SetAppSetting(key, value);
  }

 private:
  std::shared_ptr<Repository> repository_;
};

}  // namespace pluvo::service::settings
