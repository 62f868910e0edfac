/*
 * Binds a plug-in tools server to the project, session and run named in the request's query. The
 * factory and the authorizers it creates share one const copy of the dependencies, which therefore
 * outlives the request. The active run is resolved once here, and again by the authorizer with
 * each call's own context.
 */
#include "services/server/internal/mcpservers/plugintools/factory.h"

#include <utility>

namespace pluvo::mcpservers::plugintools {

http::mcproutes::ServerFactory PluginToolsFactory(FactoryDependencies deps) {
  auto shared = std::make_shared<const FactoryDependencies>(std::move(deps));
  return [shared](httpserver::Request& req) -> std::shared_ptr<mcp::sdk::Server> {
    const FactoryDependencies& d = *shared;
    if (!d.sessions || !d.active_run) return nullptr;
    // Taken exactly as sent: the tool session matches all three exactly.
    const std::string project = req.Query("projectId");
    const std::string session = req.Query("sessionId");
    const std::string run = req.Query("runId");
    std::optional<std::string> active = d.active_run(Context::Background(), session, project);
    if (!active || *active != run) return nullptr;
    std::shared_ptr<service::pluginstore::ToolSession> tools =
        d.sessions->ToolSession(project, session, run);
    if (!tools) return nullptr;
    // Captures the ids by value because tool calls arrive after this function has returned. A
    // context that is already done reports its own error before the run is looked up.
    Authorizer authorize = [shared, session, project, run](const Context& ctx) -> Error {
      if (ctx.Done()) return ctx.Err();
      std::optional<std::string> now = shared->active_run(ctx, session, project);
      return now && *now == run ? Error() : Error("Agent run is no longer active");
    };
    return NewServer(SessionRunner(std::move(tools)), std::move(authorize),
                     {Confirmation(d.selections, project, session, run, d.events)});
  };
}

}  // namespace pluvo::mcpservers::plugintools
