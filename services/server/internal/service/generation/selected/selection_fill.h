// Completing a selection request from the media library before the task store sees it: a
// request that names a media asset (by id, or by a URL of this server's media routes) takes
// the asset's id and, where it left them blank, its kind, title, URL, MIME type and the
// source type "uploaded"; a request that names only a voice-preview URL imports the preview
// into the project and takes the imported asset in the same way, with "imported".
//
//   FillSelectionFromMediaAsset(*media, "p1", &request);   // never fails
//   PLUVO_TRY(FillSelectionFromVoicePreview(ctx, *media, "p1", &request));
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/service/generation/selected/selection_sources.h"

namespace pluvo::service::generation::selected {

// Both ids cleaned; an empty one on either side matches.
[[nodiscard]] bool MediaAssetMatchesGenerationProject(std::string_view asset_project_id,
                                                      std::string_view project_id);

// A missing, unreadable or foreign asset leaves the request as it was.
void FillSelectionFromMediaAsset(
    const SelectionMediaAssets& media, std::string_view project_id,
    domain::generationrecords::UpdateSelectedGenerationAssetRequest* request);

// Does nothing unless the media asset id is blank and the URL is a voice preview's; the
// import's refusal is returned.
[[nodiscard]] Error FillSelectionFromVoicePreview(
    const Context& ctx, const SelectionMediaAssets& media, std::string_view project_id,
    domain::generationrecords::UpdateSelectedGenerationAssetRequest* request);

}  // namespace pluvo::service::generation::selected
