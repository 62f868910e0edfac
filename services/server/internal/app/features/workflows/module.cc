/*
 * Builds the canvas and flow run services, then hands back a routes function that later adds their
 * HTTP routes to the router's handlers. Both services get the same write guard, and the run
 * service reaches the generation side through the ports bound here. Nothing in Start returns an
 * error: an absent generation module is bound anyway and shows up when a port is called.
 */
#include "services/server/internal/app/features/workflows/module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "services/server/internal/app/features/workflows/workflow_ports.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/generationwiring/workflow/flow_generation_adapter.h"
#include "services/server/internal/app/generationwiring/workflow/flow_input_validator.h"
#include "services/server/internal/app/generationwiring/workflow/flow_project_pack_scope_adapter.h"
#include "services/server/internal/app/generationwiring/workflow/flow_route_defaulter_adapter.h"
#include "services/server/internal/app/generationwiring/workflow/flow_task_reader_adapter.h"
#include "services/server/internal/app/generationwiring/workflow/project_pack_scope_port.h"
#include "services/server/internal/http/workflow/routes.h"
#include "services/server/internal/http/workflow/workflow.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workflow/flow_run_service.h"
#include "services/server/internal/service/workflow/workflow_document_service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::workflowsmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  namespace adapters = generationwiring::workflow;
  service::workflow::ProjectWriteGuard guard;
  // Without workspace state or its documents the guard stays default-constructed, and both
  // services receive it that way.
  if (shared.workspace_state && shared.workspace_state->Documents()) {
    // Captures the result of Documents() by value, so the guard doesn't refer back to shared once
    // Start has returned.
    guard = [docs = shared.workspace_state->Documents()](const Context& ctx,
                                                         std::string_view project) {
      return docs->RequireWorkflowWritable(ctx, project);
    };
  }
  // Passes guard as an lvalue because the run service below still needs it; that later std::move
  // has to remain its last use.
  auto canvases = std::make_shared<service::workflow::Service>(
      shared.workspace_repos.workflow_documents, shared.services_err, guard);

  // The raw module pointer is only read during this call: the ports take their own shared pointers
  // to its services. A null module is accepted.
  const WorkflowPorts ports =
      BindWorkflowPorts(shared.generation.get(), shared.workspace_repos.workspace);
  auto flow_pack_scopes =
      std::make_shared<const adapters::ProjectPackScopePort>(shared.pack_scopes);
  // Built even when prompt_packs is null; in that case the routes function never hands it to a
  // route.
  auto runs = std::make_shared<service::workflow::FlowRunService>(
      shared.workspace_repos.workflow_flow_runs, shared.prompt_packs,
      std::make_shared<adapters::FlowRouteDefaulterAdapter>(ports.generation),
      adapters::NewWorkflowSubmitter(ports.generation, ports.tasks, ports.projects),
      std::make_shared<adapters::FlowTaskReaderAdapter>(ports.tasks), shared.services_err,
      service::workflow::FlowRunChecks{
          .pack_scope = std::make_shared<adapters::FlowProjectPackScopeAdapter>(flow_pack_scopes),
          .input_validator = adapters::NewWorkflowInputValidator(ports.media, ports.project_assets),
          .project_write_guard = std::move(guard)});

  std::shared_ptr<const service::workflow::FlowCatalogService> catalog = shared.prompt_packs;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes = shared.pack_scopes;
  // Captures shared pointers by value, so the services live as long as the routes function,
  // whenever the router calls it.
  return Feature{.routes = [canvases, catalog, runs, scopes](http::router::Handlers& handlers) {
    handlers.feature_routes.push_back(
        http::workflow::Routes(http::workflow::NewWorkflowDocuments(canvases)));
    if (catalog) {
      handlers.feature_routes.push_back(
          http::workflow::Routes(http::workflow::NewFlows(catalog, runs, scopes)));
    }
  }};
}

}  // namespace pluvo::app::workflowsmodule
