/*
 * Joins the samples of the store with the routes of a catalog passed in at each call, so nothing
 * about the catalog is remembered between calls. Single lookups go through LocalVoicePreviewAsset,
 * which checks the catalog before the store; PreviewGenerationVoice adds input checks and error
 * kinds, and GenerationVoicePreviewContent fetches the bytes after it. ListAssets applies the same
 * voice check to the whole list.
 */
#include "services/server/internal/service/generation/voicepreview/service.h"

#include <algorithm>
#include <map>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"

namespace pluvo::service::generation::voicepreview {

using domain::generationrecords::GenerationAsset;
using domain::generationrecords::GenerationVoicePreviewAsset;
using domain::generationrecords::WrapError;

namespace {

bool HasVoice(const std::vector<std::string>& voices, std::string_view voice_id) {
  return std::find(voices.begin(), voices.end(), voice_id) != voices.end();
}

// The voices an audio route offers: the values of its "voiceId" parameter's options.
std::vector<std::string> RouteVoices(const generationengine::ModelRoute& route) {
  std::vector<std::string> voices;
  // A route of another kind offers no voices, even when it declares a "voiceId" parameter.
  if (route.kind != "audio") return voices;
  for (const auto& param : route.params) {
    if (param.name != "voiceId") continue;
    for (const auto& option : param.options) voices.push_back(option.value);
    // The first "voiceId" parameter decides; a second one would be ignored.
    break;
  }
  return voices;
}

}  // namespace

const Error& ErrNoLocalPreview() {
  static const Error err = Sentinel("音色暂无本地试听", ErrorKind::kNotFound);
  return err;
}

Result<std::optional<GenerationVoicePreviewAsset>> Service::LocalVoicePreviewAsset(
    const RouteCatalog& catalog, std::string_view route_id, std::string_view voice_id) const {
  PLUVO_ASSIGN_OR_RETURN(auto route,
                         catalog.LookupRouteDeclaration(strings::TrimSpaceCopy(route_id)));
  // The catalog has been asked by now, so its error is returned even when there is no store. An
  // unknown route and a null store both give an empty result, not an error.
  if (!route.has_value() || store_ == nullptr) return std::optional<GenerationVoicePreviewAsset>();
  if (!HasVoice(RouteVoices(*route), strings::TrimSpace(voice_id))) {
    return std::optional<GenerationVoicePreviewAsset>();
  }
  // The ids may still carry outer spaces here; the store trims them when it builds its key.
  return store_->Asset(route_id, voice_id);
}

Result<GenerationAsset> Service::PreviewGenerationVoice(
    const RouteCatalog& catalog, const Context& /*ctx*/, std::string_view route_id,
    std::string_view voice_id,
    const domain::generationrecords::GenerationParams& /*params*/) const {
  using namespace domain::generationrecords;  // NOLINT: the error kind words
  const std::string route = strings::TrimSpaceCopy(route_id);
  const std::string voice = strings::TrimSpaceCopy(voice_id);
  if (route.empty()) return WrapError(kErrorKindInvalidInput, Error("缺少 routeId"));
  if (voice.empty()) return WrapError(kErrorKindInvalidInput, Error("缺少 voiceId"));
  Result<std::optional<generationengine::ModelRoute>> declared =
      catalog.LookupRouteDeclaration(route);
  // A failed lookup and an empty answer differ: the first means the catalog could not answer, the
  // second that it does not know the route, which is the caller's mistake.
  if (!declared.ok()) return WrapError(kErrorKindUnavailable, declared.error());
  if (!declared->has_value()) {
    return WrapError(kErrorKindInvalidInput, Errorf("unknown generation route %q", route));
  }
  if (const std::string& kind = (*declared)->kind; kind != "audio") {
    return WrapError(kErrorKindInvalidInput, Errorf("route %q is %s, not audio", route, kind));
  }
  Result<std::optional<GenerationVoicePreviewAsset>> sample =
      LocalVoicePreviewAsset(catalog, route, voice);
  if (!sample.ok()) return WrapError(kErrorKindInternal, sample.error());
  // The route has passed as audio above, so an empty sample stands for a voice that is not
  // offered, a voice without a sample, or a null store.
  if (!sample->has_value()) return WrapError(kErrorKindNotFound, ErrNoLocalPreview());
  return GenerationAsset{.kind = "audio",
                         .title = "音色试听",
                         .url = (*sample)->url,
                         .mime_type = (*sample)->mime_type};
}

std::vector<GenerationVoicePreviewAsset> Service::ListAssets(const RouteCatalog& catalog) const {
  if (store_ == nullptr) return {};
  Result<std::vector<GenerationVoicePreviewAsset>> assets = store_->List();
  if (!assets.ok()) return {};
  std::map<std::string, std::vector<std::string>> voices_by_route;  // one lookup per route
  std::vector<GenerationVoicePreviewAsset> allowed;
  // List returned a copy, so allowed assets can be moved out of it without touching the store.
  // They keep the store's order.
  for (GenerationVoicePreviewAsset& asset : *assets) {
    auto it = voices_by_route.find(asset.route_id);
    if (it == voices_by_route.end()) {
      Result<std::optional<generationengine::ModelRoute>> route =
          catalog.LookupRouteDeclaration(asset.route_id);
      // One failed lookup empties the whole answer, including samples already allowed, so callers
      // do not get a partial list.
      if (!route.ok()) return {};
      // An unknown route is stored with no voices, so its other samples are dropped without asking
      // the catalog again.
      it = voices_by_route
               .emplace(asset.route_id,
                        route->has_value() ? RouteVoices(**route) : std::vector<std::string>())
               .first;
    }
    if (HasVoice(it->second, asset.voice_id)) allowed.push_back(std::move(asset));
  }
  return allowed;
}

Result<std::optional<VoicePreviewContent>> Service::GenerationVoicePreviewContent(
    const RouteCatalog& catalog, std::string_view route_id, std::string_view voice_id) const {
  PLUVO_ASSIGN_OR_RETURN(auto sample, LocalVoicePreviewAsset(catalog, route_id, voice_id));
  // Also keeps the next line from using a null store, since a null store yields an empty sample.
  if (!sample.has_value()) return std::optional<VoicePreviewContent>();
  return store_->Content(route_id, voice_id);
}

}  // namespace pluvo::service::generation::voicepreview
