/*
 * Turns HTTP requests for a document's saved episode timeline into calls on the timelines service,
 * and its results into response envelopes. Each handler first takes the project and document ids
 * from the path, then calls the service bound to the request's account, then maps failures to a
 * status. The handlers differ in that mapping: a plain read treats every error as internal, while
 * saving and resolving first ask the injected predicate whether the error means a missing
 * document. The handlers are const and change no member, so one group can serve many requests.
 */
#include "services/server/internal/http/documents/episode_timelines.h"

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::documents {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace documents = service::documents;

void DocumentNotFound(Request& req, ResponseWriter& w) {
  response::ErrorWithReason(req, w, 404, "workspace.document_not_found", {}, "文档不存在");
}

}  // namespace

EpisodeTimelines::EpisodeTimelines(std::shared_ptr<const documents::EpisodeTimelines> timelines,
                                   ErrorPredicate is_not_found)
    : timelines_(std::move(timelines)), is_not_found_(std::move(is_not_found)) {}

// Returns a copy by value, so binding an account never touches the shared service object. A
// request without an account gets the unbound timelines.
documents::EpisodeTimelines EpisodeTimelines::Timelines(const Request& req) const {
  const std::string account = domain::AccountID(req.Context());
  return account.empty() ? *timelines_ : timelines_->ForAccount(account);
}

void EpisodeTimelines::HandleGetEpisodeTimelineState(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  // The helper was given the writer and answers a missing parameter itself; writing here again
  // would send a second response.
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<std::optional<documents::EpisodeTimelineStateResponse>> saved =
      Timelines(req).GetEpisodeTimelineState(req.Context(), *id, *document);
  if (!saved.ok()) {
    return response::Fail(req, w, 500, response::kInternalErrorMessage, saved.error());
  }
  // Nothing saved yet is a normal state, so it is answered as a success without data and not as
  // 404.
  if (!*saved) return response::OK(req, w);
  response::OK(req, w, **saved);
}

void EpisodeTimelines::HandlePutEpisodeTimelineState(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<documents::SaveEpisodeTimelineStateRequest> body =
      request::DecodeJSON<documents::SaveEpisodeTimelineStateRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<documents::EpisodeTimelineStateResponse> saved =
      Timelines(req).SaveEpisodeTimelineState(req.Context(), *id, *document, *body);
  if (!saved.ok()) {
    // The predicate may be unset, so it is tested before the call; without one, a missing document
    // falls through to the 400 below.
    if (is_not_found_ && is_not_found_(saved.error())) return DocumentNotFound(req, w);
    return response::ErrorFromStatus(req, w, 400, saved.error());
  }
  response::OK(req, w, *saved);
}

void EpisodeTimelines::HandleGetResolvedEpisodeTimelineState(Request& req,
                                                             ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<documents::EpisodeTimelineResolvedResponse> resolved =
      Timelines(req).GetResolvedEpisodeTimelineState(req.Context(), *id, *document);
  if (!resolved.ok()) {
    if (is_not_found_ && is_not_found_(resolved.error())) return DocumentNotFound(req, w);
    // A failed resolve is the server's problem, not the caller's, so the client gets the fixed
    // internal message, whereas a refused save above is answered from the service's own error.
    return response::Fail(req, w, 500, response::kInternalErrorMessage, resolved.error());
  }
  response::OK(req, w, *resolved);
}

EpisodeTimelines NewEpisodeTimelines(std::shared_ptr<const documents::EpisodeTimelines> timelines,
                                     ErrorPredicate is_not_found) {
  return EpisodeTimelines(std::move(timelines), std::move(is_not_found));
}

}  // namespace pluvo::http::documents
