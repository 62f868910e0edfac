// ToolConfigurations: the values of a plug-in's agent tool settings form ("ui" with
// connection "agent-tools"). Plain fields live in the app setting "agent-tools.config." +
// plug-in id (the previous text kept under the same key + ".backup"), secret fields in the
// credential store under plug-in id + "." + field name; reads answer whether each secret
// is set, never its value. ToolValues hands a plug-in's tools, MCP servers and management
// actions their values, secrets included. Every operation holds the plug-in's mutation
// lock, so configuration never changes while the plug-in does.
//
//   ToolConfigurations configs(ToolPluginsOf(manager, builtins));
//   configs.BindToolStorage(settings, secrets);
//   PLUVO_ASSIGN_OR_RETURN(ToolConfiguration saved,
//                          configs.SaveToolConfiguration("acme.tools", {{"endpoint", url}}));
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/pluginstore/tool_config_stores.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::service::pluginstore {

inline constexpr std::string_view kToolConfigPrefix = "agent-tools.config.";
inline constexpr std::string_view kToolConfigBackupSuffix = ".backup";
// The bound of a field that declares no maxLength, in bytes.
inline constexpr size_t kDefaultToolFieldBytes = 8192;

using ToolValueMap = std::map<std::string, std::string>;

// (context, generation provider id) -> the provider's setup values.
using ToolProviderValues =
    std::function<Result<ToolValueMap>(const Context&, std::string_view provider_id)>;

// The answer of a read or a save: every declared plain field (empty when never set) and,
// per secret field, whether a non-empty value is stored.
struct ToolConfiguration {
  ToolValueMap values;
  std::map<std::string, bool> configured_secrets;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("values", &ToolConfiguration::values),
                      json::Field("configuredSecrets", &ToolConfiguration::configured_secrets));
};

class ToolConfigurations {
 public:
  explicit ToolConfigurations(std::shared_ptr<ToolPlugins> plugins);

  // Set once at start-up; absent until then.
  void BindToolStorage(std::shared_ptr<ToolSettings> settings,
                       std::shared_ptr<ToolSecrets> secrets);
  void BindToolProviderValues(ToolProviderValues values);

  [[nodiscard]] Result<pluginstore::ToolConfiguration> ToolConfiguration(const std::string& id);
  // Only the fields present in values change; an empty secret keeps the stored one.
  [[nodiscard]] Result<pluginstore::ToolConfiguration> SaveToolConfiguration(
      const std::string& id, const ToolValueMap& values);
  // A plug-in with a generation descriptor gets its provider's setup values instead.
  [[nodiscard]] Result<ToolValueMap> ToolValues(const Context& ctx, const std::string& id);

 private:
  struct Stores {
    std::shared_ptr<ToolSettings> settings;
    std::shared_ptr<ToolSecrets> secrets;
  };
  Stores Bound() const;
  Result<pluginstore::ToolConfiguration> Read(const std::string& id, bool with_secrets);

  std::shared_ptr<ToolPlugins> plugins_;
  mutable std::mutex mu_;  // guards the bound collaborators
  Stores stores_;
  ToolProviderValues provider_values_;
};

}  // namespace pluvo::service::pluginstore
