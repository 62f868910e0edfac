/*
 * Connects each handler type of this package to its URL paths. A Routes overload takes a handler
 * by value and binds it to the RegisterRoutes overload of the same type, giving a FeatureRoutes
 * value. RegisterRoutes then adds the paths to the groups it is passed, API endpoints to the api
 * group and public files to the root group. Each route lambda holds its own copy of the handler,
 * so it does not depend on the lifetime of the reference passed in.
 */
#include "services/server/internal/http/system/routes.h"

#include <utility>

namespace pluvo::http::system {

using httpserver::Request;
using httpserver::ResponseWriter;

// The lambda is not mutable, so its captured copy is const and the handler methods called this way
// must be const members. The same holds for the overloads below.
void RegisterRoutes(routes::APIGroups& groups, const Health& handler) {
  const Health health = handler;
  groups.api.Get("/health",
                 [health](Request& req, ResponseWriter& w) { health.HandleHealth(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const Announcements& handler) {
  const Announcements a = handler;
  groups.api.Get("/announcements", [a](Request& req, ResponseWriter& w) { a.HandleList(req, w); });
  groups.api.Get("/announcements/latest",
                 [a](Request& req, ResponseWriter& w) { a.HandleLatest(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const ActiveTasks& handler) {
  const ActiveTasks t = handler;
  groups.api.Get("/system/active-tasks",
                 [t](Request& req, ResponseWriter& w) { t.HandleActiveTasks(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const Capabilities& handler) {
  const Capabilities c = handler;
  groups.api.Get("/capabilities",
                 [c](Request& req, ResponseWriter& w) { c.HandleListCapabilities(req, w); });
}

// Each of the two routes captures a separate copy, so state is common to them only if the
// handler's members share it when copied.
void RegisterRoutes(routes::APIGroups& groups, const SystemPrompts& handler) {
  const SystemPrompts p = handler;
  groups.api.Get("/debug/system-prompts",
                 [p](Request& req, ResponseWriter& w) { p.HandleList(req, w); });
  groups.api.Get("/debug/agent-runs/report",
                 [p](Request& req, ResponseWriter& w) { p.HandleRunReport(req, w); });
}

// The one POST route here; the others answer GET.
void RegisterRoutes(routes::APIGroups& groups, const InternalEvents& handler) {
  const InternalEvents e = handler;
  groups.api.Post("/internal/events/publish",
                  [e](Request& req, ResponseWriter& w) { e.HandleInternalPublishEvent(req, w); });
}

// The web client's public files, outside the API and its guard.
void RegisterRoutes(routes::APIGroups& groups, const SPA& handler) {
  const SPA spa = handler;
  // One lambda is copied into three routes, so ServePublicAsset has only the request to tell which
  // file is wanted.
  auto serve_public = [spa](Request& req, ResponseWriter& w) { spa.ServePublicAsset(req, w); };
  groups.root.Get("/assets/*assetPath", serve_public);
  groups.root.Get("/favicon.png", serve_public);
  groups.root.Get("/icon.png", serve_public);
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(Health handler) {
  // The explicit type argument selects the overload taking const Health& from the seven that
  // &RegisterRoutes could mean.
  return routes::BindRoutes<Health>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(Announcements handler) {
  return routes::BindRoutes<Announcements>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(ActiveTasks handler) {
  return routes::BindRoutes<ActiveTasks>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(Capabilities handler) {
  return routes::BindRoutes<Capabilities>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(SystemPrompts handler) {
  return routes::BindRoutes<SystemPrompts>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(InternalEvents handler) {
  return routes::BindRoutes<InternalEvents>(&RegisterRoutes, std::move(handler));
}
// A new handler type needs both halves: a RegisterRoutes overload with its paths and a Routes
// overload that names the type.
routes::FeatureRoutes Routes(SPA handler) {
  return routes::BindRoutes<SPA>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::system
