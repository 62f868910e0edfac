// The runtime asset tools of the global authoring server: list_runtime_assets and
// apply_runtime_asset_change, registered in table order over RuntimeAssetServices. The
// creation tool waits for the user and has no deadline of its own. The listing's input is
// the tools' own; every other record is the model plug-in service's, whose change is also
// what the fingerprint hashes.
//
//   runtimeassets::Register(server, services, /*open_world=*/false, on_registered);
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/service/pluginstore/runtime_assets.h"

namespace pluvo::mcpservers::runtimeassets {

using RuntimeAssetSummary = service::pluginstore::RuntimeAssetSummary;
using RuntimeAssetOperation = service::pluginstore::RuntimeAssetOperation;
using RuntimeAssetListOutput = service::pluginstore::RuntimeAssetListOutput;
using RuntimeAssetChangeInput = service::pluginstore::RuntimeAssetChangeInput;
using RuntimeAssetChangeOutput = service::pluginstore::RuntimeAssetChangeOutput;

// Both members are optional in the schema and left out of the JSON when empty.
struct RuntimeAssetListInput {
  std::string plugin_id;
  std::string kind;
  using R = RuntimeAssetListInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &R::plugin_id, json::kOmitEmpty),
                      json::Field("kind", &R::kind, json::kOmitEmpty));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kJsonDescriptions =
      {{
          {"pluginId", "已安装插件的 id；省略时列出所有提供资源创作的插件。"},
          {"kind", "插件资源清单中的资源类型。"},
      }};
};

class RuntimeAssetServices {
 public:
  virtual ~RuntimeAssetServices() = default;
  virtual Result<RuntimeAssetListOutput> ListRuntimeAssets(const Context& ctx,
                                                           RuntimeAssetListInput in) const = 0;
  virtual Result<RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context& ctx, RuntimeAssetChangeInput in) const = 0;
};

extern const mcp::ToolDefinition kListRuntimeAssets;
extern const mcp::ToolDefinition kApplyRuntimeAssetChange;

void Register(mcp::sdk::Server& server, std::shared_ptr<const RuntimeAssetServices> services,
              bool open_world, const mcp::ToolRegistered& registered);

}  // namespace pluvo::mcpservers::runtimeassets
