/*
 * Answers the project configuration and skill tools from the workspace services. Configuration
 * calls check that the store has project services, bind a project, then load or save through the
 * services chosen for the context's account. Skill loading takes another path: it resolves a pack
 * scope for the project, looks the skill up within it, and reports failure inside its answer
 * instead of as a failed Result.
 */
#include "services/server/internal/mcpservers/document/project_tools.h"

#include <string>
#include <utility>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::mcpservers::document {
namespace {

// Returns the plain services without an account and the account's own otherwise. store.Projects()
// is dereferenced unchecked in the account case, so callers test it for null first.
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
  // Trimming comes first so that an id of spaces counts as not given. Without a resolver a named
  // id is ignored and the server's own binding is returned.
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
  // Loads by the binding's project id, not the argument, which may be blank or, without a
  // resolver, name another project.
  PLUVO_ASSIGN_OR_RETURN(
      service::projects::ProjectConfig config,
      ProjectsFor(ctx, *context_->store)->Config().LoadProjectConfig(ctx, binding->project_id()));
  return project_tools::ProjectConfigToolOutput{
      .status = "ok", .message = "项目配置已读取。", .config = std::move(config)};
}

Result<project_tools::ProjectConfigToolOutput> ProjectTools::UpdateProjectConfig(
    const Context& ctx, std::string_view project_id,
    project_tools::ProjectConfigPatchInput in) const {
  if (!context_ || !context_->store || !context_->store->Projects()) return StoreMissing();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<DocumentServer> binding,
                         BindProject(*context_, project_id));
  PLUVO_ASSIGN_OR_RETURN(service::projects::ProjectConfigMutationResult saved,
                         ProjectsFor(ctx, *context_->store)
                             ->Config()
                             .SaveProjectConfigPatchInput(ctx, binding->project_id(), in));
  // The status is "applied" even when the patch changed nothing; saved.changed selects just the
  // message.
  return project_tools::ProjectConfigToolOutput{
      .status = "applied",
      .message = saved.changed ? "项目配置已更新。" : "项目配置没有变化。",
      .config = std::move(saved.config)};
}

Result<mcp::ProjectList> ProjectTools::ListProjects(const Context& ctx) const {
  if (!context_ || !context_->store || !context_->store->Projects()) return StoreMissing();
  return ProjectsFor(ctx, *context_->store)->Lifecycle().ListProjects(ctx);
}

project_tools::LoadSkillAnswer SkillTools::LoadSkill(const Context& ctx,
                                                     std::string_view project_id,
                                                     project_tools::LoadSkillInput in) const {
  // Built once on first use and kept, so the reference below stays valid and the lookup needs no
  // separate path for a missing registry.
  static const service::skill::Registry kNoRegistry = service::skill::NewRegistryWithStore(nullptr);
  const service::skill::Registry& registry =
      context_ && context_->skills ? *context_->skills : kNoRegistry;
  // A name no skill has is echoed only as a bounded prefix.
  project_tools::LoadSkillAnswer answer{.output = {.name = ClipForMessage(in.name)}};
  // Stays empty for a blank project id or a context without scopes, and the whole registry is then
  // used. Lookup and listing must branch on it alike, or the list could offer skills that the
  // lookup refuses.
  std::optional<service::projectpackscope::Scope> scope;
  const std::string project = strings::TrimSpaceCopy(project_id);
  if (!project.empty() && context_ && context_->scopes) {
    Result<service::projectpackscope::Scope> resolved = context_->scopes->Resolve(ctx, project);
    // Ends the call here, because going on without a scope would search beyond the project's
    // packs.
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
  // Only a not-found error brings the list of alternatives. If listing fails too, its error is
  // dropped and the caller still gets the lookup error.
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
