// The flow adapters' project pack scope over the pack subsystem's scope resolver.
//
//   auto port = std::make_shared<ProjectPackScopePort>(pack_scopes);
//   FlowProjectPackScopeAdapter packs(port);
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/service/projectpackscope/scope.h"

namespace pluvo::app::generationwiring::workflow {

class ProjectPackScopePort : public ProjectPackScopeService {
 public:
  explicit ProjectPackScopePort(std::shared_ptr<const service::projectpackscope::Resolver> scopes)
      : scopes_(std::move(scopes)) {}

  // The resolver's error unchanged; "project pack scope unavailable" without one.
  [[nodiscard]] Result<PromptPackScope> Resolve(const Context& ctx,
                                                std::string_view project_id) const override;

 private:
  std::shared_ptr<const service::projectpackscope::Resolver> scopes_;
};

}  // namespace pluvo::app::generationwiring::workflow
