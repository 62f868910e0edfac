#include "services/server/internal/http/projects/project_errors.h"

#include "packages/base/log.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_operation_record.h"
#include "services/server/internal/service/projects/project_workspace.h"

namespace pluvo::http::projects {

namespace lifecycle = service::projects;

void WriteProjectInternalError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

bool WriteProjectTooLarge(httpserver::Request& req, httpserver::ResponseWriter& w,
                          const Error& err) {
  if (!Is(err, lifecycle::ErrProjectManifestTooLarge) &&
      !Is(err, lifecycle::ErrProjectOperationRecordTooLarge)) {
    return false;
  }
  response::Error(req, w, 400, kProjectTooLargeMessage);
  return true;
}

namespace {

// A project deleted for good between the route's guard and the store's own lookup, or never
// registered. An account-bound request gets no such answer: its registry also misses the
// projects of other accounts, and which of those exist stays hidden behind the opaque 500.
bool ProjectGone(const httpserver::Request& req, const Error& err) {
  return Is(err, lifecycle::ErrProjectNotFound) && domain::AccountID(req.Context()).empty();
}

// A project of another workspace on the same database: its text names that workspace.
bool WriteProjectInOtherWorkspace(httpserver::Request& req, httpserver::ResponseWriter& w,
                                  const Error& err, ServerPaths paths) {
  if (!Is(err, lifecycle::ErrProjectInOtherWorkspace)) return false;
  if (paths == ServerPaths::kLeftOut) {
    response::Error(req, w, 409, ProjectInOtherWorkspaceMessage(req.Param("projectId")));
  } else {
    response::Error(req, w, 409, err.Message());
  }
  return true;
}

}  // namespace

std::string ProjectInOtherWorkspaceMessage(std::string_view project_id) {
  return "project " + std::string(project_id) +
         " belongs to another workspace; change it from the server of that workspace";
}

void WriteProjectMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err, ServerPaths paths) {
  if (Is(err, lifecycle::ErrProjectNameRequired)) {
    return response::Error(req, w, 400, kProjectNameRequiredMessage);
  }
  if (WriteProjectTooLarge(req, w, err)) return;
  if (Is(err, lifecycle::ErrProjectInTrash)) {
    return response::Error(req, w, 409, kProjectInTrashMessage);
  }
  if (WriteProjectInOtherWorkspace(req, w, err, paths)) return;
  if (ProjectGone(req, err)) return response::Error(req, w, 404, kProjectNotFoundMessage);
  WriteProjectInternalError(req, w, err);
}

void WriteProjectRecordError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const Error& err) {
  if (ProjectGone(req, err)) return response::Error(req, w, 404, kProjectNotFoundMessage);
  if (WriteProjectTooLarge(req, w, err)) return;
  WriteProjectInternalError(req, w, err);
}

void WriteProjectLifecycleError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const Error& err, ServerPaths paths) {
  if (Is(err, domain::ErrProjectDirectoryInUse)) {
    return WriteProjectDirectoryError(req, w, 409, kProjectDirectoryBusyReason,
                                      kProjectDirectoryBusyMessage, err);
  }
  if (Is(err, domain::ErrProjectDirectoryMoveDenied)) {
    return WriteProjectDirectoryError(req, w, 403, kProjectDirectoryAccessDeniedReason,
                                      kProjectDirectoryAccessDeniedMessage, err);
  }
  if (Is(err, lifecycle::ErrProjectInTrash)) {
    return response::Error(req, w, 409, kProjectInTrashMessage);
  }
  if (Is(err, lifecycle::ErrProjectNotInTrash)) {
    return response::Error(req, w, 409, kProjectNotInTrashMessage);
  }
  if (WriteProjectInOtherWorkspace(req, w, err, paths)) return;
  if (ProjectGone(req, err)) return response::Error(req, w, 404, kProjectNotFoundMessage);
  WriteProjectInternalError(req, w, err);
}

void WriteProjectDirectoryError(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                                std::string_view reason, std::string_view message,
                                const Error& err) {
  Log().Warn(kProjectDirectoryMoveFailedLog, {{"method", req.Method()},
                                              {"path", req.RoutePattern()},
                                              {"status", status},
                                              {"request_id", response::RequestID(req)},
                                              {"reason", reason},
                                              {"error", err}});
  response::ErrorWithReason(req, w, status, reason, {}, message);
}

}  // namespace pluvo::http::projects
