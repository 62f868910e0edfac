// The one failure answer of the model plug-in settings routes: every error of a package
// operation, and every body the handlers cannot read, is answered 400 with the reason and
// bilingual message of the first known error found anywhere in its chain. The error's own
// text never leaves the server.
//
//   Result<PluginOperation> op = manager->QueueOperation(id, "", "disable");
//   if (!op.ok()) return WriteModelPluginFailure(req, w, op.error());
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::settings {

inline constexpr std::string_view kModelPluginsUnavailableReason = "model_plugins_unavailable";
inline constexpr std::string_view kModelPluginsUnavailableMessage =
    "模型插件暂不可用 / Model plugins unavailable";

struct ModelPluginFailure {
  std::string_view reason;
  std::string_view message;
};

// The table's row for err; the last row for an unknown error or none.
[[nodiscard]] ModelPluginFailure ModelPluginFailureFor(const Error& err);

// Answers 400 with the failure of err.
void WriteModelPluginFailure(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const Error& err);

}  // namespace pluvo::http::settings
