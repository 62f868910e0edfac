/*
 * Decides for each request whether it gets a project management server, and builds one bound to
 * the session's current run. The dependencies move into one shared block that both the returned
 * factory and the run check of every server it builds keep alive.
 */
#include "services/server/internal/mcpservers/projectmanagement/factory.h"

#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::mcpservers::projectmanagement {

http::mcproutes::ServerFactory ProjectManagementFactory(FactoryDependencies deps) {
  auto shared = std::make_shared<const FactoryDependencies>(std::move(deps));
  return [shared](httpserver::Request& req) -> std::shared_ptr<mcp::sdk::Server> {
    const FactoryDependencies& d = *shared;
    const std::string session = strings::TrimSpaceCopy(req.Query("sessionId"));
    // projectId is tested untrimmed, so even a blank one counts as naming a project.
    if (!req.Query("projectId").empty() || session.empty() ||
        strings::TrimSpace(req.Query("runId")).empty() || !d.store || !d.active_run) {
      return nullptr;
    }
    // The query's runId only has to be present; the server is bound to the run this resolver
    // returns.
    std::optional<std::string> run = d.active_run(req.Context(), session);
    if (!run) return nullptr;
    std::shared_ptr<const service::projects::ProjectMetadataOperations> store = d.store;
    if (const std::string account = domain::AccountID(req.Context()); !account.empty()) {
      // With an account in the context, the server works on that account's view of the store.
      store = std::make_shared<const service::projects::ProjectMetadataOperations>(
          d.store->ForAccount(account));
    }
    Options options{.session_id = session,
                    .run_id = *run,
                    .store = std::move(store),
                    .events = d.events,
                    .authorize = [shared, session, run = *run](const Context& ctx) -> Error {
                      if (ctx.Done()) return ctx.Err();
                      // A newer run in the same session fails too: built for r1, the check refuses
                      // once r2 is active.
                      std::optional<std::string> now = shared->active_run(ctx, session);
                      return now && *now == run ? Error()
                                                : Error("global Agent run is no longer active");
                    }};
    Result<std::shared_ptr<mcp::sdk::Server>> server = NewServer(std::move(options), "http");
    if (!server.ok()) {
      Log().Error("project management MCP unavailable", {{"error", server.error().Message()}});
      return nullptr;
    }
    return *server;
  };
}

}  // namespace pluvo::mcpservers::projectmanagement
