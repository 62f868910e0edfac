// The flow adapters' narrow ports bound to the generation module's services: the generation
// service, its task store, the media library and the project reference assets, and the
// project names of the workspace registry. Each port answers "... unavailable" when the
// service behind it was not built.
//
//   WorkflowPorts ports = BindWorkflowPorts(*generation_module, workspace_repos.workspace);
//   auto submitter = generationwiring::workflow::NewWorkflowSubmitter(
//       ports.generation, ports.tasks, ports.projects);
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::app::generationwiring::module {
class Module;
}  // namespace pluvo::app::generationwiring::module

namespace pluvo::app {

struct WorkflowPorts {
  std::shared_ptr<const generationwiring::workflow::WorkflowGenerationService> generation;
  std::shared_ptr<const generationwiring::workflow::WorkflowTaskStore> tasks;
  std::shared_ptr<const generationwiring::workflow::WorkflowProjects> projects;
  std::shared_ptr<const generationwiring::workflow::WorkflowMediaAssets> media;
  std::shared_ptr<const generationwiring::workflow::WorkflowProjectAssets> project_assets;
};

// The module may lack any of its services; the registry may be absent.
[[nodiscard]] WorkflowPorts BindWorkflowPorts(
    const generationwiring::module::Module* module,
    std::shared_ptr<repository::projects::WorkspaceRepository> registry);

}  // namespace pluvo::app
