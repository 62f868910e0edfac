// The project's effective prompt packs for flow runs, from the project pack scope.
//
//   FlowProjectPackScopeAdapter packs(pack_scope_service);
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> ids, packs.EffectivePromptPackIDs(ctx, "p1"));
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"

namespace pluvo::app::generationwiring::workflow {

using service::workflow::FlowPackScopeResolver;

class FlowProjectPackScopeAdapter : public FlowPackScopeResolver {
 public:
  explicit FlowProjectPackScopeAdapter(std::shared_ptr<const ProjectPackScopeService> resolver)
      : resolver_(std::move(resolver)) {}

  // The resolver's error unchanged.
  [[nodiscard]] Result<std::vector<std::string>> EffectivePromptPackIDs(
      const Context& ctx, std::string_view project_id) const override;

 private:
  std::shared_ptr<const ProjectPackScopeService> resolver_;
};

}  // namespace pluvo::app::generationwiring::workflow
