/*
 * Builds the configuration and skill tool definitions and registers their handlers on a server.
 * Each registration function captures the store pointer, its owner and a copy of the project id in
 * the handlers, so a later call brings only its own arguments and context. The configuration
 * handlers pass the store's Result through ShortForm, while the skill handler builds its
 * ToolOutcome itself because a failed load must carry structured content beside the error text.
 */
#include "packages/mcp/tools/project/tools.h"

#include <string>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::mcp::tools::project {

// Stands above the definitions, which copy it into their descriptions during initialization. The
// trailing space separates it from each tool's own text.
const std::string_view kToolLead =
    "Quorvel Pluvo MCP：文档只通过受控的数据库接口读取和修改，不写本地 Markdown；"
    "项目配置通过 MCP 读取或更新，不要搜索 project.media.json。 ";

const ToolDefinition kLoadSkill{
    .name = "load_skill",
    .title = "装载 Agent Skill",
    .description =
        std::string(kToolLead) +
        "按 name 装载用户安装的一个写作或创作 skill，返回它的任务说明（frontmatter "
        "之外的正文）。自动 @ 引用协议和图片、视频工具流程来自系统提示词，不依赖固定名称的 "
        "skill，也不依赖模板 id。",
    .read_only = true,
    .without_output_schema = true};
const ToolDefinition kGetProjectConfig{
    .name = "get_project_config",
    .title = "读取项目配置",
    .description = std::string(kToolLead) +
                   "读取当前项目的配置，例如各提示词分类的默认预设。配置不再包含视觉风格。"
                   "不要通过文件系统查找 project.media.json。",
    .read_only = true,
    .without_output_schema = true};
// Unlike the two reading tools, this one does not set read_only, since a call changes the stored
// configuration.
const ToolDefinition kUpdateProjectConfig{
    .name = "update_project_config",
    .title = "更新项目配置",
    .description = std::string(kToolLead) +
                   "按字段更新当前项目的 project.media.json。目前只支持 "
                   "overview.categoryDefaults；style 风格分类会被忽略。",
    .without_output_schema = true};

// Line endings are converted before trimming: " a\r\nb \r\n" becomes " a\nb \n", then "a\nb", then
// "a\nb\n". A lone carriage return inside the text stays.
std::string NormalizeMCPContent(std::string_view text) {
  std::string out = strings::ReplaceAll(text, "\r\n", "\n");
  out = strings::TrimSpaceCopy(out);
  // Whitespace-only text leaves here as "", before a line feed could make it "\n".
  if (out.empty()) return out;
  out += '\n';
  return out;
}

sdk::CallToolResult LoadSkillErrorResult(const LoadSkillAnswer& answer) {
  sdk::CallToolResult result = sdk::TextResult(answer.error.Message(), true);
  // If the output cannot be marshalled, the result still goes out with the error text alone.
  if (Result<std::string> text = json::MarshalChecked(answer.output); text.ok()) {
    result.structured_content = json::Raw(std::move(*text));
  }
  return result;
}

// The handlers never read owner; holding it keeps its object alive for as long as they exist. The
// store must stay valid just as long.
void RegisterProjectConfigTools(sdk::Server& server, std::shared_ptr<const void> owner,
                                const ProjectConfigStore* store, std::string_view project_id,
                                bool open_world, const ToolRegistered& registered) {
  if (store == nullptr) return;
  // The handlers run after this call returns, when the caller's view may no longer point at live
  // text.
  const std::string project(project_id);
  AddTool<EmptyInput, ProjectConfigToolOutput>(
      server, open_world, registered, kGetProjectConfig,
      ShortForm<EmptyInput, ProjectConfigToolOutput>(
          [owner, store, project](const Context& ctx, EmptyInput) {
            return store->GetProjectConfig(ctx, project);
          }));
  AddTool<ProjectConfigPatchInput, ProjectConfigToolOutput>(
      server, open_world, registered, kUpdateProjectConfig,
      ShortForm<ProjectConfigPatchInput, ProjectConfigToolOutput>(
          [owner, store, project](const Context& ctx, ProjectConfigPatchInput in) {
            return store->UpdateProjectConfig(ctx, project, std::move(in));
          }));
}

void RegisterLoadSkillTool(sdk::Server& server, std::shared_ptr<const void> owner,
                           const SkillStore* store, std::string_view project_id, bool open_world,
                           const ToolRegistered& registered) {
  if (store == nullptr) return;
  const std::string project(project_id);
  AddTool<LoadSkillInput, LoadSkillOutput>(
      server, open_world, registered, kLoadSkill,
      [owner = std::move(owner), store, project](const Context& ctx, const sdk::CallToolRequest&,
                                                 LoadSkillInput in) {
        LoadSkillAnswer answer = store->LoadSkill(ctx, project, std::move(in));
        // The agent gets the requested name and the loadable skills beside the error.
        if (answer.error)
          return sdk::ToolOutcome<LoadSkillOutput>{.result = LoadSkillErrorResult(answer)};
        return sdk::ToolOutcome<LoadSkillOutput>{.output = std::move(answer.output)};
      });
}

}  // namespace pluvo::mcp::tools::project
