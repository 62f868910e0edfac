// The two routers the server answers through. The not-ready router answers while the
// application is starting, has failed or is closing: health, and 503 "服务尚未就绪" for
// everything else. The full router holds the API, the edition extensions' routes and the
// web client. Both run one fixed middleware chain first:
//
//   [Host check (desktop)] cross-origin check, sidecar token, edition header, request id,
//   request log, panic recovery, web capability gate, debug-route gate (when hidden)
//
// and the full router then runs the extensions' middlewares, the web agent bridge and the
// web account check before the route's handler or the no-route answer.
//
//   PLUVO_ASSIGN_OR_RETURN(httpserver::Router starting,
//                          NewUnavailableRouter([&] { return app.ReadinessError(); }, opts));
//   PLUVO_ASSIGN_OR_RETURN(httpserver::Router full, NewRouter(web_client, builders, opts));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/httpserver/router.h"
#include "services/server/internal/http/router/handlers.h"
#include "services/server/internal/http/router/runtime_extension.h"
#include "services/server/internal/http/system/health.h"
#include "services/server/internal/http/system/static_tree.h"

namespace pluvo::http::router {

inline constexpr std::string_view kAPIRouteNotFoundMessage = "api route not found";

// Derived once from the server configuration.
struct RouterOptions {
  bool debug_routes_enabled = false;  // debug options on and not the web target
  bool web_mode = false;
  std::string web_origin;
  std::string sidecar_token;
  std::string agent_bridge_token;
  std::string edition_name;
  system::HealthIdentity health_identity;
  // The public text of a readiness error for the health answer.
  system::PublicMessageFunc health_public_message;
  // Why the database cannot be reached, when it cannot: the full router then answers API
  // requests 503 "database unavailable". Unset: no such gate.
  std::function<Error()> database_outage;
  // Told when a request met the database out of reach; optional.
  std::function<void(const Error&)> database_failed;
  std::vector<std::shared_ptr<RuntimeExtension>> edition_extensions;
  RuntimeExtensionServices extension_services;
};

namespace internal {
// The engine with the common middleware chain installed; without route_gate the web
// target's capability gate only marks the answers.
[[nodiscard]] httpserver::Router NewBaseRouter(const RouterOptions& options,
                                               bool route_gate = true);
}  // namespace internal

// Health at GET /api/v1/health (reporting readiness), 503 "服务尚未就绪" for every other
// request (the web target's route gate does not apply: no route is served yet).
[[nodiscard]] Result<httpserver::Router> NewUnavailableRouter(system::ReadinessFunc readiness,
                                                              const RouterOptions& options);

// The full router over the compiled-in web client and the bag the builders fill, in order.
// With a database outage function, the database gate runs after the extensions'
// middlewares and before the account checks.
// A path under "/api/" that no route matches answers 404 "api route not found"; any other
// path gets the web client.
[[nodiscard]] Result<httpserver::Router> NewRouter(system::StaticTree web_client,
                                                   const std::vector<AreaBuilder>& builders,
                                                   const RouterOptions& options);

}  // namespace pluvo::http::router
