// The hosted web target's view of selections: its media lives in the asset catalog, so a
// stored selection is shown with the catalog's content and cover routes instead of any
// stored URL or inline content, and only images of characters, scenes and props and videos
// of storyboards can be selected. The messages the web rules refuse with are here too.
//
//   gen::SelectedGenerationAssetRecord shown = WebSelectedAsset(stored);
//   shown.url;   // "/api/v1/asset-catalog/assets/<escaped id>/content"
//   AssetKindFitsResource("video", "character");   // false
#pragma once

#include <string_view>

#include "services/server/internal/domain/generationrecords/asset_bodies.h"

namespace pluvo::service::generation::selected {

inline constexpr std::string_view kMsgWebSelectionSourceMissing = "素材或生成任务不存在";
inline constexpr std::string_view kMsgDocumentResourcesUnavailable = "文档资源服务不可用";
inline constexpr std::string_view kMsgProjectOrDocumentMissing = "项目或文档不存在";
inline constexpr std::string_view kMsgWebSelectionTargetInvalid =
    "只能选用当前项目角色、场景、道具的图片或分镜视频，请刷新文档后重试";

// A copy with the catalog routes of its media asset as url and posterUrl, and no inline
// content or download path.
[[nodiscard]] domain::generationrecords::SelectedGenerationAssetRecord WebSelectedAsset(
    domain::generationrecords::SelectedGenerationAssetRecord record);

// Images for "character", "scene" and "prop", videos for "storyboard" (exact texts).
[[nodiscard]] bool AssetKindFitsResource(std::string_view kind, std::string_view resource_type);

}  // namespace pluvo::service::generation::selected
