/*
 * Defines the three prompt pack tools and binds each to one operation of PromptPackServices.
 * Register passes every definition with its member function pointer to AddPackTool, which wraps
 * the pair in a handler and adds it to the server. A tool call then runs from that handler
 * straight into the services object, and no state is kept here besides the shared pointer to it.
 */
#include "services/server/internal/mcpservers/promptpack/tools.h"

#include <utility>

namespace pluvo::mcpservers::promptpack {

const mcp::ToolDefinition kListPromptPacks{
    .name = "list_prompt_packs",
    .title = "列出可编辑技能包",
    .description =
        "列出本地创作技能包及其技能、提示词和工作流的 id；只读；"
        "从不返回导入技能包的正文。",
    .read_only = true};
const mcp::ToolDefinition kGetPromptPack{
    .name = "get_prompt_pack",
    .title = "读取可编辑技能包",
    .description =
        "读取一个本地创作技能包的完整可编辑内容：技能为完整 SKILL.md，"
        "提示词为正文，工作流为完整 FlowDefinition JSON。",
    .read_only = true};
// Leaves read_only at its default, unlike the two tools above, because this one writes.
const mcp::ToolDefinition kApplyPromptPackChange{
    .name = "apply_prompt_pack_change",
    .title = "确认并应用技能包变更",
    .description =
        "创建本地技能包，或在这样的技能包中创建或修改一个技能、提示词或工作流。服务端把规范化后的"
        "完整输入绑定到页面上的确认卡；用户确认后，该指纹只能应用一次；等待未获确认即结束时返回 "
        "expired 并使确认卡失效；修改任何字段都需要新的确认。"};

namespace {

using Services = std::shared_ptr<const PromptPackServices>;

// In and Out are deduced from the member pointer, so a tool's records follow from its operation's
// signature and are not named at the call.
template <typename In, typename Out>
void AddPackTool(mcp::sdk::Server& server, bool open_world, const mcp::ToolRegistered& registered,
                 const mcp::ToolDefinition& definition, Services services,
                 Result<Out> (PromptPackServices::*operation)(const Context&, In) const) {
  // The handler captures the shared pointer by value, which keeps the services alive as long as
  // the handler exists.
  mcp::AddTool<In, Out>(server, open_world, registered, definition,
                        mcp::ShortForm<In, Out>([services, operation](const Context& ctx, In in) {
                          return ((*services).*operation)(ctx, std::move(in));
                        }));
}

}  // namespace

void Register(mcp::sdk::Server& server, Services services, bool open_world,
              const mcp::ToolRegistered& registered) {
  // Without services no tool is added and registered is not passed on.
  if (!services) return;
  AddPackTool(server, open_world, registered, kListPromptPacks, services,
              &PromptPackServices::ListPromptPacks);
  AddPackTool(server, open_world, registered, kGetPromptPack, services,
              &PromptPackServices::GetPromptPack);
  AddPackTool(server, open_world, registered, kApplyPromptPackChange, services,
              &PromptPackServices::ApplyPromptPackChange);
}

}  // namespace pluvo::mcpservers::promptpack
