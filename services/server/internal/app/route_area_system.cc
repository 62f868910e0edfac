/*
 * Builds the system area: health, announcements, active tasks, capabilities, system prompts and
 * internal events. Helpers turn the optional agent API and generation service into callbacks.
 * Without a service its callback stays empty, but the handlers are still made, except for internal
 * events, which need the API. The callbacks hold their services by value because they are called
 * after the setup is over.
 */
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/app/httpapi/api.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/system/endpoints.h"
#include "services/server/internal/service/activity/activity.h"
#include "services/server/internal/service/announcement/announcement.h"
#include "services/server/internal/service/capability/capability.h"
#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::app {

namespace promptcatalog = ::pluvo::service::promptcatalog;

// Lists the system prompts first and then the entries of the extra loader, each group in its own
// order. An error from either source ends the load, so a caller never gets a partial list. An
// empty loader is allowed and adds nothing.
Result<std::vector<promptcatalog::Entry>> LoadSystemPromptSources(
    const Context& ctx, const promptcatalog::Loader& more) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<promptcatalog::Entry> entries,
                         promptcatalog::FromSystemPrompts(ctx));
  if (more) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<promptcatalog::Entry> rest, more(ctx));
    for (promptcatalog::Entry& e : rest) entries.push_back(std::move(e));
  }
  return entries;
}

namespace {

http::system::ActiveTasks NewActiveTasksHandlers(const SystemEndpointServices& s) {
  service::activity::AgentTaskReader agents;
  if (s.api) {
    // The count is the number of sessions in the listing. If the listing fails, the error is
    // returned and not counted as zero.
    agents = [api = s.api](const Context& ctx) -> Result<int64_t> {
      PLUVO_ASSIGN_OR_RETURN(auto running, api->ListRunningAgentSessions(ctx));
      return static_cast<int64_t>(running.size());
    };
  }
  service::activity::GenerationTaskCounter generation;
  if (s.generation) {
    generation = [g = s.generation](const Context& ctx) { return g->CountActiveGenerationTasks(ctx); };
  }
  // Either callback may be empty at this point, depending on which services were given.
  return http::system::ActiveTasks(
      std::make_shared<service::activity::Service>(std::move(agents), std::move(generation)));
}

http::system::Capabilities NewCapabilityHandlers(const SystemEndpointServices& s) {
  namespace cap = service::capability;
  cap::CatalogRouteSource routes;
  cap::RoutePredicate configured;
  if (s.generation) {
    // The catalog is read on each call and not once at setup. Only the id and kind of each route
    // are copied out, so nothing keeps hold of the snapshot.
    routes = [g = s.generation] {
      std::vector<cap::CatalogRoute> out;
      for (const auto& route : g->Catalog().GenerationCatalogSnapshot().routes) {
        out.push_back({.id = route.id, .kind = route.kind});
      }
      return out;
    };
    configured = [g = s.generation](const std::string& id) { return g->RouteConfigured(id); };
  }
  // Without a generation service both the route source and the predicate are passed on empty.
  return http::system::Capabilities(std::make_shared<cap::Service>(
      std::make_shared<cap::Registry>(std::move(routes)), std::move(configured)));
}

http::system::SystemPrompts NewSystemPromptHandlers(const SystemEndpointServices& s) {
  // Captures a copy of the extra loader and not the services, which are only a reference here and
  // may be gone when the catalog loads.
  auto catalog = std::make_shared<promptcatalog::Service>(promptcatalog::NewService(
      [more = s.more_system_prompts](const Context& ctx) {
        return LoadSystemPromptSources(ctx, more);
      }));
  http::system::SystemPrompts prompts(std::move(catalog));
  // Without the agent API the prompts can still be listed; they just get no source of run reports.
  if (!s.api) return prompts;
  // The return type has to be written out: the macros return errors and the last line a json::Raw,
  // so it could not be deduced.
  return prompts.WithRunReports([api = s.api](const Context& ctx, std::string_view project_id,
                                              std::string_view session_id,
                                              std::string_view run_id) -> Result<json::Raw> {
    PLUVO_ASSIGN_OR_RETURN(httpapi::AgentRunReport report,
                           api->ReadAgentRunReport(ctx, project_id, session_id, run_id));
    // An encoding failure comes back as an error, like a failure to read the report.
    PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(report));
    return json::Raw(std::move(encoded));
  });
}

}  // namespace

http::router::AreaBuilder SystemRouteArea(http::system::ReadinessFunc readiness,
                                          const http::router::RouterOptions& options,
                                          SystemEndpointServices services) {
  // Copied out of the options because the builder may run after that reference has ended.
  const http::system::HealthIdentity identity = options.health_identity;
  const http::system::PublicMessageFunc public_message = options.health_public_message;
  return [readiness, identity, public_message,
          services = std::move(services)](http::router::Handlers& handlers) {
    handlers.health = http::system::NewHealth(readiness, identity, public_message);
    handlers.announcements = http::system::Announcements(
        service::announcement::NewService(services.announcement_base_url));
    handlers.active_tasks = NewActiveTasksHandlers(services);
    handlers.capabilities = NewCapabilityHandlers(services);
    handlers.system_prompts = NewSystemPromptHandlers(services);
    // Without the agent API there is nothing to publish to, so this slot is left untouched.
    if (services.api) {
      handlers.internal_events = http::system::InternalEvents(
          services.bridge_token,
          [api = services.api](std::string_view raw) { return api->PublishInternalAgentEvent(raw); });
    }
  };
}

}  // namespace pluvo::app
