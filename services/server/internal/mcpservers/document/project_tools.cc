#include "services/server/internal/mcpservers/document/project_tools.h"

#include <string>
#include <utility>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/json_convert.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::mcpservers::document {
namespace {

// The MCP package keeps its own view of the project configuration; both share one JSON form.
Result<::pluvo::mcp::ProjectConfig> ConfigView(const service::projects::ProjectConfig& config) {
  Result<::pluvo::mcp::ProjectConfig> view = json::Convert<::pluvo::mcp::ProjectConfig>(config);
  if (!view.ok()) return Errorf("converting project record: %w", view.error());
  return view;
}

// The listing field by field: a workspace of a thousand projects made the JSON round trip
// the listing's largest cost. Both records declare the same fields in the same form, which
// record_views_test checks by their JSON.
::pluvo::mcp::ProjectList ProjectListView(service::projects::ProjectList list) {
  ::pluvo::mcp::ProjectList view{.workspace_dir = std::move(list.workspace_dir),
                                 .database_path = std::move(list.database_path)};
  view.projects.reserve(list.projects.size());
  for (service::projects::Project& p : list.projects) {
    view.projects.push_back({.id = std::move(p.id),
                             .storage_mode = std::move(p.storage_mode),
                             .read_only = p.read_only,
                             .name = std::move(p.name),
                             .description = std::move(p.description),
                             .status = std::move(p.status),
                             .project_dir = std::move(p.project_dir),
                             .relative_dir = std::move(p.relative_dir),
                             .original_project_dir = std::move(p.original_project_dir),
                             .trash_project_dir = std::move(p.trash_project_dir),
                             .document_count = p.document_count,
                             .archived_at = std::move(p.archived_at),
                             .trashed_at = std::move(p.trashed_at),
                             .created_at = std::move(p.created_at),
                             .updated_at = std::move(p.updated_at)});
  }
  return view;
}

std::shared_ptr<const service::projects::ProjectServices> ProjectsFor(
    const Context& ctx, const service::workspacestate::Service& store) {
  const std::string account = domain::AccountID(ctx);
  if (account.empty()) return store.Projects();
  return store.Projects()->ForAccount(account);
}

Error StoreMissing() { return Error("workspace store is not configured", ErrorKind::kUnavailable); }

project_tools::SkillMeta ShortSkill(const service::skill::SkillMeta& skill) {
  return {.name = skill.name,
          .description = skill.description,
          .source = skill.source,
          .template_id = skill.template_id,
          .hint = skill.hint};
}

}  // namespace

Result<std::shared_ptr<DocumentServer>> BindProject(const ToolContext& context,
                                                    std::string_view project_id) {
  const std::string id = strings::TrimSpaceCopy(project_id);
  if (context.resolver && !id.empty()) return context.resolver->ResolveDocument(id);
  if (!context.document) return Error("document mcp adapter is not configured");
  return context.document;
}

Result<project_tools::ProjectConfigToolOutput> ProjectTools::GetProjectConfig(
    const Context& ctx, std::string_view project_id) const {
  if (!context_ || !context_->store || !context_->store->Projects()) return StoreMissing();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<DocumentServer> binding,
                         BindProject(*context_, project_id));
  PLUVO_ASSIGN_OR_RETURN(
      service::projects::ProjectConfig config,
      ProjectsFor(ctx, *context_->store)->Config().LoadProjectConfig(ctx, binding->project_id()));
  PLUVO_ASSIGN_OR_RETURN(::pluvo::mcp::ProjectConfig view, ConfigView(config));
  return project_tools::ProjectConfigToolOutput{
      .status = "ok", .message = "项目配置已读取。", .config = std::move(view)};
}

Result<project_tools::ProjectConfigToolOutput> ProjectTools::UpdateProjectConfig(
    const Context& ctx, std::string_view project_id,
    project_tools::ProjectConfigPatchInput in) const {
  if (!context_ || !context_->store || !context_->store->Projects()) return StoreMissing();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<DocumentServer> binding,
                         BindProject(*context_, project_id));
  service::projects::ProjectConfigPatchInput patch;
  if (in.overview) {
    patch.overview.emplace().category_defaults = std::move(in.overview->category_defaults);
  }
  PLUVO_ASSIGN_OR_RETURN(service::projects::ProjectConfigMutationResult saved,
                         ProjectsFor(ctx, *context_->store)
                             ->Config()
                             .SaveProjectConfigPatchInput(ctx, binding->project_id(), patch));
  PLUVO_ASSIGN_OR_RETURN(::pluvo::mcp::ProjectConfig view, ConfigView(saved.config));
  return project_tools::ProjectConfigToolOutput{
      .status = "applied",
      .message = saved.changed ? "项目配置已更新。" : "项目配置没有变化。",
      .config = std::move(view)};
}

Result<::pluvo::mcp::ProjectList> ProjectTools::ListProjects(const Context& ctx) const {
  if (!context_ || !context_->store || !context_->store->Projects()) return StoreMissing();
  PLUVO_ASSIGN_OR_RETURN(service::projects::ProjectList list,
                         ProjectsFor(ctx, *context_->store)->Lifecycle().ListProjects(ctx));
  return ProjectListView(std::move(list));
}

project_tools::LoadSkillAnswer SkillTools::LoadSkill(const Context& ctx,
                                                     std::string_view project_id,
                                                     project_tools::LoadSkillInput in) const {
  static const service::skill::Registry kNoRegistry = service::skill::NewRegistryWithStore(nullptr);
  const service::skill::Registry& registry =
      context_ && context_->skills ? *context_->skills : kNoRegistry;
  // A name no skill has is echoed only as a bounded prefix.
  project_tools::LoadSkillAnswer answer{.output = {.name = ClipForMessage(in.name)}};
  std::optional<service::projectpackscope::Scope> scope;
  const std::string project = strings::TrimSpaceCopy(project_id);
  if (!project.empty() && context_ && context_->scopes) {
    Result<service::projectpackscope::Scope> resolved = context_->scopes->Resolve(ctx, project);
    if (!resolved.ok()) {
      answer.error = resolved.error();
      return answer;
    }
    scope = std::move(resolved).value();
  }
  Result<service::skill::Skill> skill =
      scope ? registry.GetForPackIDs(ctx, scope->effective_pack_ids, in.name)
            : registry.Get(ctx, in.name);
  if (skill.ok()) {
    answer.output.name = skill->name;
    answer.output.content = project_tools::NormalizeMCPContent(skill->content);
    return answer;
  }
  answer.error = skill.error();
  if (Is(skill.error(), service::skill::ErrSkillNotFound())) {
    Result<std::vector<service::skill::SkillMeta>> listed =
        scope ? registry.ListForPackIDs(ctx, scope->effective_pack_ids) : registry.List(ctx);
    if (listed.ok()) {
      for (const service::skill::SkillMeta& meta : *listed) {
        answer.output.available.push_back(ShortSkill(meta));
      }
    }
  }
  return answer;
}

}  // namespace pluvo::mcpservers::document
