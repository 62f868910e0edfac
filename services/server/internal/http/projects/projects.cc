/*
 * Turns project requests into store calls and store results into envelope answers. A handler stops
 * at the first step that yields nothing, writing no reply of its own after a helper that was
 * handed the response writer. Rename and the four lifecycle actions resolve the path id first,
 * then the store, and read a result's project only after checking its error and its changed flag.
 * One flag, set on a copy, decides whether answers carry server paths, and it reaches the list
 * query, the single-project answer and the error writers separately.
 */
#include "services/server/internal/http/projects/projects.h"

#include <optional>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/http/projects/project_errors.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/request/path_fields.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"

namespace pluvo::http::projects {

using httpserver::Request;
using httpserver::ResponseWriter;
using service::projects::CreateWorkspaceProjectRequest;
using service::projects::ProjectChange;
using service::projects::UpdateWorkspaceProjectRequest;

Projects::Projects(std::shared_ptr<ProjectLifecycleStore> store,
                   std::shared_ptr<ProjectMetadataStore> metadata, IDGenerator new_id)
    : store_(std::move(store)), metadata_(std::move(metadata)), new_id_(std::move(new_id)) {}

Projects NewProjects(std::shared_ptr<ProjectLifecycleStore> store,
                     std::shared_ptr<ProjectMetadataStore> metadata, IDGenerator new_id) {
  return Projects(std::move(store), std::move(metadata), std::move(new_id));
}

// The copy shares both stores with the original through their shared pointers and differs only in
// the flag, so the two can serve different targets over the same data.
Projects Projects::WithoutServerPaths() const {
  Projects copy = *this;
  copy.without_server_paths_ = true;
  return copy;
}

// Takes the project by value because the paths are removed in place; the caller's object is not
// altered.
void Projects::Answer(Request& req, ResponseWriter& w, service::projects::Project project) const {
  if (without_server_paths_) service::projects::LeaveOutServerPaths(project);
  response::OK(req, w, project);
}

void Projects::HandleListProjects(Request& req, ResponseWriter& w) const {
  std::shared_ptr<ProjectLifecycleStore> store = RequestStore(req, w, store_);
  if (!store) return;
  const std::string query = req.Query("status");
  // The list comes back already encoded, so the path choice must go into the store call; Answer
  // works on a Project and could not strip it afterwards.
  Result<service::projects::EncodedProjectList> list =
      store->ListProjectsJSON(req.Context(), query, without_server_paths_);
  if (!list.ok()) return WriteProjectInternalError(req, w, list.error());
  response::OK(req, w, *list);
}

void Projects::HandleCreateProject(Request& req, ResponseWriter& w) const {
  std::shared_ptr<ProjectLifecycleStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<CreateWorkspaceProjectRequest> body =
      request::DecodeJSON<CreateWorkspaceProjectRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // Runs before the store sees the directory, so a refused path creates nothing and no id is
  // generated for it.
  if (Error bad = request::RefuseControlBytesInPaths({{"projectDir", body->project_dir}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  std::string id;
  // An empty std::function tests false, which leaves id as "" and hands the choice to the store. A
  // generator that fails ends the request before any project is created.
  if (new_id_) {
    Result<std::string> made = new_id_(kProjectIDPrefix);
    if (!made.ok()) return WriteProjectInternalError(req, w, made.error());
    id = *made;
  }
  Result<service::projects::Project> project = store->CreateProject(req.Context(), id, *body);
  if (!project.ok()) {
    // The order matters: the size check answers and returns true for its own error, then the text
    // match gives 400, and what remains is an internal error. Rewording a store message so that it
    // loses "projectDir" would turn its 400 into an internal error.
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
  std::shared_ptr<ProjectMetadataStore> store = RequestStore(req, w, metadata_);
  if (!store) return;
  Result<service::projects::ProjectSummary> summary = store->GetProjectMetadata(req.Context(), *id);
  if (!summary.ok()) {
    // Built once, on the first failed lookup, and shared by later requests; C++ makes that
    // initialization safe across threads.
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
  std::shared_ptr<ProjectLifecycleStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<UpdateWorkspaceProjectRequest> body =
      request::DecodeJSON<UpdateWorkspaceProjectRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<ProjectChange> change = store->UpdateProject(req.Context(), *id, *body);
  if (!change.ok()) return WriteProjectMutationError(req, w, change.error(), Paths());
  // A call can succeed and still change nothing; that case becomes 404 here, before the project is
  // read.
  if (!change->changed) return response::Error(req, w, 404, kProjectNotFoundMessage);
  Answer(req, w, std::move(change->project));
}

// The four lifecycle routes differ only in the store method passed as call, which must be a const
// member taking the context and the id.
void Projects::HandleLifecycle(Request& req, ResponseWriter& w, LifecycleCall call) const {
  std::optional<std::string> id = request::RequiredPathParam(req, w, "projectId", "projectId");
  if (!id) return;
  std::shared_ptr<ProjectLifecycleStore> store = RequestStore(req, w, store_);
  if (!store) return;
  // The outer parentheses are required because a function call binds tighter than .*, and
  // shared_ptr offers no ->* of its own.
  Result<ProjectChange> change = ((*store).*call)(req.Context(), *id);
  if (!change.ok()) return WriteProjectLifecycleError(req, w, change.error(), Paths());
  if (!change->changed) return response::Error(req, w, 404, kProjectNotFoundMessage);
  Answer(req, w, std::move(change->project));
}

void Projects::HandleDeleteProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectLifecycleStore::DeleteProject);
}

void Projects::HandleArchiveProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectLifecycleStore::ArchiveProject);
}

void Projects::HandleRestoreProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectLifecycleStore::RestoreProject);
}

// The project's state is not checked here; a refusal by the store comes back as an error and goes
// through the shared lifecycle error writer.
void Projects::HandlePermanentlyDeleteProject(Request& req, ResponseWriter& w) const {
  HandleLifecycle(req, w, &ProjectLifecycleStore::PermanentlyDeleteProject);
}

}  // namespace pluvo::http::projects
