// Projects: the handlers of the project list, creation, the metadata card and the
// lifecycle of one project (rename, trash, archive, restore, delete for good). Each
// request picks its store (AccountStore), makes one store call and answers through the
// envelope writers; known failures get their own status and Chinese message.
//
//   Projects projects = NewProjects(std::make_shared<LifecycleService>(lifecycle),
//                                   std::make_shared<ProjectMetadataOperations>(metadata),
//                                   platform::id::RandomID);
//   api.Get("/projects", [projects](auto& req, auto& w) { projects.HandleListProjects(req, w); });
//   project.Post("/archive", [projects](auto& req, auto& w) {
//     projects.HandleArchiveProject(req, w);
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/projects/project_errors.h"
#include "services/server/internal/http/projects/stores.h"

namespace pluvo::http::projects {

// A new id from a prefix ("project" gives "project-<16 hex digits>"), or an error.
using IDGenerator = std::function<Result<std::string>(std::string_view prefix)>;

inline constexpr std::string_view kProjectIDPrefix = "project";

class Projects {
 public:
  // Without a generator a new project's id is left for the store to choose.
  Projects(std::shared_ptr<ProjectLifecycleStore> store,
           std::shared_ptr<ProjectMetadataStore> metadata, IDGenerator new_id);

  // A copy for the web target, whose answers go to browsers of signed-in accounts: they
  // leave out the workspace directory, the database path and every project directory,
  // and the conflict over another workspace's project names no directory.
  [[nodiscard]] Projects WithoutServerPaths() const;

  // GET /projects: the query value status, trimmed, filters ("all", "archived",
  // "trashed"); without one the active projects.
  void HandleListProjects(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /projects with {name, description, projectDir}.
  void HandleCreateProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /projects/:projectId/metadata; 404 "project not found" for an unknown id.
  void HandleGetProjectMetadata(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PATCH /projects/:projectId with {name}.
  void HandleUpdateProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // DELETE /projects/:projectId: into the trash.
  void HandleDeleteProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleArchiveProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRestoreProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // DELETE /projects/:projectId/permanent: only for a trashed project.
  void HandlePermanentlyDeleteProject(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;

 private:
  using LifecycleCall = Result<service::projects::ProjectChange> (ProjectLifecycleStore::*)(
      const Context&, std::string_view) const;

  void HandleLifecycle(httpserver::Request& req, httpserver::ResponseWriter& w,
                       LifecycleCall call) const;

  ServerPaths Paths() const {
    return without_server_paths_ ? ServerPaths::kLeftOut : ServerPaths::kShown;
  }
  void Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
              service::projects::Project project) const;

  std::shared_ptr<ProjectLifecycleStore> store_;
  std::shared_ptr<ProjectMetadataStore> metadata_;
  IDGenerator new_id_;
  bool without_server_paths_ = false;
};

[[nodiscard]] Projects NewProjects(std::shared_ptr<ProjectLifecycleStore> store,
                                   std::shared_ptr<ProjectMetadataStore> metadata,
                                   IDGenerator new_id);

}  // namespace pluvo::http::projects
