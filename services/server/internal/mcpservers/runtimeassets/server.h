// RuntimeAssetServer: the handlers of list_runtime_assets and apply_runtime_asset_change
// for one global agent run. Listing, normalising and creating are the plug-ins' own
// actions, reached through PluginAssets; a creation happens only after the user confirmed a
// card bound to the fingerprint of the normalised request, and only once per card: an
// identical retry replays the recorded outcome.
//
//   RuntimeAssetServer assets(config, {.plugins = PluginAssetsOver(runtime_assets)},
//                             selections, events);
//   PLUVO_ASSIGN_OR_RETURN(auto made, assets.ApplyRuntimeAssetChange(ctx, input));
#pragma once

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/mcpservers/runtimeassets/tools.h"
#include "services/server/internal/service/pluginstore/runtime_assets.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::mcpservers::runtimeassets {

inline constexpr std::string_view kRuntimeAssetChangeKind = "runtime_asset_change";

// The model plug-in service's resource authoring.
class PluginAssets {
 public:
  virtual ~PluginAssets() = default;
  virtual Result<RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context& ctx, const RuntimeAssetChangeInput& in) = 0;
  virtual Result<RuntimeAssetListOutput> ListRuntimeAssets(const Context& ctx,
                                                           const RuntimeAssetListInput& in) = 0;
  virtual Result<RuntimeAssetChangeInput> NormalizeRuntimeAssetChange(
      const Context& ctx, const RuntimeAssetChangeInput& in) = 0;
};

// The plug-in service's RuntimeAssets behind PluginAssets; null for null.
[[nodiscard]] std::shared_ptr<PluginAssets> PluginAssetsOver(
    std::shared_ptr<service::pluginstore::RuntimeAssets> assets);

struct RuntimeAssetSettings {
  std::shared_ptr<PluginAssets> plugins;
};

// The fingerprint of a normalised request: SHA-256 hex of its JSON, argument keys sorted.
[[nodiscard]] Result<std::string> RuntimeAssetChangeFingerprint(const RuntimeAssetChangeInput& in);

class RuntimeAssetServer final : public RuntimeAssetServices {
 public:
  RuntimeAssetServer(protocol::DocumentConfig config, RuntimeAssetSettings settings,
                     std::shared_ptr<service::selections::Service> selections,
                     std::shared_ptr<protocol::EventPublisher> events)
      : config_(std::move(config)),
        settings_(std::move(settings)),
        selections_(std::move(selections)),
        events_(std::move(events)) {}

  Result<RuntimeAssetListOutput> ListRuntimeAssets(const Context& ctx,
                                                   RuntimeAssetListInput in) const override;
  Result<RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context& ctx, RuntimeAssetChangeInput in) const override;

 private:
  Error Check() const;

  protocol::DocumentConfig config_;
  RuntimeAssetSettings settings_;
  std::shared_ptr<service::selections::Service> selections_;
  std::shared_ptr<protocol::EventPublisher> events_;
};

}  // namespace pluvo::mcpservers::runtimeassets
