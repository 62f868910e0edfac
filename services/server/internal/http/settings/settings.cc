#include "services/server/internal/http/settings/settings.h"

#include <map>
#include <string>
#include <tuple>

#include "packages/base/format.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/request/path_fields.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/settings/errors.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::http::settings {
namespace {

namespace st = service::settings;

struct UIPreferenceRequest {
  std::string value;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("value", &UIPreferenceRequest::value));
};

struct SavedAnswer {
  bool saved = true;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("saved", &SavedAnswer::saved));
};

Error RuntimeNotAssembled() {
  return Errorf("%w: Runtime 未装配", service::runtimemanager::access::kErrUnavailable);
}

}  // namespace

Settings NewSettings(std::shared_ptr<st::Settings> service,
                     std::shared_ptr<SettingsCredentials> credentials,
                     std::shared_ptr<SettingsConnections> connections,
                     std::shared_ptr<SettingsPiAccount> pi_account,
                     std::shared_ptr<SettingsModelConnection> model_connections,
                     SettingsRuntimeDependencies runtime) {
  return Settings(std::move(service), std::move(credentials), std::move(connections),
                  std::move(pi_account), std::move(model_connections), std::move(runtime));
}

void Settings::HandleRuntimeProjects(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
  if (!runtime_.projects) return WriteSettingsError(req, w, RuntimeNotAssembled());
  Result<service::runtimemanager::RuntimeProjectList> list =
      runtime_.projects->ListRuntimeProjects(req.Context());
  if (!list.ok()) return WriteSettingsError(req, w, list.error());
  response::OK(req, w, *list);
}

void Settings::HandleRuntimeProjectLogs(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
  if (!runtime_.projects) return WriteSettingsError(req, w, RuntimeNotAssembled());
  Result<service::runtimemanager::RuntimeProjectLogs> logs =
      runtime_.projects->ReadRuntimeProjectLogs(req.Context(),
                                                request::PathParam(req, "projectID"));
  if (!logs.ok()) return WriteSettingsError(req, w, logs.error());
  response::OK(req, w, *logs);
}

void Settings::AnswerProjectCall(httpserver::Request& req, httpserver::ResponseWriter& w,
                                 ProjectCall call) const {
  if (!runtime_.projects) return WriteSettingsError(req, w, RuntimeNotAssembled());
  Result<SettingsRuntimeProjects::Status> status =
      (runtime_.projects.get()->*call)(req.Context(), request::PathParam(req, "projectID"));
  if (!status.ok()) return WriteSettingsError(req, w, status.error());
  response::OK(req, w, *status);
}

void Settings::HandleInstallRuntimeProject(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const {
  AnswerProjectCall(req, w, &SettingsRuntimeProjects::InstallRuntimeProject);
}

void Settings::HandleCancelRuntimeProjectInstallation(httpserver::Request& req,
                                                      httpserver::ResponseWriter& w) const {
  AnswerProjectCall(req, w, &SettingsRuntimeProjects::CancelRuntimeProjectInstallation);
}

void Settings::HandleUninstallRuntimeProject(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const {
  AnswerProjectCall(req, w, &SettingsRuntimeProjects::UninstallRuntimeProject);
}

void Settings::HandleStartRuntimeProject(httpserver::Request& req,
                                         httpserver::ResponseWriter& w) const {
  AnswerProjectCall(req, w, &SettingsRuntimeProjects::StartRuntimeProject);
}

void Settings::HandleStopRuntimeProject(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const {
  AnswerProjectCall(req, w, &SettingsRuntimeProjects::StopRuntimeProject);
}

bool Settings::ServiceReady(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (service_) return true;
  WriteSettingsError(req, w, st::ErrAppSettingStoreUnavailable);
  return false;
}

void Settings::HandleModelPlatforms(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  // Never an error: without a service, or for a cancelled request, the list is empty.
  st::ModelPlatformList list;
  if (service_) list.platforms = service_->ListModelPlatforms(req.Context());
  response::OK(req, w, list);
}

void Settings::HandleJianyingDraftSettings(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const {
  if (!ServiceReady(req, w)) return;
  Result<st::JianyingDraftSettings> got = service_->GetJianyingDraftSettings(req.Context());
  if (!got.ok()) return WriteSettingsError(req, w, got.error());
  response::OK(req, w, *got);
}

void Settings::HandlePutJianyingDraftSettings(httpserver::Request& req,
                                              httpserver::ResponseWriter& w) const {
  Result<st::JianyingDraftSettings> body = request::DecodeJSON<st::JianyingDraftSettings>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  if (Error bad = request::RefuseControlBytesInPaths({{"draftsRoot", body->drafts_root}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  if (!ServiceReady(req, w)) return;
  Result<st::JianyingDraftSettings> saved =
      service_->SetJianyingDraftSettings(req.Context(), *body);
  if (!saved.ok()) return WriteSettingsError(req, w, saved.error());
  response::OK(req, w, *saved);
}

void Settings::HandleUIPreferences(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  constexpr std::string_view kUnreadable = "could not read workspace preferences";
  if (!service_) {
    return response::Fail(req, w, 500, kUnreadable, st::ErrAppSettingStoreUnavailable);
  }
  Result<std::map<std::string, std::string>> prefs = service_->UIPreferences();
  if (!prefs.ok()) return response::Fail(req, w, 500, kUnreadable, prefs.error());
  response::OK(req, w, *prefs);
}

void Settings::HandlePutUIPreference(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
  Result<UIPreferenceRequest> body = request::DecodeJSON<UIPreferenceRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Error err = service_ ? service_->SetUIPreference(request::PathParam(req, "key"), body->value)
                       : st::ErrAppSettingStoreUnavailable;
  if (err) {
    static const response::ErrorTable table({{st::ErrInvalidUIPreference, {.status = 400}}});
    return table.Answer(req, w, err);
  }
  response::OK(req, w, SavedAnswer{});
}

}  // namespace pluvo::http::settings
