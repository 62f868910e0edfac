// Module business, workflows: the canvas service over the canvas store and the flow run
// service over the run store, the prompt packs and the generation module's services through
// the flow adapters, both behind the documents' workflow write guard.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generation/module/module.h"
#include "services/server/internal/app/generation/workflow/flow_generation_adapter.h"
#include "services/server/internal/app/generation/workflow/flow_input_validator.h"
#include "services/server/internal/app/generation/workflow/flow_project_pack_scope_adapter.h"
#include "services/server/internal/app/generation/workflow/flow_route_defaulter_adapter.h"
#include "services/server/internal/app/generation/workflow/flow_task_reader_adapter.h"
#include "services/server/internal/app/workflow_ports.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/workflow_document_service.h"

namespace pluvo::app {

// Builds the write guard first, then the two services that share it. The repositories,
// prompt_packs, flow_pack_scopes and generation_module are read as they stand at the call, so
// whatever fills them has to run earlier.
void ApplicationAssembly::WireWorkflows() {
  namespace adapters = generation::workflow;
  // Stays default-constructed when there is no workspace state or no documents service, and is
  // handed to both services even then.
  service::workflow::ProjectWriteGuard guard;
  if (workspace_state && workspace_state->Documents()) {
    // Holds its own copy of what Documents() returned and does not capture the assembly.
    guard = [docs = workspace_state->Documents()](const Context& ctx, std::string_view project) {
      return docs->RequireWorkflowWritable(ctx, project);
    };
  }
  // Passes the guard by copy because the flow run service below needs it too; only that last use
  // moves it.
  workflow_documents = std::make_shared<service::workflow::Service>(
      workspace_repos.workflow_documents, InitializationError(), guard);

  // The generation module is lent as a raw pointer and stays owned by the assembly. The adapters
  // below each take just the ports they need from the result.
  const WorkflowPorts ports = BindWorkflowPorts(generation_module.get(), workspace_repos.workspace);
  flow_runs = std::make_shared<service::workflow::FlowRunService>(
      workspace_repos.workflow_flow_runs, prompt_packs,
      std::make_shared<adapters::FlowRouteDefaulterAdapter>(ports.generation),
      adapters::NewWorkflowSubmitter(ports.generation, ports.tasks, ports.projects),
      std::make_shared<adapters::FlowTaskReaderAdapter>(ports.tasks), InitializationError(),
      service::workflow::FlowRunChecks{
          .pack_scope = std::make_shared<adapters::FlowProjectPackScopeAdapter>(flow_pack_scopes),
          .input_validator = adapters::NewWorkflowInputValidator(ports.media, ports.project_assets),
          .project_write_guard = std::move(guard)});
}

}  // namespace pluvo::app
