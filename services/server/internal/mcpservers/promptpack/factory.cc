/*
 * Decides for each HTTP request whether it gets a prompt pack server, and builds one if so. The
 * session and run named in the query must match the run that the runtime reports as active for
 * that session. Both a refusal and a failed build are logged and return nullptr.
 */
#include "services/server/internal/mcpservers/promptpack/factory.h"

#include <optional>
#include <string>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"

namespace pluvo::mcpservers::promptpack {

http::mcproutes::ServerFactory PromptPackServerFactory(PromptPackRouteDeps deps) {
  // The dependencies move into one shared constant value, so copies of the returned factory share
  // it and it outlives this call.
  auto shared = std::make_shared<const PromptPackRouteDeps>(std::move(deps));
  return [shared](httpserver::Request& req) -> std::shared_ptr<mcp::sdk::Server> {
    const PromptPackRouteDeps& d = *shared;
    if (!d.runtime) return nullptr;
    protocol::DocumentConfig config = protocol::DocumentMCPConfigFromHTTPRequest(req, *d.runtime);
    // The agent's own run id, not the corrected one: a run that is no longer the session's
    // active global run is refused.
    const std::string session = strings::TrimSpaceCopy(req.Query("sessionId"));
    const std::string run = strings::TrimSpaceCopy(req.Query("runId"));
    std::optional<std::string> active;
    // If the runtime is no resolver, or the session is blank, active stays empty and the check
    // below refuses the request.
    if (auto* resolver = dynamic_cast<protocol::ActiveAgentRunResolver*>(d.runtime.get());
        resolver != nullptr && !session.empty()) {
      active = resolver->ResolveActiveAgentRunID(req.Context(), session, "");
    }
    // With r2 active, a request that names r1 is refused.
    if (!active || run.empty() || *active != run) {
      Log().Warn("prompt pack mcp rejected outside an active global agent run",
                 {{"session_id", session}, {"run_id", run}});
      return nullptr;
    }
    // Replaces the ids in the config with the pair that was just checked, so the server is bound
    // to exactly that run.
    config.session_id = session;
    config.run_id = run;
    Result<std::shared_ptr<mcp::sdk::Server>> server = NewGlobalPromptPackServer(
        d.packs, d.skills, d.selections, d.plugins, config.events, "http", config);
    if (!server.ok()) {
      Log().Error("prompt pack mcp http server unavailable",
                  {{"session_id", session}, {"run_id", run}, {"error", server.error().Message()}});
      return nullptr;
    }
    return *server;
  };
}

}  // namespace pluvo::mcpservers::promptpack
