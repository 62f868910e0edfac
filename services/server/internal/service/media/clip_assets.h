// The rule both episode consumers (the preview and the JianYing draft export) use for the
// clips of a saved timeline: the media asset a clip's video URL names, and whether the
// episode's project may use it.
//
//   std::optional<std::string> id = ClipMediaAssetID(clip.video_url);
//   PLUVO_ASSIGN_OR_RETURN(bool ok, ProjectMayUseClipAsset(ctx, library, project, id, owner));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::media {

// The id of ".../media-assets/<id>/content", ".../media/assets/<id>/content" or
// ".../asset-catalog/assets/<id>/content" (an absolute URL or a path; query and fragment
// ignored), or nothing.
[[nodiscard]] std::optional<std::string> ClipMediaAssetID(std::string_view url);

// An asset naming a project is usable only in that project. The library's own assets name
// none: they are usable where linked to the project, by any project of the signed-in account
// whose library the lookup found them in, and always without a library (rows kept from the
// older media store). library may be null.
[[nodiscard]] Result<bool> ProjectMayUseClipAsset(const Context& ctx,
                                                  const assetcatalog::Library* library,
                                                  std::string_view project_id,
                                                  std::string_view asset_id,
                                                  std::string_view owner_project_id);

}  // namespace pluvo::service::media
