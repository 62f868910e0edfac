/*
 * Maps the URL paths of the project area onto handler methods. Each RegisterRoutes overload takes
 * one handler type and adds its paths to the API group or the project group, through lambdas that
 * forward the request and the response writer. Each Routes overload pairs a handler with its
 * RegisterRoutes in a FeatureRoutes value, so no path is added until the route table runs that
 * value over the groups.
 */
#include "services/server/internal/http/projects/routes.h"

#include <utility>

namespace pluvo::http::projects {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterRoutes(routes::APIGroups& groups, const Projects& handler) {
  // The lambdas capture this copy by value, so they can still serve requests after the handler
  // passed in by reference is gone.
  const Projects p = handler;
  groups.api.Get("/projects",
                 [p](Request& req, ResponseWriter& w) { p.HandleListProjects(req, w); });
  groups.api.Get("/projects/:projectId/metadata",
                 [p](Request& req, ResponseWriter& w) { p.HandleGetProjectMetadata(req, w); });
  groups.api.Post("/projects",
                  [p](Request& req, ResponseWriter& w) { p.HandleCreateProject(req, w); });
  // Paths on this group are relative to one project, so "" is the project itself: PATCH
  // /api/v1/projects/p1 reaches HandleUpdateProject.
  httpserver::RouteGroup& project = groups.project;
  project.Patch("", [p](Request& req, ResponseWriter& w) { p.HandleUpdateProject(req, w); });
  project.Delete("", [p](Request& req, ResponseWriter& w) { p.HandleDeleteProject(req, w); });
  project.Post("/archive",
               [p](Request& req, ResponseWriter& w) { p.HandleArchiveProject(req, w); });
  project.Post("/restore",
               [p](Request& req, ResponseWriter& w) { p.HandleRestoreProject(req, w); });
  project.Delete("/permanent", [p](Request& req, ResponseWriter& w) {
    p.HandlePermanentlyDeleteProject(req, w);
  });
}

void RegisterRoutes(routes::APIGroups& groups, const ProjectConfigs& handler) {
  const ProjectConfigs c = handler;
  groups.project.Get("/config",
                     [c](Request& req, ResponseWriter& w) { c.HandleGetProjectConfig(req, w); });
  groups.project.Patch(
      "/config", [c](Request& req, ResponseWriter& w) { c.HandlePatchProjectConfig(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const ProjectBriefs& handler) {
  const ProjectBriefs b = handler;
  groups.project.Get("/brief",
                     [b](Request& req, ResponseWriter& w) { b.HandleGetProjectBrief(req, w); });
  groups.project.Put("/brief",
                     [b](Request& req, ResponseWriter& w) { b.HandlePutProjectBrief(req, w); });
}

void RegisterRoutes(routes::APIGroups& groups, const ProjectTransfers& handler) {
  const ProjectTransfers t = handler;
  // Both transfer paths sit on the API group and so are spelled from /projects on, unlike
  // "/config" and "/brief", which name only what follows the project.
  groups.api.Post("/projects/import", [t](Request& req, ResponseWriter& w) { t.Import(req, w); });
  groups.api.Get("/projects/:projectId/export",
                 [t](Request& req, ResponseWriter& w) { t.Export(req, w); });
}

// Each names its own handler type: RegisterRoutes is overloaded.
routes::FeatureRoutes Routes(Projects handler) {
  return routes::BindRoutes<Projects>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(ProjectConfigs handler) {
  return routes::BindRoutes<ProjectConfigs>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(ProjectBriefs handler) {
  return routes::BindRoutes<ProjectBriefs>(&RegisterRoutes, std::move(handler));
}
routes::FeatureRoutes Routes(ProjectTransfers handler) {
  return routes::BindRoutes<ProjectTransfers>(&RegisterRoutes, std::move(handler));
}

}  // namespace pluvo::http::projects
