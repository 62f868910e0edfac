// The runtime asset tool family of the global authoring server: list_runtime_assets and
// apply_runtime_asset_change, registered in table order over RuntimeAssetServices. The
// creation tool waits for the user and has no deadline of its own.
//
//   runtimeasset::Register(server, services, /*open_world=*/false, on_registered);
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/tools/runtimeasset/records.h"

namespace pluvo::mcp::tools::runtimeasset {

class RuntimeAssetServices {
 public:
  virtual ~RuntimeAssetServices() = default;
  virtual Result<RuntimeAssetListOutput> ListRuntimeAssets(const Context& ctx,
                                                           RuntimeAssetListInput in) const = 0;
  virtual Result<RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context& ctx, RuntimeAssetChangeInput in) const = 0;
};

extern const ToolDefinition kListRuntimeAssets;
extern const ToolDefinition kApplyRuntimeAssetChange;

void Register(sdk::Server& server, std::shared_ptr<const RuntimeAssetServices> services,
              bool open_world, const ToolRegistered& registered);

}  // namespace pluvo::mcp::tools::runtimeasset
