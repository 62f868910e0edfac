// The routes around generation work: the model catalog, credit estimates, the provider
// prompt preview, conversations, a project's selected assets and its storyboard videos.
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generationrecords;

// Success body shared by the two delete handlers below, written through kJsonFields as an object
// with the single member "deleted". The default of true is the value sent, because both handlers
// answer 404 before building it when nothing was deleted.
struct DeletedAnswer {
  bool deleted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &DeletedAnswer::deleted));
};

// Reads a query parameter that may arrive under either of two names. Both values are trimmed
// before the choice, so a value of spaces counts as blank: with first = "  " and second = " s1 "
// the result is "s1". When both are given the first wins, and when both are blank the result is an
// empty string.
std::string FirstNonBlank(const Request& req, std::string_view first, std::string_view second) {
  std::string value = strings::TrimSpaceCopy(req.Query(first));
  return value.empty() ? strings::TrimSpaceCopy(req.Query(second)) : value;
}

}  // namespace

// Answers the catalog from whichever listing the request's service offers, testing the service
// value itself for the optional capabilities. The local shared pointer keeps that service alive,
// so the raw pointers from the casts stay valid to the end of the handler.
void GenerationTasks::HandleGenerationModels(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  // The word "all" in any letter case asks for a refresh; other values are ignored without an
  // error. The request isn't waited for, so the list answered below may still be the one from
  // before the refresh. A service without the capability goes straight on to the listing.
  if (strings::EqualFold(strings::TrimSpace(req.Query("refresh")), "all")) {
    if (const auto* refresher = dynamic_cast<const ModelCatalogRefresher*>(service.get())) {
      refresher->RequestModelCatalogRefresh();
    }
  }
  // The listing that takes the request's context is preferred, since it can report a failure,
  // which becomes a 503 here. ListGenerationModels further down has no error to give, so that path
  // answers OK in every case.
  if (const auto* lister = dynamic_cast<const ContextModelLister*>(service.get())) {
    Result<dg::GenerationModelsResponse> models =
        lister->ListGenerationModelsContext(req.Context());
    if (!models.ok()) return response::Fail(req, w, 503, "模型目录暂不可用", models.error());
    return response::OK(req, w, *models);
  }
  response::OK(req, w, service->ListGenerationModels());
}

// A body that can't be decoded is answered with 400 before the service is asked. The decoded
// request is then moved into the call, so body must not be read after it.
void GenerationTasks::HandleGenerationEstimate(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  Result<EstimateRequest> body = request::DecodeJSON<EstimateRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<Estimate> estimate = service->EstimateGenerationCredits(req.Context(), std::move(*body));
  if (!estimate.ok()) return internal::AnswerClassified(req, w, estimate.error());
  response::OK(req, w, *estimate);
}

void GenerationTasks::HandleGenerationProviderPromptPreview(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  // An empty optional means the project id was missing. The helper gets the response writer to
  // answer that itself, so the handler just returns; writing here as well would answer twice.
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  Result<dg::GenerationProviderPromptPreviewRequest> body =
      request::DecodeJSON<dg::GenerationProviderPromptPreviewRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<std::string> prompt =
      service->PreviewGenerationProviderPrompt(req.Context(), *project, *body);
  if (!prompt.ok()) return internal::AnswerClassified(req, w, prompt.error());
  response::OK(req, w, dg::GenerationProviderPromptPreviewResponse{.prompt = std::move(*prompt)});
}

void GenerationTasks::HandleGenerationConversations(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  // Both filters are trimmed first, so a parameter holding only spaces filters the same way as an
  // empty one.
  Result<std::vector<ConversationRecord>> listed = service->ListGenerationConversations(
      strings::TrimSpace(req.Query("scopeId")), strings::TrimSpace(req.Query("kind")));
  if (!listed.ok()) return internal::AnswerInternal(req, w, listed.error());
  response::OK(req, w, dg::GenerationConversationsResponse{.conversations = std::move(*listed)});
}

void GenerationTasks::HandleCreateGenerationConversation(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  Result<dg::CreateGenerationConversationRequest> body =
      request::DecodeJSON<dg::CreateGenerationConversationRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // A scope that is blank after trimming is derived from the conversation's own id, and this has
  // to happen before the service call, which takes the request as const. The trimmed text is used
  // for the test alone: "  " is replaced, while " a " goes on with its spaces.
  if (strings::TrimSpace(body->scope_id).empty()) {
    body->scope_id = service::generation::scope::ScopeIDForSessionID(body->id);
  }
  Result<ConversationRecord> created = service->CreateGenerationConversation(*body);
  if (!created.ok()) return internal::AnswerClassified(req, w, created.error());
  response::OK(req, w, *created);
}

void GenerationTasks::HandleDeleteGenerationConversation(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "sessionId", "sessionId");
  if (!id) return;
  // The result has two layers: an error when the delete failed, and inside a success a bool
  // telling whether the conversation existed. The error has to be ruled out before the bool is
  // read, and false becomes the 404.
  Result<bool> deleted = service->DeleteGenerationConversation(*id);
  if (!deleted.ok()) return internal::AnswerDeletion(req, w, deleted.error());
  if (!*deleted) return response::Error(req, w, 404, "generation session not found");
  response::OK(req, w, DeletedAnswer{});
}

void GenerationTasks::HandleSelectedGenerationAssets(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  // Two of the filters accept an alternative name. With resourceId=r1 and sectionId=s1 the filter
  // is r1; with sectionId=s1 alone it is s1. A filter that wasn't given stays empty in the query.
  const SelectedAssetQuery query{
      .kind = strings::TrimSpaceCopy(req.Query("kind")),
      .resource_id = FirstNonBlank(req, "resourceId", "sectionId"),
      .resource_type = strings::TrimSpaceCopy(req.Query("resourceType")),
      .source_document_id = FirstNonBlank(req, "sourceDocumentId", "documentId")};
  Result<dg::SelectedGenerationAssetsResponse> listed =
      service->ListSelectedGenerationAssets(*project, query);
  if (!listed.ok()) return internal::AnswerInternal(req, w, listed.error());
  response::OK(req, w, *listed);
}

void GenerationTasks::HandleUpdateSelectedGenerationAsset(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  // The body is decoded after the project check, so a request lacking both a project and a
  // readable body is answered for the project.
  Result<dg::UpdateSelectedGenerationAssetRequest> body =
      request::DecodeJSON<dg::UpdateSelectedGenerationAssetRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<dg::UpdateSelectedGenerationAssetResponse> updated =
      service->UpdateSelectedGenerationAsset(req.Context(), *project, std::move(*body));
  if (!updated.ok()) return internal::AnswerClassified(req, w, updated.error());
  response::OK(req, w, *updated);
}

void GenerationTasks::HandleDeleteSelectedGenerationAsset(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  // The project id and the path id are both needed, and the first one missing ends the request
  // with its helper's answer.
  std::optional<std::string> id =
      request::RequiredPathParam(req, w, "selectedAssetId", "selectedAssetId");
  if (!id) return;
  Result<bool> deleted =
      service->DeleteSelectedGenerationAssetContext(req.Context(), *project, *id);
  if (!deleted.ok()) return internal::AnswerInternal(req, w, deleted.error());
  // False is a successful call that found no such selection, so it is told apart from the failure
  // above and answered as 404.
  if (!*deleted) return response::Error(req, w, 404, "selected asset not found");
  response::OK(req, w, DeletedAnswer{});
}

void GenerationTasks::HandleStoryboardVideoResources(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  // The project id is the sole input besides the context; a failure goes through the
  // internal-error answer, not the classified one that the update above uses.
  Result<dg::StoryboardVideoResourcesResponse> resources =
      service->ListStoryboardVideoResources(req.Context(), *project);
  if (!resources.ok()) return internal::AnswerInternal(req, w, resources.error());
  response::OK(req, w, *resources);
}

}  // namespace pluvo::http::generationroutes
