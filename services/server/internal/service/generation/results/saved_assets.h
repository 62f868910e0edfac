// Which assets of a provider response already live in the media library: an asset whose URL
// is this server's own media-library route counts as saved; anything else with content
// still has to be saved.
//
//   if (NeedsAssetCacheRetry(response)) show = ForAssetCacheRetry(response);  // saved ones only
#pragma once

#include <string_view>

#include "packages/generationengine/records.h"

namespace pluvo::service::generation::results {

// A URL of this server's media-library routes that names an asset.
[[nodiscard]] bool IsLocalMediaAssetURL(std::string_view url);
// Some asset has content (a non-blank URL or base64 text) outside the media library.
[[nodiscard]] bool NeedsAssetCacheRetry(const generationengine::Response& response);
// A copy with only the saved assets, in their order, and status "submitted".
[[nodiscard]] generationengine::Response ForAssetCacheRetry(
    const generationengine::Response& response);

}  // namespace pluvo::service::generation::results
