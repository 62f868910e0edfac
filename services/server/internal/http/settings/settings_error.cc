// The settings error table: which status and message a failure of a settings service
// answers. Services that are built test their errors by identity; those of services still
// to come (the pi account and its MCP tools) and those that fail with fixed texts (ComfyUI
// and model connections) are recognised by those texts anywhere in the chain.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/errors.h"
#include "services/server/internal/service/settings/public_failure.h"

namespace pluvo::http::settings {
namespace {

namespace st = service::settings;
namespace rm = service::runtimemanager;
namespace login = service::providerconnection::login;

// Recognises the chain by these texts, or by these sentinels where the service has them.
response::ErrorPredicate Texts(std::vector<std::string_view> texts,
                               std::vector<Error> sentinels = {}) {
  return [texts = std::move(texts), sentinels = std::move(sentinels)](const Error& err) {
    for (const Error& sentinel : sentinels) {
      if (Is(err, sentinel)) return true;
    }
    for (std::string_view text : texts) {
      if (response::ChainHasMessage(err, text)) return true;
    }
    return false;
  };
}

// Shown answers are written as they are, never logged; the others are the standard ones.
response::ErrorAnswer Shown(int status, std::string message = {}) {
  return {.status = status, .message = std::move(message), .quiet = true};
}

const response::ErrorTable& SettingsErrors() {
  static const response::ErrorTable table({
      // A sign-in that ended unsigned answers in its own words: the user's to retry, or the
      // plug-in's failure.
      {[](const Error& err) { return login::SignInFailureOf(err) != nullptr; },
       {.write =
            [](httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
              const int status = login::SignInFailureOf(err)->upstream ? 502 : 400;
              response::ErrorWithReason(req, w, status, "", {}, err.Message());
            }}},
      {st::ErrGenerationSetupNotFound, {.status = 404}},
      {st::ErrGenerationSetupInvalid, {.status = 400}},
      {{st::ErrGenerationSetupConflict, st::ErrGenerationSetupBusy}, {.status = 409}},
      {st::ErrGenerationSetupUnavailable, {.status = 503}},
      {service::credentials::ErrProviderNotFound, {.status = 404}},
      {{service::credentials::ErrAPIKeyRequired, service::credentials::ErrSignInOnly},
       {.status = 400}},
      {Texts({"provider connections are closing or closed"}, {login::ErrClosing()}),
       {.status = 503}},
      {Texts({"provider login challenge is required"}, {login::ErrChallengeRequired()}),
       {.status = 400}},
      {Texts({"ComfyUI connection not found"}), {.status = 404}},
      {Texts({"ComfyUI connection is invalid"}), {.status = 400}},
      {Texts({"ComfyUI connection already exists"}), {.status = 409}},
      {Texts({"ComfyUI connection store is unavailable", "app setting store is unavailable"},
             {st::ErrAppSettingStoreUnavailable, rm::kErrStoreUnavailable}),
       {.status = 503}},
      {Texts({"model connection settings are invalid"}), {.status = 400}},
      {service::providerconnection::models::ErrProfileNotFound, {.status = 400}},
      {service::providerconnection::models::ErrKeyRequired, {.status = 400}},
      {Texts({"模型连接配置已更新，请重新加载后编辑"}), {.status = 409}},
      {Texts({"请先安装并启用自定义兼容 API 插件 / Install and enable the custom compatible API "
              "plugin first"}),
       Shown(503)},
      {Texts({"model connection is not configured",
              "Pi login input is invalid or no longer requested"}),
       {.status = 400}},
      {Texts({"Pi login attempt was not found"}), {.status = 404}},
      {Texts({"Pi account service is unavailable"}), {.status = 503}},
      {Texts({"Pi MCP not found"}), {.status = 404}},
      {Texts({"Pi MCP configuration conflicts with an existing server"}), {.status = 409}},
      {Texts({"Pi MCP is unavailable"}), {.status = 503}},
      {{st::ErrJianyingDraftSettingsInvalid, rm::access::kErrInvalid}, {.status = 400}},
      {rm::kErrCannotChange, {.status = 409}},
      {rm::kErrBusy,
       {.status = 503,
        .message = "Runtime 正在处理其他本地生成操作，请稍后重试",
        .headers = {{"Retry-After", "1"}},
        .quiet = true}},
      // The ComfyUI connections' errors of these texts are answered the same way.
      {Texts({"runtime is unavailable", "runtime request failed"},
             {rm::access::kErrUnavailable, rm::access::kErrRequestFailed}),
       Shown(503)},
      // A generation failure the settings check may show: what the user can fix or wait for.
      {[](const Error& err) { return st::PublicGenerationFailure(err).has_value(); },
       {.write =
            [](httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
              const st::PublicFailure failure = *st::PublicGenerationFailure(err);
              response::ErrorWithReason(req, w, failure.authentication ? 400 : 503, "", {},
                                        failure.message);
            }}},
  });
  return table;
}

}  // namespace

void WriteSettingsError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  SettingsErrors().Answer(req, w, err);
}

}  // namespace pluvo::http::settings
