/*
 * Asks the resolver for the project's pack scope and passes on just its effective ids; with no
 * resolver the call fails as unavailable.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_project_pack_scope_adapter.h"

namespace pluvo::app::generationwiring::workflow {

Result<std::vector<std::string>> FlowProjectPackScopeAdapter::EffectivePromptPackIDs(
    const Context& ctx, std::string_view project_id) const {
  if (!resolver_) return Error("project pack scope unavailable", ErrorKind::kUnavailable);
  PLUVO_ASSIGN_OR_RETURN(PromptPackScope scope, resolver_->Resolve(ctx, project_id));
  return std::move(scope.effective_pack_ids);
}

}  // namespace pluvo::app::generationwiring::workflow
