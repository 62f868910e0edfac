// ProjectConfigs: the handlers of a project's configuration (the default preset per
// document category). Reads and saves go to the request's store; every store failure is
// answered by response::Fail.
//
//   ProjectConfigs configs = NewProjectConfigs(store);
//   project.Get("/config", [configs](auto& req, auto& w) {
//     configs.HandleGetProjectConfig(req, w);
//   });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/projects/stores.h"

namespace pluvo::http::projects {

class ProjectConfigs {
 public:
  explicit ProjectConfigs(std::shared_ptr<ProjectConfigStore> store);

  // GET /projects/:projectId/config: the ProjectConfig.
  void HandleGetProjectConfig(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PATCH /projects/:projectId/config with {overview: {categoryDefaults}}: the config and
  // whether the save changed it.
  void HandlePatchProjectConfig(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<ProjectConfigStore> store_;
};

[[nodiscard]] ProjectConfigs NewProjectConfigs(std::shared_ptr<ProjectConfigStore> store);

}  // namespace pluvo::http::projects
