/*
 * Serves listing, adding and deleting a project's list assets over HTTP. Each handler checks its
 * path parameters first, calls the shared service with the request's context, and writes either
 * the result or a classified error. The handlers keep no state between requests. Each failed step
 * returns at once, so a request gets one answer and the service sees only requests that passed the
 * checks.
 */
#include "services/server/internal/http/generationroutes/generation_list_assets.h"

#include <optional>
#include <string>

#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generationrecords;

// Passed as given: the service reads blank and spaced values itself.
ListAssetQuery ListQuery(const Request& req) {
  return ListAssetQuery{.scope_id = req.Query("scopeId"), .kind = req.Query("kind")};
}

}  // namespace

GenerationListAssets NewGenerationListAssets(
    std::shared_ptr<const GenerationListAssetService> service) {
  return GenerationListAssets(std::move(service));
}

void GenerationListAssets::HandleGenerationListAssets(Request& req, ResponseWriter& w) const {
  // The helper receives the writer, and the handler adds nothing when the result is empty, so
  // refusing a request without a project is left to the helper.
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  Result<dg::GenerationListAssetsResponse> listed =
      service_->ListGenerationListAssets(req.Context(), *project, ListQuery(req));
  if (!listed.ok()) return internal::AnswerClassified(req, w, listed.error());
  response::OK(req, w, *listed);
}

void GenerationListAssets::HandleAddGenerationListAssets(Request& req, ResponseWriter& w) const {
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  Result<dg::AddGenerationListAssetsRequest> body =
      request::DecodeJSON<dg::AddGenerationListAssetsRequest>(req);
  // A body that cannot be decoded is answered with 400 here, before the service is called. Service
  // errors take the classified path below.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<dg::AddGenerationListAssetsResponse> added =
      service_->AddGenerationListAssets(req.Context(), *project, *body);
  if (!added.ok()) return internal::AnswerClassified(req, w, added.error());
  response::OK(req, w, *added);
}

void GenerationListAssets::HandleDeleteGenerationListAsset(Request& req, ResponseWriter& w) const {
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  // Checked after the project, so a request that lacks both is refused for the project.
  std::optional<std::string> asset = request::RequiredPathParam(req, w, "assetId", "assetId");
  if (!asset) return;
  // Deletion passes the same scope and kind as listing, so a client should send the query values
  // it listed with.
  Result<dg::DeleteGenerationListAssetResponse> deleted =
      service_->DeleteGenerationListAsset(req.Context(), *project, ListQuery(req), *asset);
  if (!deleted.ok()) return internal::AnswerClassified(req, w, deleted.error());
  response::OK(req, w, *deleted);
}

}  // namespace pluvo::http::generationroutes
