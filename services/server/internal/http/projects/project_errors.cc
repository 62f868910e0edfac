/*
 * Turns errors of project operations into HTTP answers by looking them up in tables of rules.
 * Small builders each pair a sentinel error with an answer, and the writer functions assemble
 * these rules into static tables that are built on first use and shared by later requests. Rule
 * order matters, because an error that wraps two sentinels takes the earlier rule. A rule carries
 * a write callback instead of a fixed message where the answer depends on the request or needs a
 * log entry.
 */
#include "services/server/internal/http/projects/project_errors.h"

#include "packages/base/log.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_operation_record.h"
#include "services/server/internal/service/projects/project_workspace.h"

namespace pluvo::http::projects {

namespace lifecycle = service::projects;

void WriteProjectInternalError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err) {
  // The client sees the fixed message; err is passed along so that its text reaches the log.
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

namespace {

using response::ErrorRule;

ErrorRule TooLargeRule() {
  // Two sentinels share this rule, so exceeding either size limit gives the same 400.
  return {{lifecycle::ErrProjectManifestTooLarge, lifecycle::ErrProjectOperationRecordTooLarge},
          {.status = 400, .message = std::string(kProjectTooLargeMessage)}};
}

ErrorRule InTrashRule() {
  return {lifecycle::ErrProjectInTrash,
          {.status = 409, .message = std::string(kProjectInTrashMessage)}};
}

// A project of another workspace on the same database: its text names that workspace.
ErrorRule InOtherWorkspaceRule(ServerPaths paths) {
  // Without a message or a write callback the answer carries the error's own text, directory
  // included.
  if (paths == ServerPaths::kShown) return {lifecycle::ErrProjectInOtherWorkspace, {.status = 409}};
  return {lifecycle::ErrProjectInOtherWorkspace,
          {.status = 409,
           .write = [](httpserver::Request& req, httpserver::ResponseWriter& w, const Error&) {
             // The id is read from the route, so the handlers must be registered under a pattern
             // that names its parameter projectId.
             response::Error(req, w, 409, ProjectInOtherWorkspaceMessage(req.Param("projectId")));
           }}};
}

// A project deleted for good between the route's guard and the store's own lookup, or never
// registered. An account-bound request gets no such answer: its registry also misses the
// projects of other accounts, and which of those exist stays hidden behind the opaque 500.
ErrorRule ProjectGoneRule() {
  return {lifecycle::ErrProjectNotFound,
          {.status = 404,
           .write = [](httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
             // The table is static, but the account is read from the request's context, so the
             // choice between 404 and 500 is made anew for each answer.
             if (!domain::AccountID(req.Context()).empty()) {
               return WriteProjectInternalError(req, w, err);
             }
             response::Error(req, w, 404, kProjectNotFoundMessage);
           }}};
}

ErrorRule DirectoryRule(const Error& sentinel, int status, std::string_view reason,
                        std::string_view message) {
  // The callback captures reason and message as string views and lives as long as its table, so
  // both must point at text that outlives it, as the constants passed by the callers do.
  return {sentinel,
          {.status = status,
           .write = [status, reason, message](httpserver::Request& req,
                                              httpserver::ResponseWriter& w, const Error& err) {
             WriteProjectDirectoryError(req, w, status, reason, message, err);
           }}};
}

// One table per way of showing server paths.
template <typename Build>
const response::ErrorTable& ForPaths(ServerPaths paths, Build build) {
  // These statics belong to one instantiation, and each lambda has its own type, so the mutation
  // and the lifecycle writer get separate pairs of tables. Both tables are built on the first
  // call, whichever is asked for, so build must depend on nothing but its argument.
  static const response::ErrorTable shown(build(ServerPaths::kShown));
  static const response::ErrorTable left_out(build(ServerPaths::kLeftOut));
  return paths == ServerPaths::kShown ? shown : left_out;
}

}  // namespace

bool WriteProjectTooLarge(httpserver::Request& req, httpserver::ResponseWriter& w,
                          const Error& err) {
  static const response::ErrorTable table({TooLargeRule()});
  // Nothing is written when the rule does not match, which leaves the caller free to answer the
  // error in another way.
  if (!table.Matches(err)) return false;
  table.Answer(req, w, err);
  return true;
}

std::string ProjectInOtherWorkspaceMessage(std::string_view project_id) {
  return "project " + std::string(project_id) +
         " belongs to another workspace; change it from the server of that workspace";
}

void WriteProjectMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err, ServerPaths paths) {
  const response::ErrorTable& table = ForPaths(paths, [](ServerPaths shown) {
    return std::vector<ErrorRule>{
        {lifecycle::ErrProjectNameRequired,
         {.status = 400, .message = std::string(kProjectNameRequiredMessage)}},
        TooLargeRule(),
        InTrashRule(),
        InOtherWorkspaceRule(shown),
        ProjectGoneRule(),
    };
  });
  table.Answer(req, w, err);
}

void WriteProjectRecordError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const Error& err) {
  static const response::ErrorTable table({ProjectGoneRule(), TooLargeRule()});
  table.Answer(req, w, err);
}

void WriteProjectLifecycleError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const Error& err, ServerPaths paths) {
  // The directory rules stand first: an error joining ErrProjectInTrash with
  // ErrProjectDirectoryInUse answers the busy 409 and logs the warning, not the trash 409. Busy
  // also stands before denied, so an error holding both answers 409 and not 403.
  const response::ErrorTable& table = ForPaths(paths, [](ServerPaths shown) {
    return std::vector<ErrorRule>{
        DirectoryRule(domain::ErrProjectDirectoryInUse, 409, kProjectDirectoryBusyReason,
                      kProjectDirectoryBusyMessage),
        DirectoryRule(domain::ErrProjectDirectoryMoveDenied, 403,
                      kProjectDirectoryAccessDeniedReason, kProjectDirectoryAccessDeniedMessage),
        InTrashRule(),
        {lifecycle::ErrProjectNotInTrash,
         {.status = 409, .message = std::string(kProjectNotInTrashMessage)}},
        // The work ends on its own or when stopped; the delete can be asked again then.
        {lifecycle::ErrProjectHasActiveExecutions,
         {.status = 409, .message = std::string(kProjectWorkRunningMessage)}},
        InOtherWorkspaceRule(shown),
        ProjectGoneRule(),
    };
  });
  table.Answer(req, w, err);
}

void WriteProjectDirectoryError(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                                std::string_view reason, std::string_view message,
                                const Error& err) {
  // The path logged is the route pattern, such as /api/v1/projects/:projectId, not the path
  // requested. The error's own text goes into this entry only; the answer below carries the fixed
  // message.
  Log().Warn(kProjectDirectoryMoveFailedLog, {{"method", req.Method()},
                                              {"path", req.RoutePattern()},
                                              {"status", status},
                                              {"request_id", response::RequestID(req)},
                                              {"reason", reason},
                                              {"error", err}});
  response::ErrorWithReason(req, w, status, reason, {}, message);
}

}  // namespace pluvo::http::projects
