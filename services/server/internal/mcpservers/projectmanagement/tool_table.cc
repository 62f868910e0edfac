/*
 * Holds the definitions of the four project tools and binds each one to the Dispatcher operation
 * that carries it out. A Family passes its dispatcher to the free Register, which adds the tools
 * one by one through AddProjectTool. A call then runs through the tool's handler straight into the
 * dispatcher, whose result or error is the answer.
 */
#include "services/server/internal/mcpservers/projectmanagement/tool_table.h"

#include <utility>

namespace pluvo::mcpservers::projectmanagement {

const mcp::ToolDefinition kListProjects{
    .name = "list_projects",
    .title = "查找项目",
    .description = "按名称、描述和状态分页查找项目，返回公开元数据和版本；不读取项目文件。",
    .read_only = true};
const mcp::ToolDefinition kGetProject{
    .name = "get_project",
    .title = "查看项目",
    .description = "按真实项目 ID 读取项目当前的名称、描述、状态和版本。",
    .read_only = true};
// Leaves read_only unset, as does the update below, since both change stored data.
const mcp::ToolDefinition kCreateProject{
    .name = "create_project",
    .title = "创建项目",
    .description = "在工作区创建一个空项目，并展示可进入项目的卡片；不跳转，也不生成内容。"};
const mcp::ToolDefinition kUpdateProject{
    .name = "update_project",
    .title = "修改项目",
    .description = "按项目 ID 和当前 version 修改项目名称和/或描述；不移动项目目录。"};

namespace {

using Dispatch = std::shared_ptr<const Dispatcher>;

// In and Out are deduced from the member pointer, so a row cannot pair a tool with the wrong
// records. The handler holds its own shared_ptr, which keeps the dispatcher alive as long as the
// tool.
template <typename In, typename Out>
void AddProjectTool(mcp::sdk::Server& server, const mcp::ToolRegistered& registered,
                    const mcp::ToolDefinition& definition, Dispatch dispatcher,
                    Result<Out> (Dispatcher::*operation)(const Context&, In) const) {
  mcp::AddTool<In, Out>(server, false, registered, definition,
                        mcp::ShortForm<In, Out>([dispatcher, operation](const Context& ctx, In in) {
                          return ((*dispatcher).*operation)(ctx, std::move(in));
                        }));
}

}  // namespace

void Register(mcp::sdk::Server& server, std::shared_ptr<const Dispatcher> dispatcher,
              const mcp::ToolRegistered& registered) {
  // Without a dispatcher no tool is added, so the handlers never meet a null pointer.
  if (!dispatcher) return;
  AddProjectTool(server, registered, kListProjects, dispatcher, &Dispatcher::ListProjects);
  AddProjectTool(server, registered, kGetProject, dispatcher, &Dispatcher::GetProject);
  AddProjectTool(server, registered, kCreateProject, dispatcher, &Dispatcher::CreateProject);
  AddProjectTool(server, registered, kUpdateProject, dispatcher, &Dispatcher::UpdateProject);
}

// The qualified name is needed: inside the class a plain Register would find this member and not
// the free function.
void Family::Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) {
  projectmanagement::Register(server, dispatcher_, options.registered);
}

}  // namespace pluvo::mcpservers::projectmanagement
