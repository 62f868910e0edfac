#include "services/server/internal/http/debug/agent_debug.h"

#include <cstdint>
#include <optional>

#include "packages/base/json.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::debug {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace agentdebug = ::pluvo::service::agentdebug;

struct CaptureSettingsUpdate {
  std::optional<bool> enabled;
  uint64_t expected_revision = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("enabled", &CaptureSettingsUpdate::enabled),
                      json::Field("expectedRevision", &CaptureSettingsUpdate::expected_revision));
};

// The no-store headers, then 503 without a store; true when the handler may go on.
bool Ready(const AgentDebug& debug, Request& req, ResponseWriter& w) {
  response::WriteNoStoreHeaders(w);
  if (debug.store) return true;
  response::Error(req, w, 503, "Agent diagnostics unavailable");
  return false;
}

void AnswerSettings(Request& req, ResponseWriter& w, const agentdebug::Settings& settings) {
  response::OK(req, w, json::Raw(settings.ToJSON().dump()));
}

}  // namespace

void AgentDebug::Settings(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  Result<agentdebug::Settings> settings = store->CurrentSettings();
  if (!settings.ok()) return response::Error(req, w, 503, "Agent diagnostics unavailable");
  AnswerSettings(req, w, *settings);
}

void AgentDebug::UpdateSettings(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  req.SetBodyLimit(kCaptureSettingsBodyLimit);
  Result<CaptureSettingsUpdate> body = request::DecodeCompleteJSON<CaptureSettingsUpdate>(req);
  if (!body.ok() || !body->enabled || body->expected_revision == 0) {
    return response::Error(req, w, 400, "Invalid capture settings");
  }
  agentdebug::Settings saved;
  Error err = store->Update(*body->enabled, body->expected_revision, &saved);
  if (Is(err, agentdebug::ErrSettingsChanged())) {
    return response::Error(req, w, 409, "Capture settings changed; refresh and retry");
  }
  if (err) return response::Error(req, w, 503, "Cannot save capture settings");
  AnswerSettings(req, w, saved);
}

}  // namespace pluvo::http::debug
