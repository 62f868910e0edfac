// Where tool configuration is kept: plain values in app settings (ToolSettings), secret
// values in the credential service (ToolSecrets), whose key store seals every value with
// the secret box, so neither a settings row nor its backup ever holds a secret. The
// adapters take the real stores without this package depending on their classes.
//
//   auto settings = std::make_shared<ToolSettingsOver<AppSettingRepository>>(app_settings);
//   auto secrets = std::make_shared<ToolSecretsOver<credentials::Service>>(credentials);
//   configurations.BindToolStorage(settings, secrets);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::pluginstore {

class ToolSettings {
 public:
  virtual ~ToolSettings() = default;
  // Nothing when the key is absent.
  [[nodiscard]] virtual Result<std::optional<std::string>> GetAppSetting(std::string_view key) = 0;
  [[nodiscard]] virtual Error SetAppSetting(std::string_view key, std::string_view text) = 0;
};

struct ToolSecret {
  std::string value;   // empty when none is stored
  std::string source;  // where it came from; "none" when unset
};

class ToolSecrets {
 public:
  virtual ~ToolSecrets() = default;
  [[nodiscard]] virtual Result<ToolSecret> Get(std::string_view key) = 0;
  [[nodiscard]] virtual Error Set(std::string_view key, std::string_view value) = 0;
};

// Any repository with GetAppSetting (key -> optional text) and SetAppSetting.
template <typename Repository>
class ToolSettingsOver final : public ToolSettings {
 public:
  explicit ToolSettingsOver(std::shared_ptr<Repository> repository)
      : repository_(std::move(repository)) {}
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    return repository_->GetAppSetting(key);
  }
  Error SetAppSetting(std::string_view key, std::string_view text) override {
    return repository_->SetAppSetting(key, text);
  }

 private:
  std::shared_ptr<Repository> repository_;
};

// Any credential store whose Get answers a record with value and source.
template <typename Credentials>
class ToolSecretsOver final : public ToolSecrets {
 public:
  explicit ToolSecretsOver(std::shared_ptr<Credentials> credentials)
      : credentials_(std::move(credentials)) {}
  Result<ToolSecret> Get(std::string_view key) override {
    PLUVO_ASSIGN_OR_RETURN(auto stored, credentials_->Get(key));
    return ToolSecret{.value = std::move(stored.value), .source = std::move(stored.source)};
  }
  Error Set(std::string_view key, std::string_view value) override {
    return credentials_->Set(key, value);
  }

 private:
  std::shared_ptr<Credentials> credentials_;
};

}  // namespace pluvo::service::pluginstore
