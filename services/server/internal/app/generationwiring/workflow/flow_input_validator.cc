/*
 * Checks the items of a flow contract's non-text inputs and rewrites the inputs map in place. An
 * asset id or a local library URL leads to the media library, a local project URL to the project's
 * assets, and an outside http(s) URL passes without a lookup. Inputs are taken in contract order
 * and the first refusal ends the call, so inputs stored before it stay rewritten.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_input_validator.h"

#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/generation/inputs/local_asset_route.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

bool IsOutsideMediaURL(std::string_view text) {
  Result<URL> url = ParseURL(strings::TrimSpace(text));
  if (!url.ok()) return false;
  return (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// The unavailable kind keeps a store that was never supplied apart from bad user input, which is
// kInvalidInput.
Error Unavailable(std::string_view what) {
  return Error(std::string(what) + " unavailable", ErrorKind::kUnavailable);
}

}  // namespace

// Needs project_id already trimmed, since it is compared exactly with stored ids. The kind stays
// empty until a store supplies it.
Error FlowInputValidatorAdapter::ValidateItem(const Context& ctx, std::string_view project_id,
                                              const FlowInput& input, size_t number,
                                              FlowValueItem& item) const {
  // A non-blank asset id outranks the URL, which is then not even parsed.
  std::string asset_id = strings::TrimSpaceCopy(item.asset_id);
  std::string kind;
  if (asset_id.empty()) {
    auto [route, local] = service::generation::inputs::LocalAssetRouteFromURL(item.url);
    if (!local) {
      if (IsOutsideMediaURL(item.url)) return Error();
      return KindErrorf(ErrorKind::kInvalidInput, "输入 %q 第 %d 项需要素材库内容或有效媒体 URL",
                        input.label, number);
    }
    if (!route.project_id.empty()) {
      // Compared before the store is read, so another project's URL is refused without a lookup.
      if (route.project_id != project_id) {
        return KindErrorf(ErrorKind::kInvalidInput, "输入 %q 的素材不属于当前项目", input.label);
      }
      if (!projects_) return Unavailable("project assets");
      PLUVO_ASSIGN_OR_RETURN(std::optional<FlowProjectAsset> asset,
                             projects_->Get(ctx, project_id, route.asset_id));
      // The record's own project is checked too; finding it under this project's id is not taken
      // as proof.
      if (!asset || asset->project_id != project_id) {
        return KindErrorf(ErrorKind::kInvalidInput, "输入 %q 的素材不可用", input.label);
      }
      // asset_id stays empty here, so the library step below is skipped and the item keeps its
      // URL.
      kind = asset->kind;
    } else {
      // From here the item is handled as if it had given this library id itself.
      asset_id = route.asset_id;
    }
  }
  if (!asset_id.empty()) {
    if (!media_) return Unavailable("media assets");
    PLUVO_ASSIGN_OR_RETURN(std::optional<FlowLibraryAsset> asset, media_->Get(asset_id));
    // An asset with no project may be used by any project.
    if (!asset || (!asset->project_id.empty() && asset->project_id != project_id)) {
      return KindErrorf(ErrorKind::kInvalidInput, "输入 %q 的素材不可用或不属于当前项目",
                        input.label);
    }
    item.asset_id = asset->id;
    item.url = asset->url;
    kind = asset->kind;
  }
  const std::string_view item_kind = strings::TrimSpace(kind);
  // A blank kind, from a store that recorded none, passes.
  if (!item_kind.empty() && item_kind != input.type) {
    return KindErrorf(ErrorKind::kInvalidInput, "输入 %q 需要 %s，第 %d 项是 %s", input.label,
                      input.type, number, item_kind);
  }
  return Error();
}

Error FlowInputValidatorAdapter::ValidateFlowInputs(const Context& ctx, std::string_view project_id,
                                                    const FlowPublicContract& contract,
                                                    FlowRunInputs& inputs) const {
  const std::string_view run_project = strings::TrimSpace(project_id);
  for (const FlowInput& input : contract.inputs) {
    if (input.type == "text") continue;
    FlowRunInputValue value;
    // Without an entry the value stays default and is still stored below, so each media input that
    // passes has a key.
    if (auto it = inputs.find(input.key); it != inputs.end()) value = it->second;
    // A value of the single-item form is checked as that item and kept as items.
    std::vector<FlowValueItem> items = value.Values();
    // Items are rewritten in this local list and reach the map once all of the input's items have
    // passed.
    for (size_t i = 0; i < items.size(); ++i) {
      PLUVO_TRY(ValidateItem(ctx, run_project, input, i + 1, items[i]));
    }
    // A list given empty stays an empty list; one never given stays unset when there are no items.
    if (value.items.has_value() || !items.empty()) value.items = std::move(items);
    inputs[input.key] = std::move(value);
  }
  return Error();
}

std::shared_ptr<FlowInputValidator> NewWorkflowInputValidator(
    std::shared_ptr<const WorkflowMediaAssets> media,
    std::shared_ptr<const WorkflowProjectAssets> projects) {
  return std::make_shared<FlowInputValidatorAdapter>(std::move(media), std::move(projects));
}

}  // namespace pluvo::app::generationwiring::workflow
