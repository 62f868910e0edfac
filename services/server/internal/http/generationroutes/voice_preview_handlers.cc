// Voice previews: the sample of a route's voice as an asset, and the packaged sample bytes.
#include <optional>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace dg = domain::generationrecords;

// A body that does not decode answers 400 with the decoder's own error and never reaches the
// service. A failure of the service itself goes through AnswerClassified, apart from the bad-input
// path.
void GenerationTasks::HandleGenerationVoicePreview(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  Result<dg::GenerationVoicePreviewRequest> body =
      request::DecodeJSON<dg::GenerationVoicePreviewRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<dg::GenerationVoicePreviewResponse> preview =
      service->PreviewGenerationVoice(req.Context(), *body);
  if (!preview.ok()) return internal::AnswerClassified(req, w, preview.error());
  response::OK(req, w, *preview);
}

void GenerationTasks::HandleGenerationVoicePreviewContent(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> route = request::RequiredPathParam(req, w, "routeId", "routeId");
  // Nothing is written here, because RequiredPathParam was given the writer to answer a missing
  // parameter itself.
  if (!route) return;
  std::optional<std::string> voice = request::RequiredPathParam(req, w, "voiceId", "voiceId");
  if (!voice) return;
  Result<std::optional<VoicePreviewSample>> sample =
      service->GenerationVoicePreviewContent(*route, *voice);
  if (!sample.ok()) return internal::AnswerInternal(req, w, sample.error());
  // An absent sample is an ok result holding an empty optional, distinct from a failed lookup.
  // Both leave before the headers below, so a miss never carries the year-long cache header.
  if (!sample->has_value()) return response::Error(req, w, 404, "voice preview not found");
  const std::string_view mime = strings::TrimSpace((*sample)->asset.mime_type);
  // A type made of blanks trims to empty and falls back to the generic binary type.
  w.Header().Set("Content-Type", mime.empty() ? "application/octet-stream" : std::string(mime));
  // Packaged samples never change under their address.
  w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
  // Tells browsers to keep to the declared type rather than guess one from the bytes.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Headers must be set before this call. Once the status is sent, a failed write can no longer
  // become an error answer, so its result is dropped.
  w.WriteHeader(200);
  (void)w.Write((*sample)->bytes);
}

}  // namespace pluvo::http::generationroutes
