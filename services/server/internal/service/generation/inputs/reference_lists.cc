#include "services/server/internal/service/generation/inputs/reference_lists.h"

#include <set>
#include <unordered_set>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationReferenceItem;

std::pair<std::vector<std::string>, std::vector<std::string>> SplitReferenceURLs(
    const std::vector<std::string>& urls) {
  std::vector<std::string> other, ids;
  std::unordered_set<std::string> seen_urls, seen_ids;
  for (std::string& url : CompactStrings(urls)) {
    auto [route, found] = LocalAssetRouteFromURL(url);
    if (found && route.store == "media") {
      if (seen_ids.insert(route.asset_id).second) ids.push_back(std::move(route.asset_id));
      continue;
    }
    if (seen_urls.insert(url).second) other.push_back(std::move(url));
  }
  return {std::move(other), std::move(ids)};
}

std::pair<std::vector<std::string>, std::vector<LocalAssetRoute>> SplitProjectAssetReferenceURLs(
    const std::vector<std::string>& urls) {
  std::vector<std::string> other;
  std::vector<LocalAssetRoute> routes;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& url : urls) {
    auto [route, found] = LocalAssetRouteFromURL(url);
    if (!found || route.store != "project") {
      other.push_back(url);
      continue;
    }
    if (seen.emplace(route.project_id, route.asset_id).second) routes.push_back(std::move(route));
  }
  return {std::move(other), std::move(routes)};
}

std::optional<VoicePreviewRef> VoicePreviewRouteAndVoiceFromURL(std::string_view url) {
  Result<URL> parsed = ParseURL(strings::TrimSpace(url));
  if (!parsed.ok()) return std::nullopt;
  const std::string path(strings::Trim(parsed->path, "/"));
  const std::vector<std::string> segments = strings::Split(path, "/");
  auto decoded = [](const std::string& segment) {
    // The path is already decoded; a second decoding keeps ids that were escaped twice.
    std::optional<std::string> text = PercentDecode(segment);
    return strings::TrimSpaceCopy(text.has_value() ? *text : segment);
  };
  for (size_t i = 0; i + 3 < segments.size(); ++i) {
    if (segments[i] != "generation" || segments[i + 1] != "voice-previews") continue;
    VoicePreviewRef ref{decoded(segments[i + 2]), decoded(segments[i + 3])};
    if (ref.route_id.empty() || ref.voice_id.empty()) return std::nullopt;
    return ref;
  }
  return std::nullopt;
}

std::optional<std::vector<GenerationReferenceItem>> GenerationReferenceItemsFromParams(
    const domain::generationrecords::GenerationParams& params) {
  auto it = params.find(std::string(domain::generationrecords::kParamReferenceItems));
  if (it == params.end()) return std::nullopt;
  Result<std::string> text = json::MarshalChecked(it->second);
  if (!text.ok()) return std::nullopt;
  std::vector<GenerationReferenceItem> items;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (json::UnmarshalComplete(*text, &items, options)) return std::nullopt;
  return items;
}

bool IsOrderedReferenceRequest(const GenerationMessageRequest& request) {
  // The record keeps the items as a plain list, so an empty list reads as no list.
  return !request.reference_items.empty();
}

void MergeOrderedReferenceAdditions(GenerationMessageRequest* request) {
  if (request == nullptr || !IsOrderedReferenceRequest(*request)) return;
  std::unordered_set<std::string> ids, urls;
  for (const GenerationReferenceItem& item : request->reference_items) {
    if (!item.asset_id.empty()) ids.insert(item.asset_id);
    if (!item.url.empty()) urls.insert(item.url);
  }
  for (const std::string& id : request->reference_asset_ids) {
    if (ids.insert(id).second) request->reference_items.push_back({.asset_id = id});
  }
  for (const std::string& url : request->reference_urls) {
    if (urls.insert(url).second) request->reference_items.push_back({.url = url});
  }
}

}  // namespace pluvo::service::generation::inputs
