// AgentDebug: the handler group of the agent debug routes below "/api/v1/debug/", thin
// handlers over the run diagnostics store. The capture settings are read and switched
// here; every answer is a snapshot and never cached. The routes exist only where the
// debug-route gate lets them through.
//
//   AgentDebug debug{.store = store};
//   api.Get("/debug/agent-capture/settings",
//           [debug](auto& req, auto& w) { debug.Settings(req, w); });
#pragma once

#include <cstddef>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::http::debug {

inline constexpr size_t kCaptureSettingsBodyLimit = 4096;

struct AgentDebug {
  std::shared_ptr<service::agentdebug::Store> store;  // none: 503 on every route

  void Settings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // {enabled, expectedRevision}: switches detailed capture while the revision is current.
  void UpdateSettings(httpserver::Request& req, httpserver::ResponseWriter& w) const;
};

}  // namespace pluvo::http::debug
