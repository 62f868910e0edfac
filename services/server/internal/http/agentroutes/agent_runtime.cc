// The runtime configuration endpoints and their answers to model-catalog failures.
#include "services/server/internal/http/agentroutes/agent_runtime.h"

#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"

namespace pluvo::http::agentroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

// An empty function is accepted here; the handlers then answer 503 rather than call it.
AgentRuntime NewAgentRuntime(InspectAgentRuntimeFunc inspect) {
  return AgentRuntime(std::move(inspect));
}

// The inspector is tested before the path parameter, so without one the answer is 503 even when
// the project id is missing too.
void AgentRuntime::HandleAgentRuntimeConfig(Request& req, ResponseWriter& w) const {
  if (!inspect_) {
    response::Fail(req, w, 503, kAgentRuntimeUnavailableMessage,
                   Error("agent runtime config inspector is unavailable"));
    return;
  }
  std::optional<std::string> project = request::RequiredPathParam(req, w, "projectId", "projectId");
  if (!project) return;
  Answer(req, w, *project);
}

// The empty project id stands for the global agent. Answer makes the inspector check for this
// route.
void AgentRuntime::HandleGlobalAgentRuntimeConfig(Request& req, ResponseWriter& w) const {
  Answer(req, w, "");
}

// Every path writes exactly one response and returns, and the tests run from the most specific
// failure to the general one.
void AgentRuntime::Answer(Request& req, ResponseWriter& w, std::string_view project_id) const {
  // Calling an empty std::function would throw std::bad_function_call, and the global route
  // arrives here unchecked.
  if (!inspect_) {
    response::Fail(req, w, 503, kAgentRuntimeUnavailableMessage,
                   Error("agent runtime config inspector is unavailable"));
    return;
  }
  Result<service::agentapp::engine::AgentRuntimeConfigResponse> config =
      inspect_(req.Context(), project_id);
  if (config.ok()) {
    response::OK(req, w, *config);
    return;
  }
  // What is missing on this machine is said as it is: nobody can fix it from the logs.
  if (const auto* missing = As<service::agentapp::engine::pi::PiRuntimeMissing>(config.error())) {
    response::Fail(req, w, 503, missing->message, config.error());
    return;
  }
  // Null when the error is of another kind; the test below must come before any use of catalog.
  const domain::AgentModelCatalogError* catalog =
      As<domain::AgentModelCatalogError>(config.error());
  // Only an account is told why its model catalog failed; the desktop reads its logs.
  if (domain::AccountID(req.Context()).empty() || !catalog) {
    response::Fail(req, w, 503, kAgentRuntimeUnavailableMessage, config.error());
    return;
  }
  response::Params params;
  // The status is passed on only when there is one: 429 becomes "429", while 0 leaves the
  // parameter out.
  if (catalog->upstream_status > 0) params["status"] = std::to_string(catalog->upstream_status);
  // The reason picks the status and also ends the code: "benefit_source_required" gives 409 with
  // "agent.models.benefit_source_required", and any other reason gives 503.
  const int status = catalog->reason == "benefit_source_required" ? 409 : 503;
  response::ErrorWithReason(req, w, status, "agent.models." + catalog->reason, params,
                            catalog->Error());
}

}  // namespace pluvo::http::agentroutes
