#include "services/server/internal/http/generationroutes/generation_preferences.h"

#include <optional>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/generation/preferences/service.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace dg = domain::generationrecords;

Result<std::string> GenerationPreferenceService::PreferenceScopeForSession(
    const Context&, std::string_view session_id) const {
  return service::generation::scope::ScopeIDForSessionID(session_id);
}

namespace {

// What the caller cannot see answers 404, a session id that names no scope 400; any other
// failure stays internal (a read-only project keeps its own answer there).
void AnswerPreferenceError(Request& req, ResponseWriter& w, const Error& err) {
  static const response::ErrorTable table({
      {[](const Error& e) { return dg::ErrorKindOf(e) == dg::kErrorKindNotFound; },
       {.status = 404}},
      {service::generation::preferences::ErrInvalidScope(), {.status = 400}},
  });
  table.Answer(req, w, err);
}

// A session named by its conversation answers under the conversation's id, not its scope's.
void KeepNamedSession(const std::string& session, const std::string& scope,
                      dg::GenerationPreferenceRecord* record) {
  if (scope != service::generation::scope::ScopeIDForSessionID(session)) {
    record->session_id = strings::TrimSpaceCopy(session);
  }
}

}  // namespace

GenerationPreferences NewGenerationPreferences(
    std::shared_ptr<const GenerationPreferenceService> service) {
  return GenerationPreferences(std::move(service));
}

// The services bind the context's account themselves, so the handlers pass the request's
// context on and need no bound copy.
void GenerationPreferences::HandleGenerationPreferences(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  Result<std::string> scope = service_->PreferenceScopeForSession(req.Context(), *session);
  if (!scope.ok()) return AnswerPreferenceError(req, w, scope.error());
  Result<dg::GenerationPreferenceRecord> preference =
      service_->GetGenerationPreference(req.Context(), *scope);
  if (!preference.ok()) return AnswerPreferenceError(req, w, preference.error());
  KeepNamedSession(*session, *scope, &*preference);
  response::OK(req, w, *preference);
}

void GenerationPreferences::HandlePutGenerationPreferences(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  Result<dg::UpdateGenerationPreferenceRequest> body =
      request::DecodeJSON<dg::UpdateGenerationPreferenceRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The path names the scope whatever the body says.
  Result<std::string> scope = service_->PreferenceScopeForSession(req.Context(), *session);
  if (!scope.ok()) return AnswerPreferenceError(req, w, scope.error());
  body->scope_id = *scope;
  Result<dg::GenerationPreferenceRecord> stored =
      service_->UpdateGenerationPreference(req.Context(), *body);
  if (!stored.ok()) return AnswerPreferenceError(req, w, stored.error());
  KeepNamedSession(*session, *scope, &*stored);
  response::OK(req, w, *stored);
}

}  // namespace pluvo::http::generationroutes
