// AgentDebug: the handler group of the agent debug routes below "/api/v1/debug/", thin
// handlers over the run diagnostics store. The capture settings are read and switched
// here, a session's runs are listed page by page, a run's trace (with its timings), events,
// bodies and tool calls are read, and a session's report archive is downloaded; every answer
// is a snapshot and never cached. The routes exist only where the debug-route gate lets them
// through. The functions are filled by the route assembly from what the server has; a
// missing one makes its routes answer as the session or run were unknown.
//
//   AgentDebug debug{.store = store};
//   api.Get("/debug/agent-capture/settings",
//           [debug](auto& req, auto& w) { debug.Settings(req, w); });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentdebug/store.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::http::debug {

inline constexpr size_t kCaptureSettingsBodyLimit = 4096;

// "K:P" in URL-safe base64 without padding, K the scope key; "" for an empty position.
std::string EncodeCursor(const service::agentdebug::Scope& scope, std::string_view position);
// The position of a cursor of this scope; "" for an empty cursor, nullopt when invalid.
std::optional<std::string> DecodeCursor(const service::agentdebug::Scope& scope,
                                        std::string_view cursor);

struct AgentDebug {
  using Records = std::vector<service::chat::AgentChatMessageRecord>;

  std::shared_ptr<service::agentdebug::Store> store;  // none: 503 on every route
  std::function<Result<std::vector<agent::Run>>(const Context&, std::string_view project_id,
                                                std::string_view session_id,
                                                std::string_view cursor_run_id, int limit)>
      runs;
  std::function<Result<agent::Run>(const Context&, const service::agentdebug::Scope&)> authorize;
  std::function<Error(const Context&, std::string_view project_id, std::string_view session_id)>
      authorize_session;
  std::function<Result<Records>(const Context&, std::string_view project_id,
                                std::string_view session_id, std::string_view run_id)>
      tool_messages;
  // The run's last messages and whether older ones were left out.
  std::function<Result<std::pair<Records, bool>>(const Context&, std::string_view project_id,
                                                 std::string_view session_id,
                                                 std::string_view run_id)>
      messages;
  // The run report as JSON text.
  std::function<Result<std::string>(const Context&, std::string_view project_id,
                                    std::string_view session_id, std::string_view run_id)>
      report;

  void Settings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // {enabled, expectedRevision}: switches detailed capture while the revision is current.
  void UpdateSettings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void ListRuns(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Trace(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Events(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Body(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Tools(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Export(httpserver::Request& req, httpserver::ResponseWriter& w) const;
};

}  // namespace pluvo::http::debug
