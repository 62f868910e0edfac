// Reference material of a message and of an execution request: what the route lets through,
// and the resolution of references into the values its provider can read.
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/media_sources.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/inputs/reference_bindings.h"

namespace pluvo::service::generation::core {

namespace contract = generationengine;

namespace {

// Adapts the catalog's preview type to the one the resolver reads. The returned function owns a
// share of the catalog, so it stays usable after the service view that made it is gone.
inputs::VoicePreviewReader CatalogVoicePreviews(
    std::shared_ptr<const catalog::CatalogViews> catalog) {
  return [catalog = std::move(catalog)](
             std::string_view route_id,
             std::string_view voice_id) -> Result<inputs::VoicePreviewContent> {
    // A catalog error is passed on as it is. A preview that does not exist is no error: it gives
    // an OK, default-made value in which found is not set here.
    PLUVO_ASSIGN_OR_RETURN(std::optional<voicepreview::VoicePreviewContent> content,
                           catalog->GenerationVoicePreviewContent(route_id, voice_id));
    if (!content) return inputs::VoicePreviewContent{};
    return inputs::VoicePreviewContent{.preview = {.route_id = content->asset.route_id,
                                                   .voice_id = content->asset.voice_id,
                                                   .url = content->asset.url,
                                                   .mime_type = content->asset.mime_type},
                                       .bytes = std::string(content->bytes),
                                       .found = true};
  };
}

// Looks at URLs and asset ids only. Ordered items and bindings are not counted, so the caller has
// to test those separately.
bool NamesReferenceMaterial(const domain::generationrecords::GenerationMessageRequest& message) {
  return !message.reference_urls.empty() || !message.reference_asset_ids.empty();
}

}  // namespace

// Builds a new resolver from this view's own collaborators on each call. Without a media library
// the media source stays null.
inputs::ReferenceResolver GenerationService::References() const {
  std::shared_ptr<inputs::ProjectScopedMediaReferenceSource> media;
  if (fields_->media_assets) media = MediaReferences(*fields_->media_assets);
  return inputs::ReferenceResolver(std::move(media),
                                   ProjectAssetReferences(fields_->project_assets),
                                   CatalogVoicePreviews(fields_->catalog));
}

inputs::ContextResolver GenerationService::DocumentContext() const {
  std::shared_ptr<inputs::ProjectScopedMediaReferenceSource> media;
  if (fields_->media_assets) media = MediaReferences(*fields_->media_assets);
  return inputs::ContextResolver(fields_->documents, std::move(media),
                                 ProjectAssetReferences(fields_->project_assets));
}

Result<std::vector<std::string>> GenerationService::ResolveGenerationInputReferences(
    const contract::ModelRoute& route,
    const domain::generationrecords::GenerationMessageRequest& message) const {
  // Ordered items are checked before the policy is looked at, so they are refused on such a route
  // even when its policy is undeclared.
  if (!message.reference_items.empty() && !route.supports_reference_urls) {
    return Errorf("此模型不支持参考素材");
  }
  const inputs::ReferenceResolutionPolicy policy = ReferencePolicy(route);
  // Only a declared policy leads to these refusals; with an undeclared one the message goes
  // straight on to Resolve.
  if (policy.declared && !route.supports_reference_urls) {
    // A text route also counts bindings: a message with one binding and no URL or asset id is
    // refused here. On other kinds the test below sees only URLs and asset ids.
    if (route.kind == contract::kKindText &&
        (NamesReferenceMaterial(message) ||
         !inputs::GenerationReferenceBindingsForPayload(message).empty())) {
      return Errorf("此模型未声明图片理解能力");
    }
    if (NamesReferenceMaterial(message)) {
      return Errorf("此模型未声明参考素材输入 / This model does not declare reference inputs");
    }
  }
  // The three flags follow the policy together: all true when it is declared, all false when not.
  return References().Resolve(policy, policy.declared, policy.declared, policy.declared, message);
}

Result<contract::Request> GenerationService::ResolvePluginInputs(
    const Context& ctx, const contract::ModelRoute& route, const contract::Request& request) const {
  // The view is bound to the account of ctx, so the mode check, the references and the policy
  // below must all go through it and not through this.
  GenerationService view = ForContext(ctx);
  if (view.AccountMode()) {
    for (const std::string& url : request.reference_urls) {
      if (!inputs::LocalAssetRouteFromURL(url).second && !strings::HasPrefix(url, "data:")) {
        return Errorf("Web 生成仅支持本人项目中的参考素材");
      }
    }
  }
  return view.References().ResolveLocal(ctx, view.ReferencePolicy(route), request);
}

}  // namespace pluvo::service::generation::core
