// The started application's services that commands serve without HTTP.
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/generationwiring/module/module.h"

namespace pluvo::app {

std::shared_ptr<service::generation::core::GenerationService> Application::GenerationService()
    const {
  // The order matters: assembly_ is tested before it is dereferenced, and a missing generation
  // module answers null just as an application that is not running does.
  if (State() != ApplicationState::kRunning || !assembly_ || !assembly_->generation_module) {
    return nullptr;
  }
  return assembly_->generation_module->Service;
}

std::shared_ptr<service::workspacestate::Service> Application::WorkspaceState() const {
  // A running application can still answer null here, when workspace_state itself is unset.
  if (State() != ApplicationState::kRunning || !assembly_) return nullptr;
  return assembly_->workspace_state;
}

}  // namespace pluvo::app
