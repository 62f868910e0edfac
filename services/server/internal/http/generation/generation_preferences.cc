/*
 * Reads and stores the generation preferences of a session over HTTP. Both handlers take the
 * session from the path, turn it into a scope id and pass it to the service with the request's
 * context, then answer with the record the service returns. A missing path parameter or a body
 * that can't be decoded ends the request before the service is called.
 */
#include "services/server/internal/http/generation/generation_preferences.h"

#include <optional>
#include <string>

#include "services/server/internal/domain/generation/preference_bodies.h"
#include "services/server/internal/http/generation/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::http::generation {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace dg = domain::generation;

GenerationPreferences NewGenerationPreferences(
    std::shared_ptr<const GenerationPreferenceService> service) {
  return GenerationPreferences(std::move(service));
}

// The services bind the context's account themselves, so the handlers pass the request's
// context on and need no bound copy.
void GenerationPreferences::HandleGenerationPreferences(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  // RequiredPathParam has already answered through w when it returns nothing, so the handler must
  // leave without writing a second answer.
  if (!session) return;
  Result<dg::GenerationPreferenceRecord> preference = service_->GetGenerationPreference(
      req.Context(), service::generation::scope::ScopeIDForSessionID(*session));
  if (!preference.ok()) return internal::AnswerInternal(req, w, preference.error());
  response::OK(req, w, *preference);
}

void GenerationPreferences::HandlePutGenerationPreferences(Request& req, ResponseWriter& w) const {
  std::optional<std::string> session = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!session) return;
  Result<dg::UpdateGenerationPreferenceRequest> body =
      request::DecodeJSON<dg::UpdateGenerationPreferenceRequest>(req);
  // A body that can't be decoded is the client's mistake and answers 400; errors of the service go
  // through AnswerInternal instead.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The path names the scope whatever the body says.
  body->scope_id = service::generation::scope::ScopeIDForSessionID(*session);
  // Runs only after scope_id is overwritten, so a body can't reach another session's preferences.
  Result<dg::GenerationPreferenceRecord> stored =
      service_->UpdateGenerationPreference(req.Context(), *body);
  if (!stored.ok()) return internal::AnswerInternal(req, w, stored.error());
  response::OK(req, w, *stored);
}

}  // namespace pluvo::http::generation
