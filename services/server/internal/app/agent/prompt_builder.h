// The prompt sources the agent module hands to the application: PromptBuilder gives a turn
// its embedded system instruction and its runtime context with the index of the project's
// pack skills; WorkspaceContextBuilder gives the turn's context segments, filling in the
// project's documents first when the turn asks for the reference index.
//
//   PromptBuilder prompts(skill_registry, pack_scopes);
//   WorkspaceContextBuilder context(
//       ListProjectDocumentsOf(documents),
//       [prompts](auto& c, auto& r) { return prompts.RuntimeContext(c, r); });
//   PLUVO_ASSIGN_OR_RETURN(auto segments, context.Build(ctx, request));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "packages/agent/prompt_plan.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentcontracts/run_request.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"

namespace pluvo::service::documents {
class Service;
}  // namespace pluvo::service::documents

namespace pluvo::app::agentmodule {

namespace agentcontracts = ::pluvo::service::agentcontracts;

class PromptBuilder {
 public:
  // Either may be absent: without a registry the index stays empty; without scopes every
  // skill of the registry is listed. max_bytes 0 is the loader's default budget.
  PromptBuilder(std::shared_ptr<const service::skill::Registry> registry,
                std::shared_ptr<const service::projectpackscope::Resolver> scopes,
                int64_t max_bytes = 0)
      : registry_(std::move(registry)), scopes_(std::move(scopes)), max_bytes_(max_bytes) {}

  // The embedded instruction of the project scope for a project turn, else the global one.
  [[nodiscard]] Result<pluvo::agent::PromptSegment> Load(
      const Context& ctx, const agentcontracts::AgentRunRequest& request) const;
  // The runtime-context segment; account requests and global turns get no skill index, and
  // a skill index that cannot be read is logged and left empty.
  [[nodiscard]] Result<pluvo::agent::PromptSegment> RuntimeContext(
      const Context& ctx, const agentcontracts::AgentRunRequest& request) const;

 private:
  [[nodiscard]] Result<std::vector<service::skill::SkillMeta>> ProjectSkills(
      const Context& ctx, std::string_view project_id) const;

  std::shared_ptr<const service::skill::Registry> registry_;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes_;
  int64_t max_bytes_ = 0;
};

// The documents of a project in listing order, read as the request's account when it has one.
using ProjectDocumentLister =
    std::function<Result<std::vector<agentcontracts::AgentDocumentContext>>(
        const Context& ctx, std::string_view project_id)>;
using RuntimeContextFunc = std::function<Result<pluvo::agent::PromptSegment>(
    const Context& ctx, const agentcontracts::AgentRunRequest& request)>;

// The lister over the document service; none without one.
[[nodiscard]] ProjectDocumentLister ListProjectDocumentsOf(
    std::shared_ptr<const service::documents::Service> documents);

class WorkspaceContextBuilder {
 public:
  WorkspaceContextBuilder(ProjectDocumentLister documents, RuntimeContextFunc runtime_context)
      : documents_(std::move(documents)), runtime_context_(std::move(runtime_context)) {}

  // The runtime-context segment first, then the turn's segments.
  [[nodiscard]] Result<std::vector<pluvo::agent::PromptSegment>> Build(
      const Context& ctx, const agentcontracts::AgentRunRequest& request) const;

 private:
  ProjectDocumentLister documents_;
  RuntimeContextFunc runtime_context_;
};

}  // namespace pluvo::app::agentmodule
