#include "services/server/internal/http/router/router.h"

#include <optional>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/http/middleware/cors.h"
#include "services/server/internal/http/middleware/database_gate.h"
#include "services/server/internal/http/middleware/debug_gate.h"
#include "services/server/internal/http/middleware/edition.h"
#include "services/server/internal/http/middleware/host_check.h"
#include "services/server/internal/http/middleware/origin_url.h"
#include "services/server/internal/http/middleware/recovery.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/middleware/request_logger.h"
#include "services/server/internal/http/middleware/sidecar_token.h"
#include "services/server/internal/http/middleware/web_capabilities.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/system/routes.h"

namespace pluvo::http::router {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Host names, besides the loopback ones, that the local server may be addressed by: those
// of the origins it is configured for.
std::vector<std::string> ConfiguredHosts(const RouterOptions& options) {
  std::vector<std::string> hosts;
  for (const std::string& origin : {options.web_origin, options.health_identity.origin}) {
    if (strings::TrimSpace(origin).empty()) continue;
    if (std::optional<middleware::OriginURL> url = middleware::ParseOriginURL(origin)) {
      if (!url->hostname.empty()) hosts.push_back(url->hostname);
    }
  }
  return hosts;
}

}  // namespace

namespace internal {

httpserver::Router NewBaseRouter(const RouterOptions& options, bool route_gate) {
  httpserver::Router engine;
  // A page that points a name of its own at the loopback address must not reach the
  // local server: the Host check runs before anything else answers.
  if (!options.web_mode) engine.Use(middleware::LocalHostCheck(ConfiguredHosts(options)));
  engine.Use(options.web_mode ? middleware::WebCORS(options.web_origin) : middleware::LocalCORS());
  engine.Use(middleware::SidecarToken(options.sidecar_token, options.agent_bridge_token));
  engine.Use(middleware::Edition(options.edition_name));
  engine.Use(middleware::RequestID());
  engine.Use(middleware::RequestLogger());
  engine.Use(middleware::Recovery(middleware::RecoveryLogger(
      [](Request& req, ResponseWriter& w, int status, std::string_view message) {
        response::Error(req, w, status, message);
      })));
  engine.Use(middleware::WebCapabilities(options.web_mode, route_gate));
  if (!options.debug_routes_enabled) engine.Use(middleware::DebugRouteGate());
  return engine;
}

}  // namespace internal

Result<httpserver::Router> NewUnavailableRouter(system::ReadinessFunc readiness,
                                                const RouterOptions& options) {
  // Nothing is routed before the start: every path answers not ready, in either target.
  httpserver::Router engine = internal::NewBaseRouter(options, /*route_gate=*/false);
  const system::Health health = system::NewHealth(std::move(readiness), options.health_identity,
                                                  options.health_public_message, options.web_mode);
  // The health check reads the readiness under a short lock and encodes a small answer: the
  // event loop that read it answers it, as it is asked often and must answer under load.
  engine.Root().Get("/api/v1/health",
                    [health](Request& req, ResponseWriter& w) { health.HandleHealth(req, w); },
                    {.on_loop = true});
  engine.NoRoute([](Request& req, ResponseWriter& w) {
    response::ErrorWithReason(req, w, 503, "", {}, system::kNotReadyMessage);
  });
  if (Error err = engine.Err()) return err;
  return engine;
}

Result<httpserver::Router> NewRouter(system::StaticTree web_client,
                                     const std::vector<AreaBuilder>& builders,
                                     const RouterOptions& options) {
  const system::SPA spa = system::NewSPA(std::move(web_client));
  Handlers handlers;
  for (const AreaBuilder& build : builders) {
    if (build) build(handlers);
  }
  handlers.feature_routes.push_back(system::Routes(spa));

  httpserver::Router engine = internal::NewBaseRouter(options);
  middleware::AccountLookup account_lookup;
  for (const std::shared_ptr<RuntimeExtension>& extension : options.edition_extensions) {
    if (auto* provider = dynamic_cast<HTTPMiddlewareProvider*>(extension.get())) {
      engine.Use(provider->HTTPMiddleware());
    }
    // The last extension that knows accounts decides.
    if (auto* accounts = dynamic_cast<WebAccountProvider*>(extension.get())) {
      account_lookup = [extension, accounts](const Context& ctx) {
        return accounts->WebAccountID(ctx);
      };
    }
  }
  if (options.database_outage) {
    engine.Use(middleware::DatabaseGate(options.database_outage, options.database_failed));
  }
  engine.Use(middleware::WebAgentBridge(options.web_mode, handlers.authorize_agent_run));
  engine.Use(middleware::WebAccount(options.web_mode, account_lookup,
                                    handlers.require_account_project,
                                    {handlers.require_account_session}));

  routes::Register(engine, handlers);
  for (const std::shared_ptr<RuntimeExtension>& extension : options.edition_extensions) {
    extension->RegisterRoutes(engine, options.extension_services);
  }
  engine.NoRoute([spa](Request& req, ResponseWriter& w) {
    if (strings::HasPrefix(req.Path(), "/api/")) {
      response::ErrorWithReason(req, w, 404, "", {}, kAPIRouteNotFoundMessage);
      return;
    }
    spa.Serve(req, w);
  });
  if (Error err = engine.Err()) return err;
  // The whole table at debug level: what a request can reach, for whoever checks the routes.
  if (const log::Logger logger = Log(); logger.Enabled(log::kDebug)) {
    const auto routes = engine.Routes();
    for (const auto& [method, pattern] : routes) {
      logger.Debug("route registered", {{"method", method}, {"path", pattern}});
    }
    logger.Debug("route table registered", {{"routes", routes.size()}});
  }
  return engine;
}

}  // namespace pluvo::http::router
