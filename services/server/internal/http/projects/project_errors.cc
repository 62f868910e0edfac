#include "services/server/internal/http/projects/project_errors.h"

#include "packages/base/log.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"

namespace pluvo::http::projects {

namespace lifecycle = service::projects;

void WriteProjectInternalError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

void WriteProjectMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err) {
  if (Is(err, lifecycle::ErrProjectNameRequired)) {
    return response::Error(req, w, 400, kProjectNameRequiredMessage);
  }
  if (Is(err, lifecycle::ErrProjectInTrash)) {
    return response::Error(req, w, 409, kProjectInTrashMessage);
  }
  WriteProjectInternalError(req, w, err);
}

void WriteProjectLifecycleError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const Error& err) {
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
