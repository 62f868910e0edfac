/*
 * Looks up or imports one media asset and copies its fields into the selection request in place.
 * Both fillers always overwrite the asset id but leave the other fields to SetWhenBlank, so values
 * the caller gave survive. The first swallows every lookup failure, while the second hands the
 * import's error back. Called in that order, an id set by the first makes the second return at
 * once.
 */
#include "services/server/internal/service/generation/selected/selection_fill.h"

#include <optional>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"
#include "services/server/internal/service/generation/inputs/reference_lists.h"

namespace pluvo::service::generation::selected {
namespace {

// Whitespace alone counts as blank, but a field with text is kept untouched, padding included: "
// Mine " stays " Mine ".
void SetWhenBlank(std::string* field, std::string_view value) {
  if (strings::TrimSpace(*field).empty()) *field = std::string(value);
}

// The request's media asset id, else the asset of a media route it names by URL.
std::string RequestedMediaAssetID(
    const domain::generationrecords::UpdateSelectedGenerationAssetRequest& request) {
  std::string id = strings::TrimSpaceCopy(request.media_asset_id);
  if (!id.empty()) return id;
  // Reached only without an explicit id, so an id wins over whatever the URL names; a route of
  // another store yields "" and the caller stops.
  auto [route, found] = inputs::LocalAssetRouteFromURL(request.url);
  if (found && route.store == "media") return route.asset_id;
  return "";
}

}  // namespace

bool MediaAssetMatchesGenerationProject(std::string_view asset_project_id,
                                        std::string_view project_id) {
  const std::string asset_project = domain::CleanProjectID(asset_project_id);
  const std::string wanted = domain::CleanProjectID(project_id);
  return asset_project.empty() || wanted.empty() || asset_project == wanted;
}

void FillSelectionFromMediaAsset(
    const SelectionMediaAssets& media, std::string_view project_id,
    domain::generationrecords::UpdateSelectedGenerationAssetRequest* request) {
  const std::string id = RequestedMediaAssetID(*request);
  if (id.empty()) return;
  Result<FoundMediaAsset> found = media.Get(id);
  // The error test comes first because found-> may be read only when the result holds a value.
  if (!found.ok() || !found->found) return;
  const MediaAsset& asset = found->asset;
  // Checked before the first write, so a refused asset leaves no half-filled request.
  if (!MediaAssetMatchesGenerationProject(asset.project_id, project_id)) return;
  // Assigned even when given, which replaces a padded " shared " by the asset's own id.
  request->media_asset_id = asset.id;
  SetWhenBlank(&request->kind, asset.kind);
  SetWhenBlank(&request->title, asset.filename);
  SetWhenBlank(&request->url, asset.url);
  SetWhenBlank(&request->mime_type, asset.mime_type);
  SetWhenBlank(&request->source_type, "uploaded");
}

Error FillSelectionFromVoicePreview(
    const Context& ctx, const SelectionMediaAssets& media, std::string_view project_id,
    domain::generationrecords::UpdateSelectedGenerationAssetRequest* request) {
  if (!strings::TrimSpace(request->media_asset_id).empty()) return Error();
  const std::string url = strings::TrimSpaceCopy(request->url);
  std::optional<inputs::VoicePreviewRef> preview = inputs::VoicePreviewRouteAndVoiceFromURL(url);
  if (!preview) return Error();
  std::string title = strings::TrimSpaceCopy(request->title);
  if (title.empty()) title = strings::TrimSpaceCopy(request->resource_title);
  if (title.empty()) title = preview->voice_id;
  // A failed import returns here, before any write to the request.
  PLUVO_ASSIGN_OR_RETURN(MediaAsset imported,
                         media.ImportReferenceURL(ctx, project_id, url, title));
  request->media_asset_id = imported.id;
  SetWhenBlank(&request->kind, imported.kind);
  // A blank title takes the imported filename, not the fallback title chosen above for the import.
  SetWhenBlank(&request->title, strings::TrimSpace(imported.filename));
  SetWhenBlank(&request->url, imported.url);
  SetWhenBlank(&request->mime_type, imported.mime_type);
  SetWhenBlank(&request->source_type, "imported");
  return Error();
}

}  // namespace pluvo::service::generation::selected
