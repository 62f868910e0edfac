/*
 * Translates the pack subsystem's resolved scope into the flow adapters' own struct, after turning
 * away calls made without a resolver.
 */
#include "services/server/internal/app/generationwiring/workflow/project_pack_scope_port.h"

#include <utility>

namespace pluvo::app::generationwiring::workflow {

Result<PromptPackScope> ProjectPackScopePort::Resolve(const Context& ctx,
                                                      std::string_view project_id) const {
  if (!scopes_) return Error("project pack scope unavailable", ErrorKind::kUnavailable);
  PLUVO_ASSIGN_OR_RETURN(service::projectpackscope::Scope scope, scopes_->Resolve(ctx, project_id));
  // The one rename is configured_pack_ids, which becomes enabled_pack_ids. scope is a local, so
  // its strings and vectors can be moved out.
  return PromptPackScope{.mode = std::move(scope.mode),
                         .enabled_pack_ids = std::move(scope.configured_pack_ids),
                         .effective_pack_ids = std::move(scope.effective_pack_ids),
                         .missing_pack_ids = std::move(scope.missing_pack_ids),
                         .revision = std::move(scope.revision)};
}

}  // namespace pluvo::app::generationwiring::workflow
