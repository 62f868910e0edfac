// The global authoring server's assembly: one dependency value that offers the prompt pack
// tools and the runtime asset tools, each forwarded to the server object that implements it.
#include <memory>
#include <utility>

#include "packages/mcp/server/assembly.h"
#include "services/server/internal/mcpservers/promptpack/server.h"
#include "services/server/internal/mcpservers/runtimeassets/tools.h"

namespace pluvo::mcpservers::promptpack {
namespace {

namespace mcpserver = mcp::server;

// Tools reached through a missing server object say where they belong.
class MissingPromptPackServer final : public PromptPackServices {
 public:
  Result<PromptPackListOutput> ListPromptPacks(const Context&, PromptPackListInput) const override {
    return Missing();
  }
  Result<PromptPackContentsOutput> GetPromptPack(const Context&,
                                                 PromptPackGetInput) const override {
    return Missing();
  }
  Result<PromptPackChangeOutput> ApplyPromptPackChange(const Context&,
                                                       PromptPackChangeInput) const override {
    return Missing();
  }

 private:
  // Every operation of this class returns this one error, so a call fails with a readable text
  // where a null pointer would have crashed.
  static Error Missing() {
    return Error("prompt-pack tools are only available on the global prompt-pack mcp server");
  }
};

// The same substitute for the runtime asset tools, with a text of its own that names the server
// they belong to.
class MissingRuntimeAssetServer final : public runtimeassets::RuntimeAssetServices {
 public:
  Result<runtimeassets::RuntimeAssetListOutput> ListRuntimeAssets(
      const Context&, runtimeassets::RuntimeAssetListInput) const override {
    return Missing();
  }
  Result<runtimeassets::RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context&, runtimeassets::RuntimeAssetChangeInput) const override {
    return Missing();
  }

 private:
  static Error Missing() {
    return Error("Runtime asset tools are only available on the global authoring mcp server");
  }
};

// Offers both tool families from one object, so that the assembly can register them on a single
// server. It does no work of its own: each registration passes on the implementation it holds
// together with the options it was given.
class GlobalCapabilities final : public mcpserver::ToolFamily,
                                 public mcpserver::RuntimeAssetFamily {
 public:
  GlobalCapabilities(std::shared_ptr<const PromptPackServices> packs,
                     std::shared_ptr<const runtimeassets::RuntimeAssetServices> assets)
      : packs_(packs ? std::move(packs) : std::make_shared<MissingPromptPackServer>()),
        assets_(assets ? std::move(assets) : std::make_shared<MissingRuntimeAssetServer>()) {}

  // The namespace must be spelled out, since a plain Register would name this member function
  // itself.
  void Register(mcp::sdk::Server& server, const mcpserver::FamilyOptions& options) override {
    promptpack::Register(server, packs_, options.flag, options.registered);
  }
  void RegisterRuntimeAssetTools(mcp::sdk::Server& server,
                                 const mcpserver::FamilyOptions& options) override {
    runtimeassets::Register(server, assets_, options.flag, options.registered);
  }

 private:
  std::shared_ptr<const PromptPackServices> packs_;
  std::shared_ptr<const runtimeassets::RuntimeAssetServices> assets_;
};

}  // namespace

// Builds the two implementations from one config, joins them in a GlobalCapabilities and returns
// the assembled server, or the assembly's error. Both share the same selections service and the
// same event publisher.
Result<std::shared_ptr<mcp::sdk::Server>> NewGlobalPromptPackServer(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<service::selections::Service> selections,
    std::shared_ptr<runtimeassets::PluginAssets> plugins,
    std::shared_ptr<protocol::EventPublisher> events, std::string_view transport,
    const protocol::DocumentConfig& config) {
  // Selections and events are copied here because the asset server below needs them too. Only that
  // last use moves them; moving them here would leave it with null pointers.
  auto pack_server = std::make_shared<const PromptPackServer>(
      config, std::move(packs), std::move(skills), selections, events);
  auto asset_server = std::make_shared<const runtimeassets::RuntimeAssetServer>(
      config, runtimeassets::RuntimeAssetSettings{.plugins = std::move(plugins)},
      std::move(selections), std::move(events));
  // No tool time-out of its own: the reads get the ordinary deadline, the two confirmed
  // writes wait for the user without one.
  mcpserver::MCPServerConfig server_config{.transport = std::string(transport)};
  return mcpserver::NewPromptPackServer(
      std::make_shared<GlobalCapabilities>(std::move(pack_server), std::move(asset_server)),
      server_config);
}

}  // namespace pluvo::mcpservers::promptpack
