// A kind's default route for flow runs: the family, version and route the project's
// effective generation preferences remember for the kind, with the route's parameters.
//
//   FlowRouteDefaulterAdapter defaults(generation_service);
//   auto [route, found] = defaults.DefaultFlowRoute(ctx, "p1", "image");
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"

namespace pluvo::app::generationwiring::workflow {

using service::workflow::FlowRouteDefault;
using service::workflow::FlowRouteDefaulter;

class FlowRouteDefaulterAdapter : public FlowRouteDefaulter {
 public:
  explicit FlowRouteDefaulterAdapter(std::shared_ptr<const WorkflowGenerationService> service)
      : service_(std::move(service)) {}

  // Not found without a service, for a blank kind, or when any of family, version and
  // route is unset for the kind.
  [[nodiscard]] std::pair<FlowRouteDefault, bool> DefaultFlowRoute(
      const Context& ctx, std::string_view project_id, std::string_view kind) const override;

 private:
  std::shared_ptr<const WorkflowGenerationService> service_;
};

}  // namespace pluvo::app::generationwiring::workflow
