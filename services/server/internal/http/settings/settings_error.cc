// The settings error table: which status and message a failure of a settings service
// answers. Services that are built test their errors by identity; those of services still
// to come (the pi account and its MCP tools) and those that fail with fixed texts (ComfyUI
// and model connections) are recognised by those texts anywhere in the chain.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/providerconnection/login/service.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/errors.h"
#include "services/server/internal/service/settings/public_failure.h"

namespace pluvo::http::settings {
namespace {

namespace st = service::settings;
namespace rm = service::runtimemanager;
namespace login = service::providerconnection::login;

bool ChainHasText(const Error& err, std::string_view text) {
  if (!err) return false;
  if (err.Message() == text) return true;
  for (const Error& cause : err.Causes()) {
    if (ChainHasText(cause, text)) return true;
  }
  return false;
}

enum class Answer {
  kText,    // the error's own text
  kHidden,  // logged, "internal error"
  kShown,   // the row's message, or the error's full text when the row has none
};

struct Row {
  std::vector<Error> sentinels;
  std::vector<std::string_view> texts;
  int status;
  Answer answer;
  std::string_view message = {};
  bool retry_after = false;  // the client may try again in a second
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {{st::ErrGenerationSetupNotFound}, {}, 404, Answer::kText},
      {{st::ErrGenerationSetupInvalid}, {}, 400, Answer::kText},
      {{st::ErrGenerationSetupConflict, st::ErrGenerationSetupBusy}, {}, 409, Answer::kText},
      {{st::ErrGenerationSetupUnavailable}, {}, 503, Answer::kHidden},
      {{service::credentials::ErrProviderNotFound}, {}, 404, Answer::kText},
      {{service::credentials::ErrAPIKeyRequired, service::credentials::ErrSignInOnly},
       {},
       400,
       Answer::kText},
      {{login::ErrClosing()}, {"provider connections are closing or closed"}, 503, Answer::kHidden},
      {{login::ErrChallengeRequired()},
       {"provider login challenge is required"},
       400,
       Answer::kText},
      {{}, {"ComfyUI connection not found"}, 404, Answer::kText},
      {{}, {"ComfyUI connection is invalid"}, 400, Answer::kText},
      {{}, {"ComfyUI connection already exists"}, 409, Answer::kText},
      {{st::ErrAppSettingStoreUnavailable, rm::kErrStoreUnavailable},
       {"ComfyUI connection store is unavailable", "app setting store is unavailable"},
       503,
       Answer::kHidden},
      {{}, {"model connection settings are invalid"}, 400, Answer::kText},
      {{}, {"模型连接配置已更新，请重新加载后编辑"}, 409, Answer::kText},
      {{},
       {"请先安装并启用自定义兼容 API 插件 / Install and enable the custom compatible API plugin "
        "first"},
       503,
       Answer::kShown},
      {{},
       {"model connection is not configured", "Pi login input is invalid or no longer requested"},
       400,
       Answer::kText},
      {{}, {"Pi login attempt was not found"}, 404, Answer::kText},
      {{}, {"Pi account service is unavailable"}, 503, Answer::kHidden},
      {{}, {"Pi MCP not found"}, 404, Answer::kText},
      {{}, {"Pi MCP configuration conflicts with an existing server"}, 409, Answer::kText},
      {{}, {"Pi MCP is unavailable"}, 503, Answer::kHidden},
      {{st::ErrJianyingDraftSettingsInvalid, rm::access::kErrInvalid}, {}, 400, Answer::kText},
      {{rm::kErrCannotChange}, {}, 409, Answer::kText},
      {{rm::kErrBusy},
       {},
       503,
       Answer::kShown,
       "Runtime 正在处理其他本地生成操作，请稍后重试",
       true},
      // The ComfyUI connections' errors of these texts are answered the same way.
      {{rm::access::kErrUnavailable, rm::access::kErrRequestFailed},
       {"runtime is unavailable", "runtime request failed"},
       503,
       Answer::kShown},
  };
  return rows;
}

bool Matches(const Row& row, const Error& err) {
  for (const Error& sentinel : row.sentinels) {
    if (Is(err, sentinel)) return true;
  }
  for (std::string_view text : row.texts) {
    if (ChainHasText(err, text)) return true;
  }
  return false;
}

}  // namespace

void WriteSettingsError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  for (const Row& row : Rows()) {
    if (!Matches(row, err)) continue;
    switch (row.answer) {
      case Answer::kText:
      case Answer::kHidden:
        response::ErrorFromStatus(req, w, row.status, err);
        return;
      case Answer::kShown:
        if (row.retry_after) w.Header().Set("Retry-After", "1");
        response::ErrorWithReason(req, w, row.status, "", {},
                                  row.message.empty() ? err.Message() : row.message);
        return;
    }
  }
  if (std::optional<st::PublicFailure> failure = st::PublicGenerationFailure(err)) {
    response::ErrorWithReason(req, w, failure->authentication ? 400 : 503, "", {},
                              failure->message);
    return;
  }
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

}  // namespace pluvo::http::settings
