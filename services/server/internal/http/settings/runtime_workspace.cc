// The runtime directory handlers of the Settings group.
#include "packages/base/format.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/path_fields.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/runtimemanager/access/access.h"

namespace pluvo::http::settings {
namespace {

Error RuntimeWorkspaceNotAssembled() {
  return Errorf("%w: Runtime 未装配", service::runtimemanager::access::kErrUnavailable);
}

void AnswerRuntimeWorkspace(httpserver::Request& req, httpserver::ResponseWriter& w,
                            const Result<SettingsRuntimeWorkspace::Settings>& got) {
  if (!got.ok()) return WriteSettingsError(req, w, got.error());
  response::OK(req, w, *got);
}

}  // namespace

void Settings::HandleRuntimeWorkspace(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const {
  if (!runtime_.workspace) return WriteSettingsError(req, w, RuntimeWorkspaceNotAssembled());
  AnswerRuntimeWorkspace(req, w, runtime_.workspace->GetRuntimeWorkspaceSettings(req.Context()));
}

void Settings::HandlePutRuntimeWorkspace(httpserver::Request& req,
                                         httpserver::ResponseWriter& w) const {
  Result<service::runtimemanager::RuntimeWorkspaceMutation> body =
      request::DecodeJSON<service::runtimemanager::RuntimeWorkspaceMutation>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (Error bad = request::RefuseControlBytesInPaths({{"path", body->path}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  if (!runtime_.workspace) return WriteSettingsError(req, w, RuntimeWorkspaceNotAssembled());
  AnswerRuntimeWorkspace(req, w,
                         runtime_.workspace->SetRuntimeWorkspaceSettings(req.Context(), *body));
}

void Settings::HandleResetRuntimeWorkspace(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const {
  if (!runtime_.workspace) return WriteSettingsError(req, w, RuntimeWorkspaceNotAssembled());
  AnswerRuntimeWorkspace(req, w, runtime_.workspace->ResetRuntimeWorkspaceSettings(req.Context()));
}

}  // namespace pluvo::http::settings
