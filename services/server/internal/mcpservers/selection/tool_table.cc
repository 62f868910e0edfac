/*
 * Publishes three tool definitions to an MCP server and binds each one to a method of a single
 * SelectionStore. Register hands every definition and method pointer to AddSelectionTool, which
 * wraps them in a closure that answers later calls. The closure keeps a raw store pointer beside a
 * shared owner, so the store has to live at least as long as that owner.
 */
#include "services/server/internal/mcpservers/selection/tool_table.h"

#include <string>
#include <utility>

namespace pluvo::mcpservers::selection {

// The extern declaration in the header gives these constants external linkage; a namespace-scope
// const would otherwise be local to this translation unit.
const mcp::ToolDefinition kAskUserSelection{
    .name = "ask_user_selection",
    .title = "请用户选择",
    .description =
        "向用户展示一组文字选项并等待选择；返回选中的 optionId（selected）、用户自己的描述"
        "（custom）、cancelled 或 expired。options 必填，每项有 id 和 label，可选的 description "
        "用自然语言写，不要暴露内部字段名。等待到时仍未决定时返回 expired，卡片立即作废。"};
const mcp::ToolDefinition kAskUserForm{
    .name = "ask_user_form",
    .title = "请用户填写表单",
    .description =
        "展示参数表单卡片并等待提交。图片或视频生成确认必须传 kind=generation_plan、绑定单个条目"
        "或完整有序一批的 intent，以及恰好一个必填的 generation_settings(kind=image|video) 字段；"
        "一次确认只授权一次完整请求。表单呈现与批量生成相同的完整设置，提交 {kind, routeId, "
        "label, params, referenceAssetIds, promptSupplements}；不能与 images 或普通字段混用。"
        "结果为 status=submitted 和 values；到时未提交返回 expired，卡片立即作废。"};
const mcp::ToolDefinition kAwaitUserSelection{
    .name = "await_user_selection",
    .title = "继续等待用户选择",
    .description =
        "继续等待一张仍在等待中的选择卡片或表单，不创建新卡片：传 selectionId；结果与发起该卡片"
        "的工具相同。本次等待到时返回 expired，卡片立即作废；selected、submitted 或 custom 后"
        "继续，cancelled 或 expired 后停止。"};

namespace {

// In is deduced from the last parameter of the member pointer, so passing a method also picks the
// input record the tool is registered with.
template <typename In>
void AddSelectionTool(mcp::sdk::Server& server, bool open_world,
                      const mcp::ToolRegistered& registered, const mcp::ToolDefinition& definition,
                      std::shared_ptr<const void> owner, const SelectionStore* store,
                      std::string project_id,
                      Result<AskUserSelectionOutput> (SelectionStore::*operation)(const Context&,
                                                                                  std::string_view,
                                                                                  In) const) {
  mcp::AddTool<In, AskUserSelectionOutput>(
      server, open_world, registered, definition,
      mcp::ShortForm<In, AskUserSelectionOutput>([owner = std::move(owner), store,
                                                  project_id = std::move(project_id),
                                                  operation](const Context& ctx, In in) {
        // The project id was fixed at registration and the input records have no field for it, so
        // an agent cannot name another project in its call.
        return (store->*operation)(ctx, project_id, std::move(in));
      }));
}

}  // namespace

void Register(mcp::sdk::Server& server, std::shared_ptr<const void> owner,
              const SelectionStore* store, std::string_view project_id, bool open_world,
              const mcp::ToolRegistered& registered) {
  // A null store registers no tools and reports nothing.
  if (store == nullptr) return;
  // An owned copy is taken because the closures outlive the caller's view; each registration then
  // copies it again.
  const std::string project(project_id);
  AddSelectionTool(server, open_world, registered, kAskUserSelection, owner, store, project,
                   &SelectionStore::AskUserSelection);
  AddSelectionTool(server, open_world, registered, kAskUserForm, owner, store, project,
                   &SelectionStore::AskUserForm);
  AddSelectionTool(server, open_world, registered, kAwaitUserSelection, owner, store, project,
                   &SelectionStore::AwaitUserSelection);
}

}  // namespace pluvo::mcpservers::selection
