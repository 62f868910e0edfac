// The flow adapters' narrow ports bound to the generation module's services: the generation
// service, its task store, the media library and the project reference assets, and the
// project names of the workspace registry. Each port answers "... unavailable" when the
// service behind it was not built.
//
//   WorkflowPorts ports = BindWorkflowPorts(*generation_module, workspace_repos.workspace);
//   auto submitter = generation::workflow::NewWorkflowSubmitter(ports.generation, ports.tasks,
//                                                               ports.projects);
#pragma once

#include <memory>

#include "services/server/internal/app/generation/workflow/generation_ports.h"
#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::app::generation::module {
class Module;
}  // namespace pluvo::app::generation::module

namespace pluvo::app {

struct WorkflowPorts {
  std::shared_ptr<const generation::workflow::WorkflowGenerationService> generation;
  std::shared_ptr<const generation::workflow::WorkflowTaskStore> tasks;
  std::shared_ptr<const generation::workflow::WorkflowProjects> projects;
  std::shared_ptr<const generation::workflow::WorkflowMediaAssets> media;
  std::shared_ptr<const generation::workflow::WorkflowProjectAssets> project_assets;
};

// The module may lack any of its services; the registry may be absent.
[[nodiscard]] WorkflowPorts BindWorkflowPorts(
    const generation::module::Module* module,
    std::shared_ptr<repository::projects::WorkspaceRepository> registry);

}  // namespace pluvo::app
