// The rules a selection follows under an account: a request is tied to a slot of one of the
// project's tasks or to a media asset the project can see, and its target must be a current
// document resource of the project that takes that kind of asset.
#include "services/server/internal/service/generation/selected/web_asset_selection.h"

#include <string>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/selected/selected_generation_assets.h"

namespace pluvo::service::generation::selected {
namespace {

// The fixed message; a read error stays reachable as its cause.
Error WebSourceMissing(const Error& cause = Error()) {
  // A default-constructed Error tests false and leaves the list empty, so the message then stands
  // without a cause.
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  // A missing task, a task of another project and a deleted slot share this kind and message, so
  // those two alone do not tell a caller which it was.
  return gen::WrapError(gen::kErrorKindNotFound,
                        WrapWithMessage(std::string(kMsgWebSelectionSourceMissing), causes));
}

// The slot of the asset at a position: its own slot index when above 0 or at the first
// position, otherwise its position (older tasks stored no slot indexes).
int64_t EffectiveSlot(const tasks::GenerationAsset& asset, size_t position) {
  // Three assets stored with slot index 0 count as slots 0, 1 and 2, while stored indexes 0 and 3
  // stay 0 and 3.
  if (asset.slot_index > 0 || position == 0) return asset.slot_index;
  return static_cast<int64_t>(position);
}

// Takes an effective slot, not a position in the asset list; the two differ where stored slot
// indexes have gaps.
bool SlotDeleted(const tasks::GenerationTaskRecord& task, int64_t slot) {
  for (int64_t deleted : task.deleted_asset_slots) {
    if (deleted == slot) return true;
  }
  return false;
}

}  // namespace

gen::SelectedGenerationAssetRecord WebSelectedAsset(gen::SelectedGenerationAssetRecord record) {
  // The record came in by value, so the caller's own copy keeps its stored URLs while this one is
  // rewritten.
  const std::string base =
      "/api/v1/asset-catalog/assets/" + EscapePathSegment(record.media_asset_id);
  record.url = base + "/content";
  record.poster_url = base + "/cover";
  record.base64.clear();
  record.download_path.clear();
  return record;
}

// A kind other than these two, such as "audio", fits no resource.
bool AssetKindFitsResource(std::string_view kind, std::string_view resource_type) {
  if (kind == "image") {
    return resource_type == "character" || resource_type == "scene" || resource_type == "prop";
  }
  if (kind == "video") return resource_type == "storyboard";
  return false;
}

// Resolves the request to one media asset and rewrites it in place: a task slot is turned into its
// asset id, the library supplies the kind, and the target check comes last because it reads that
// kind. The request may already be changed when an error is returned.
Error SelectedGenerationAssets::PrepareWebAssetSelection(
    const Context& ctx, std::string_view project_id,
    gen::UpdateSelectedGenerationAssetRequest* request) const {
  std::string task_id = strings::TrimSpaceCopy(request->source_task_id);
  // A source task id of nothing but blanks counts as absent and gives way to the plain task id.
  if (task_id.empty()) task_id = strings::TrimSpaceCopy(request->task_id);
  if (!task_id.empty()) {
    Result<std::pair<tasks::GenerationTaskRecord, bool>> read = store_.Get(task_id);
    if (!read.ok()) return WebSourceMissing(read.error());
    if (!read->second || read->first.project_id != project_id) return WebSourceMissing();
    const tasks::GenerationTaskRecord& task = read->first;
    // The index falls back on its own, independently of the task id, and presence is what is
    // tested, so a given 0 is a real slot.
    std::optional<int64_t> wanted = request->source_asset_index;
    if (!wanted) wanted = request->asset_index;
    // A task without a slot is refused; its first asset is not assumed.
    if (!wanted) return WebSourceMissing();
    const tasks::GenerationAsset* chosen = nullptr;
    for (size_t p = 0; p < task.assets.size(); ++p) {
      const int64_t slot = EffectiveSlot(task.assets[p], p);
      if (slot != *wanted || SlotDeleted(task, slot)) continue;
      chosen = &task.assets[p];
      break;
    }
    if (chosen == nullptr) return WebSourceMissing();
    // An asset named together with a slot must be the one the slot holds; naming none leaves the
    // choice to the slot.
    const std::string named = strings::TrimSpaceCopy(request->media_asset_id);
    if (!named.empty() && named != chosen->asset_id) return WebSourceMissing();
    request->media_asset_id = chosen->asset_id;
  }
  // Both ways of naming a source meet here, so a slot's asset also has to pass the project lookup
  // below.
  const std::string media_asset_id = strings::TrimSpaceCopy(request->media_asset_id);
  if (!media_) return WebSourceMissing();
  Result<FoundMediaAsset> found = media_->GetForProject(project_id, media_asset_id);
  if (!found.ok()) return WebSourceMissing(found.error());
  if (!found->found) return WebSourceMissing();
  if (found->asset.kind != "image" && found->asset.kind != "video") return WebSourceMissing();
  // The library's kind replaces the one sent, so an image labelled "video" in the request is still
  // matched against image targets.
  request->kind = found->asset.kind;
  request->url.clear();
  request->poster_url.clear();
  request->base64.clear();
  request->download_path.clear();
  return ValidateWebResourceTarget(ctx, project_id, *request);
}

Result<gen::UpdateSelectedGenerationAssetResponse>
SelectedGenerationAssets::DeleteWebAssetSelection(
    std::string_view project_id, const gen::UpdateSelectedGenerationAssetRequest& request) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<tasks::SelectedGenerationAssetRecord> selections,
                         store_.ListProjectSelectedAssets(project_id));
  // The answer starts as not deleted, and finding no matching selection is a normal result, not an
  // error.
  gen::UpdateSelectedGenerationAssetResponse answer;
  for (const tasks::SelectedGenerationAssetRecord& s : selections) {
    if (s.source_document_id != request.source_document_id ||
        s.resource_id != request.resource_id || s.resource_type != request.resource_type ||
        s.media_asset_id != request.media_asset_id) {
      continue;
    }
    // Removal goes one id at a time; an error returns at once and selections removed in earlier
    // turns stay removed.
    PLUVO_ASSIGN_OR_RETURN(bool removed, store_.DeleteSelectedAsset(project_id, s.id));
    answer.deleted = answer.deleted || removed;
  }
  return answer;
}

Error SelectedGenerationAssets::ValidateWebResourceTarget(
    const Context& ctx, std::string_view project_id,
    const gen::UpdateSelectedGenerationAssetRequest& request) const {
  if (!documents_) {
    return gen::WrapError(gen::kErrorKindUnavailable,
                          Error(std::string(kMsgDocumentResourcesUnavailable)));
  }
  Result<documentrecords::WorkspaceDocumentResourcesResponse> listed =
      documents_->ListWorkspaceDocumentResources(ctx, project_id);
  // Whatever made the listing fail, the caller gets the not-found kind, with the listing's error
  // kept as the cause.
  if (!listed.ok()) {
    return gen::WrapError(
        gen::kErrorKindNotFound,
        WrapWithMessage(std::string(kMsgProjectOrDocumentMissing), {listed.error()}));
  }
  for (const documentrecords::WorkspaceDocumentResourceRecord& r : listed->resources) {
    // One and the same resource must meet the whole condition; a document id from one and a
    // section id from another do not add up to a match.
    if (r.document_id == request.source_document_id && r.section_id == request.resource_id &&
        r.type == request.resource_type && AssetKindFitsResource(request.kind, r.type)) {
      return Error();
    }
  }
  return gen::WrapError(gen::kErrorKindInvalidInput,
                        Error(std::string(kMsgWebSelectionTargetInvalid)));
}

}  // namespace pluvo::service::generation::selected
