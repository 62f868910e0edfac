// The download-source handlers of the Settings group.
#include "packages/base/format.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/runtimemanager/access/access.h"

namespace pluvo::http::settings {
namespace {

namespace sources = service::runtimemanager::sources;

Error RuntimeSourcesNotAssembled() {
  return Errorf("%w: Runtime 未装配", service::runtimemanager::access::kErrUnavailable);
}

template <typename T>
void AnswerRuntimeSources(httpserver::Request& req, httpserver::ResponseWriter& w,
                          const Result<T>& got) {
  if (!got.ok()) return WriteSettingsError(req, w, got.error());
  response::OK(req, w, *got);
}

}  // namespace

void Settings::HandleRuntimeSourceSettings(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const {
  if (!runtime_.sources) return WriteSettingsError(req, w, RuntimeSourcesNotAssembled());
  AnswerRuntimeSources(req, w, runtime_.sources->GetRuntimeSourceSettings(req.Context()));
}

void Settings::HandlePutRuntimeSourceSettings(httpserver::Request& req,
                                              httpserver::ResponseWriter& w) const {
  Result<sources::RuntimeSourceSettingsMutation> body =
      request::DecodeJSON<sources::RuntimeSourceSettingsMutation>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!runtime_.sources) return WriteSettingsError(req, w, RuntimeSourcesNotAssembled());
  AnswerRuntimeSources(
      req, w,
      runtime_.sources->SetRuntimeSourceSettings(req.Context(), req.Param("sectionID"), *body));
}

void Settings::HandlePatchRuntimeSourceActiveProfile(httpserver::Request& req,
                                                     httpserver::ResponseWriter& w) const {
  Result<sources::RuntimeSourceActiveProfileMutation> body =
      request::DecodeJSON<sources::RuntimeSourceActiveProfileMutation>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!runtime_.sources) return WriteSettingsError(req, w, RuntimeSourcesNotAssembled());
  AnswerRuntimeSources(req, w,
                       runtime_.sources->SetRuntimeSourceActiveProfile(req.Context(), *body));
}

void Settings::HandlePatchRuntimeSourceOfficialFallback(httpserver::Request& req,
                                                        httpserver::ResponseWriter& w) const {
  Result<sources::RuntimeSourceOfficialFallbackMutation> body =
      request::DecodeJSON<sources::RuntimeSourceOfficialFallbackMutation>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (!runtime_.sources) return WriteSettingsError(req, w, RuntimeSourcesNotAssembled());
  AnswerRuntimeSources(req, w,
                       runtime_.sources->SetRuntimeSourceOfficialFallback(req.Context(), *body));
}

void Settings::HandleResetRuntimeSourceSettings(httpserver::Request& req,
                                                httpserver::ResponseWriter& w) const {
  if (!runtime_.sources) return WriteSettingsError(req, w, RuntimeSourcesNotAssembled());
  AnswerRuntimeSources(req, w, runtime_.sources->ResetRuntimeSourceSettings(req.Context()));
}

}  // namespace pluvo::http::settings
