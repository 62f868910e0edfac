// The reference lists of a request taken apart: media-library routes become asset ids,
// project asset routes stay routes, voice-preview URLs name their route and voice, and the
// ordered reference items travel in a task's params.
//
//   auto [urls, media_ids] = SplitReferenceURLs(request.reference_urls);
//   auto [other, project_routes] = SplitProjectAssetReferenceURLs(urls);
//   MergeOrderedReferenceAdditions(&request);  // mentioned assets join the ordered items
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"

namespace pluvo::service::generation::inputs {

// (other URLs, media asset ids) of the compacted list, each text and each id once.
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> SplitReferenceURLs(
    const std::vector<std::string>& urls);
// (other URLs unchanged, project routes each (project, asset) pair once).
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<LocalAssetRoute>>
SplitProjectAssetReferenceURLs(const std::vector<std::string>& urls);

struct VoicePreviewRef {
  std::string route_id;
  std::string voice_id;
};
// The route and voice of a ".../generation/voice-previews/<route>/<voice>..." URL, any host.
[[nodiscard]] std::optional<VoicePreviewRef> VoicePreviewRouteAndVoiceFromURL(std::string_view url);

// The items stored under "_quorvel_reference_items"; none when absent or malformed.
[[nodiscard]] std::optional<std::vector<domain::generationrecords::GenerationReferenceItem>>
GenerationReferenceItemsFromParams(const domain::generationrecords::GenerationParams& params);

// In ordered mode, appends an item for every asset id and then every URL of the request's
// lists that no item names yet.
void MergeOrderedReferenceAdditions(domain::generationrecords::GenerationMessageRequest* request);

// True when the request resolves its references as an ordered item list.
[[nodiscard]] bool IsOrderedReferenceRequest(
    const domain::generationrecords::GenerationMessageRequest& request);

}  // namespace pluvo::service::generation::inputs
