#include "services/server/internal/http/projects/projects.h"

#include <optional>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/http/projects/project_errors.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"

namespace pluvo::http::projects {

using httpserver::Request;
using httpserver::ResponseWriter;
using service::projects::CreateWorkspaceProjectRequest;
using service::projects::ProjectChange;
using service::projects::UpdateWorkspaceProjectRequest;

Projects::Projects(std::shared_ptr<ProjectStore> store, IDGenerator new_id)
    : store_(std::move(store)), new_id_(std::move(new_id)) {}

Projects NewProjects(std::shared_ptr<ProjectStore> store, IDGenerator new_id) {
  return Projects(std::move(store), std::move(new_id));
}

namespace {

void LeaveOutDirectories(service::projects::Project& project) {
  project.project_dir.clear();
  project.relative_dir.clear();
  project.original_project_dir.clear();
  project.trash_project_dir.clear();
}

}  // namespace

Projects Projects::WithoutServerPaths() const {
  Projects copy = *this;
  copy.without_server_paths_ = true;
  return copy;
}

void Projects::Answer(Request& req, ResponseWriter& w, service::projects::Project project) const {
  if (without_server_paths_) LeaveOutDirectories(project);
  response::OK(req, w, project);
}

void Projects::HandleListProjects(Request& req, ResponseWriter& w) const {
  std::shared_ptr<ProjectStore> store = RequestStore(req, w, store_);
  if (!store) return;
  const std::string query = req.Query("status");
  const std::string_view status = strings::TrimSpace(query);
  Result<service::projects::ProjectList> list =
      status.empty() ? store->ListProjects(req.Context())
                     : store->ListProjectsByStatus(req.Context(), status);
  if (!list.ok()) return WriteProjectInternalError(req, w, list.error());
  if (without_server_paths_) {
    list->workspace_dir.clear();
    list->database_path.clear();
    for (service::projects::Project& project : list->projects) LeaveOutDirectories(project);
  }
  response::OK(req, w, *list);
}

void Projects::HandleCreateProject(Request& req, ResponseWriter& w) const {
  std::shared_ptr<ProjectStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<CreateWorkspaceProjectRequest> body =
      request::DecodeJSON<CreateWorkspaceProjectRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  std::string id;
  if (new_id_) {
    Result<std::string> made = new_id_(kProjectIDPrefix);
    if (!made.ok()) return WriteProjectInternalError(req, w, made.error());
    id = *made;
  }
  Result<service::projects::Project> project = store->CreateProject(req.Context(), id, *body);
  if (!project.ok()) {
    if (WriteProjectTooLarge(req, w, project.error())) return;
    // The store names the refused field in its text, and that text is meant for the user.
    if (strings::Contains(project.error().Message(), "projectDir")) {
      return response::ErrorFromStatus(req, w, 400, project.error());
    }
    return WriteProjectInternalError(req, w, project.error());
  }
  Answer(req, w, std::move(project).value());
}

void Projects::HandleGetProjectMetadata(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::shared_ptr<ProjectStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<service::projects::ProjectSummary> summary = store->GetProjectMetadata(req.Context(), *id);
  if (!summary.ok()) {
    static const response::ErrorTable table(
        {{service::projects::ErrProjectNotFound,
          {.status = 404, .message = std::string(kProjectMetadataNotFoundMessage)}}});
    return table.Answer(req, w, summary.error());
  }
  response::OK(req, w, *summary);
}

void Projects::HandleUpdateProject(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "projectId", "projectId");
  if (!id) return;
  std::shared_ptr<ProjectStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<UpdateWorkspaceProjectRequest> body =
      request::DecodeJSON<UpdateWorkspaceProjectRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<ProjectChange> change = store->UpdateProject(req.Context(), *id, *body);
  if (!change.ok()) return WriteProjectMutationError(req, w, change.error(), Paths());
  if (!change->changed) return response::Error(req, w, 404, kProjectNotFoundMessage);
  Answer(req, w, std::move(change->project));
}

void Projects::HandleLifecycle(Request& req, ResponseWriter& w, LifecycleCall call) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "projectId", "projectId");
  if (!id) return;
  std::shared_ptr<ProjectStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<ProjectChange> change = ((*store).*call)(req.Context(), *id);
  if (!change.ok()) return WriteProjectLifecycleError(req, w, change.error(), Paths());
  if (!change->changed) return response::Error(req, w, 404, kProjectNotFoundMessage);
  Answer(req, w, std::move(change->project));
}

void Projects::HandleDeleteProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectStore::DeleteProject);
}

void Projects::HandleArchiveProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectStore::ArchiveProject);
}

void Projects::HandleRestoreProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectStore::RestoreProject);
}

void Projects::HandlePermanentlyDeleteProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectStore::PermanentlyDeleteProject);
}

}  // namespace pluvo::http::projects
