// Voice previews as the route catalog allows them: a packaged sample is offered only while
// the catalog lists its route as an audio route with the voice among the options of its
// "voiceId" parameter, so samples follow the catalog at every call.
//
//   Service previews(std::make_shared<Store>(PackagedVoicePreviews()));
//   PLUVO_ASSIGN_OR_RETURN(GenerationAsset asset,
//                          previews.PreviewGenerationVoice(catalog, ctx, route, voice, {}));
//   response.voice_previews = previews.ListAssets(catalog);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "services/server/internal/domain/generationrecords/preview_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"
#include "services/server/internal/service/generation/voicepreview/store.h"

namespace pluvo::service::generation::voicepreview {

// "音色暂无本地试听": the catalog allows the voice but no sample is packaged for it, or it does
// not allow the voice.
const Error& ErrNoLocalPreview();

// Where route declarations come from (the generation service's plug-in catalog view).
class RouteCatalog {
 public:
  virtual ~RouteCatalog() = default;
  // The declaration, nothing for an unknown route, or the error that kept the catalog from
  // answering.
  [[nodiscard]] virtual Result<std::optional<generationengine::ModelRoute>> LookupRouteDeclaration(
      const std::string& route_id) const = 0;
};

class Service {
 public:
  explicit Service(std::shared_ptr<const Store> store) : store_(std::move(store)) {}

  // The sample as an audio asset, or a classified error: invalid input for a missing id or
  // an unknown or non-audio route, not found without a sample, unavailable when the catalog
  // cannot answer, internal when the store cannot.
  [[nodiscard]] Result<domain::generationrecords::GenerationAsset> PreviewGenerationVoice(
      const RouteCatalog& catalog, const Context& ctx, std::string_view route_id,
      std::string_view voice_id, const domain::generationrecords::GenerationParams& params) const;
  // The samples the catalog allows now; none when the store or any route lookup fails.
  [[nodiscard]] std::vector<domain::generationrecords::GenerationVoicePreviewAsset> ListAssets(
      const RouteCatalog& catalog) const;
  // The allowed sample with its bytes; nothing for a voice the catalog does not allow.
  [[nodiscard]] Result<std::optional<VoicePreviewContent>> GenerationVoicePreviewContent(
      const RouteCatalog& catalog, std::string_view route_id, std::string_view voice_id) const;

 private:
  Result<std::optional<domain::generationrecords::GenerationVoicePreviewAsset>>
  LocalVoicePreviewAsset(const RouteCatalog& catalog, std::string_view route_id,
                         std::string_view voice_id) const;

  std::shared_ptr<const Store> store_;
};

}  // namespace pluvo::service::generation::voicepreview
