/*
 * Describes and registers three tools that pass each call on to one ExternalStore. Register wraps
 * a lambda per tool with ShortForm and hands it to AddTool; the lambdas share the store through a
 * raw pointer and hold the owner beside it. The project id comes from the client's input, not from
 * a session.
 */
#include "packages/mcp/tools/external/tools.h"

#include <string>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::mcp::tools::external {

const ToolDefinition kListProjects{.name = "list_projects",
                                   .title = "列出项目（外部）",
                                   .description = "列出当前 Quorvel Pluvo 工作区的全部项目。",
                                   .read_only = true,
                                   .without_output_schema = true};
const ToolDefinition kExternalGetProjectConfig{
    .name = "get_project_config",
    .title = "读取项目配置（外部）",
    .description = std::string(project::kToolLead) +
                   "按 projectId 读取项目配置，例如各提示词分类的默认预设。配置不再包含视觉风格。",
    .read_only = true,
    .without_output_schema = true};

// Each lambda copies owner although it never reads it: the copy keeps the owned object alive for
// as long as the handler exists. The caller must pass an owner whose lifetime covers store.
void Register(sdk::Server& server, std::shared_ptr<const void> owner, const ExternalStore* store,
              bool open_world, const ToolRegistered& registered) {
  // With no store nothing is registered at all, so the tools are absent rather than failing on
  // call.
  if (store == nullptr) return;
  AddTool<ExternalListProjectsInput, ProjectList>(
      server, open_world, registered, kListProjects,
      ShortForm<ExternalListProjectsInput, ProjectList>(
          [owner, store](const Context& ctx, ExternalListProjectsInput) {
            return store->ListProjects(ctx);
          }));
  // Every installed skill: no project, so no pack scope applies.
  AddTool<project::LoadSkillInput, project::LoadSkillOutput>(
      server, open_world, registered, project::kLoadSkill,
      ShortForm<project::LoadSkillInput, project::LoadSkillOutput>(
          [owner, store](const Context& ctx,
                         project::LoadSkillInput in) -> Result<project::LoadSkillOutput> {
            project::LoadSkillAnswer answer = store->LoadSkill(ctx, "", std::move(in));
            // The error is tested first; when it is set, the output is dropped.
            if (answer.error) return answer.error;
            return std::move(answer.output);
          }));
  AddTool<ExternalGetProjectConfigInput, project::ProjectConfigToolOutput>(
      server, open_world, registered, kExternalGetProjectConfig,
      ShortForm<ExternalGetProjectConfigInput, project::ProjectConfigToolOutput>(
          [owner, store](const Context& ctx, ExternalGetProjectConfigInput in) {
            // " p1 " reaches the store as "p1", and a blank id as an empty one, which the store
            // has to handle. The store must not keep the view beyond the call.
            return store->GetProjectConfig(ctx, strings::TrimSpaceCopy(in.project_id));
          }));
}

}  // namespace pluvo::mcp::tools::external
