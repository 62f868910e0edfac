/*
 * Assembles the agent debug routes from whichever shared services exist. DebugHandler fills a set
 * of callbacks over them, and Start wraps those in a route area without a loop. Without the store
 * there are no routes at all; without the runs repository, the agent API or the chat service, only
 * the callbacks that need it stay unset. The callbacks hold shared pointers of their own, because
 * the context they were taken from is valid only during Start.
 */
#include "services/server/internal/app/features/agentdebug/module.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/debug/agent_debug.h"
#include "services/server/internal/http/debug/routes.h"
#include "services/server/internal/repository/agents/coordinator_state_store.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::agentdebugmodule {

namespace {

Error AgentDebugUnavailable() { return Errorf("Agent unavailable"); }

}  // namespace

// A session is reached through the agent application, so that its account and project checks
// hold here as on the agent routes; a run only inside the session found.
std::optional<http::debug::AgentDebug> DebugHandler(const FeatureContext& shared) {
  std::shared_ptr<service::agentdebug::Store> store = shared.agent_debug;
  if (!store) return std::nullopt;
  std::shared_ptr<http::agentroutes::API> api = shared.agent_api;
  // Chat is reached through the workspace state, so a missing state counts as a missing chat
  // service.
  std::shared_ptr<service::chat::Service> chat =
      shared.workspace_state ? shared.workspace_state->Chat() : nullptr;
  std::shared_ptr<service::agentapp::AgentApplication> application = shared.agent_application;
  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> runs =
      shared.workspace_repos.agent_coordinator_state;
  http::debug::AgentDebug debug{.store = store};
  // Both authorisation callbacks are set even without the agent application: they then answer an
  // error, so its absence refuses the session or run asked for.
  debug.authorize_session = [application](const Context& ctx, std::string_view project_id,
                                          std::string_view session_id) -> Error {
    if (!application) return AgentDebugUnavailable();
    return application->Session(ctx, project_id, session_id).error();
  };
  debug.authorize = [application](const Context& ctx,
                                  const service::agentdebug::Scope& scope) -> Result<agent::Run> {
    if (!application) return AgentDebugUnavailable();
    // Run is given no project id, so this lookup is where scope.project_id counts; it has to come
    // first and succeed.
    PLUVO_TRY(application->Session(ctx, scope.project_id, scope.session_id).error());
    return application->Run(ctx, scope.session_id, scope.run_id);
  };
  if (runs) {
    debug.runs = [runs](const Context& ctx, std::string_view project_id,
                        std::string_view session_id, std::string_view cursor_run_id, int limit) {
      return runs->ListDebugRuns(ctx, project_id, session_id, cursor_run_id, limit);
    };
  }
  if (api) {
    debug.report = [api](const Context& ctx, std::string_view project_id,
                         std::string_view session_id,
                         std::string_view run_id) -> Result<std::string> {
      PLUVO_ASSIGN_OR_RETURN(http::agentroutes::AgentRunReport report,
                             api->ReadAgentRunReport(ctx, project_id, session_id, run_id));
      // Encoding here lets a failed read and a failed encoding both reach the caller as the error
      // of one string result.
      return json::MarshalChecked(report);
    };
  }
  if (chat) {
    debug.messages = [chat](const Context& ctx, std::string_view project_id,
                            std::string_view session_id, std::string_view run_id) {
      return chat->ReadRunDebugMessages(ctx, project_id, session_id, run_id);
    };
    debug.tool_messages = [chat](const Context& ctx, std::string_view project_id,
                                 std::string_view session_id, std::string_view run_id) {
      return chat->ReadRunToolMessages(ctx, project_id, session_id, run_id);
    };
  }
  return debug;
}

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  // The handler is built once, while Start runs, and the closure keeps it. A missing store makes
  // the area add nothing and does not fail the start.
  return Feature{.routes = [debug = DebugHandler(shared)](http::router::Handlers& handlers) {
    if (debug) handlers.feature_routes.push_back(http::debug::Routes(*debug));
  }};
}

}  // namespace pluvo::app::agentdebugmodule
