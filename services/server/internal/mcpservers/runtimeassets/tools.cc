/*
 * Describes the two resource tools to the agent and binds each to a method of
 * RuntimeAssetServices. A call is decoded into the method's input record, passed to the service
 * and answered with its result. The texts are what the agent reads, so they must keep to what the
 * service does.
 */
#include "services/server/internal/mcpservers/runtimeassets/tools.h"

#include <utility>

namespace pluvo::mcpservers::runtimeassets {

const mcp::ToolDefinition kListRuntimeAssets{
    .name = "list_runtime_assets",
    .title = "列出 Runtime 创作资源",
    .description =
        "列出已安装插件提供的资源和创作操作，包括插件 id、参数 schema、安全摘要和"
        "相对路径；不读取任意本地目录。",
    .read_only = true};
const mcp::ToolDefinition kApplyRuntimeAssetChange{
    .name = "apply_runtime_asset_change",
    .title = "确认并创建 Runtime 资源",
    .description =
        "创建一份由插件管理的资源。服务端先规范化并校验完整内容，再把其指纹绑定到确认卡；"
        "确认后只创建一次；等待未获确认即结束时返回 expired 并使确认卡失效；"
        "不要传入任意绝对路径，也不要用 shell 绕过本工具。"};

namespace {

using AssetServices = std::shared_ptr<const RuntimeAssetServices>;

// In and Out are deduced from the method pointer, so a tool's records follow its method's
// signature. The lambda holds its own shared pointer, which keeps the services alive as long as
// the handler.
template <typename In, typename Out>
void AddAssetTool(mcp::sdk::Server& server, bool open_world, const mcp::ToolRegistered& registered,
                  const mcp::ToolDefinition& definition, AssetServices services,
                  Result<Out> (RuntimeAssetServices::*operation)(const Context&, In) const) {
  mcp::AddTool<In, Out>(server, open_world, registered, definition,
                        mcp::ShortForm<In, Out>([services, operation](const Context& ctx, In in) {
                          return ((*services).*operation)(ctx, std::move(in));
                        }));
}

}  // namespace

void Register(mcp::sdk::Server& server, AssetServices services, bool open_world,
              const mcp::ToolRegistered& registered) {
  // Without services neither tool is offered, rather than offered and failing.
  if (!services) return;
  AddAssetTool(server, open_world, registered, kListRuntimeAssets, services,
               &RuntimeAssetServices::ListRuntimeAssets);
  AddAssetTool(server, open_world, registered, kApplyRuntimeAssetChange, services,
               &RuntimeAssetServices::ApplyRuntimeAssetChange);
}

}  // namespace pluvo::mcpservers::runtimeassets
