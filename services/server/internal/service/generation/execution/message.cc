/*
 * Builds the stored task record from a client's request and the turn that answers it, folds later
 * turns into that record, and reads the record back as a turn. TaskFromMessage settles the asset
 * title first, because both the assets and the params take it, then passes the params through a
 * chain of steps that each build on the last result. TaskWithMessage replaces the output fields,
 * keeps or clears the stored errors by the turn's status, and only then counts the surviving
 * assets to decide whether a failure is partial. The functions share no state beyond their
 * arguments.
 */
#include "services/server/internal/service/generation/execution/message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/reference_bindings.h"
#include "services/server/internal/service/generation/results/message_turn.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"
#include "services/server/internal/service/generation/text/prompt_layers.h"

namespace pluvo::service::generation::execution {

namespace dg = domain::generationrecords;

namespace {

// The request's own list of pack releases; null when it names none, as a decoded request
// without the key would.
json::Value SourceRefsValue(const std::vector<dg::ContentSourceRef>& refs) {
  if (refs.empty()) return json::Value();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const dg::ContentSourceRef& ref : refs) {
    // Two string-keyed pairs make nlohmann build an object here, not a nested array. The ordered
    // type keeps packageId ahead of releaseId in the dumped text.
    list.push_back({{"packageId", ref.package_id}, {"releaseId", ref.release_id}});
  }
  return json::Value(std::move(list));
}

// The request's title wins; otherwise the first asset whose title is not blank supplies it. With a
// request title of "  " and asset titles " ", " Dawn ", "Dusk" the result is "Dawn".
std::string ChosenAssetTitle(const dg::GenerationMessageRequest& request,
                             const dg::GenerationMessageResponse& message) {
  std::string title = strings::TrimSpaceCopy(request.asset_title);
  if (!title.empty()) return title;
  for (const dg::GenerationAsset& asset : message.assets) {
    title = strings::TrimSpaceCopy(asset.title);
    if (!title.empty()) return title;
  }
  return "";
}

tasks::GenerationParams WithReferenceItems(const tasks::GenerationParams& params,
                                           const std::vector<dg::GenerationReferenceItem>& items) {
  // With no items, any value the caller already had under the reserved key stays; a non-empty list
  // replaces it.
  if (items.empty()) return params;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const dg::GenerationReferenceItem& item : items) {
    // Created as an object up front, since a default JSON value is null: an item with neither id
    // nor URL is stored as {} and the list keeps the request's length and order.
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!item.asset_id.empty()) entry["assetId"] = item.asset_id;
    if (!item.url.empty()) entry["url"] = item.url;
    list.push_back(std::move(entry));
  }
  tasks::GenerationParams out = params;
  out[std::string(dg::kParamReferenceItems)] = json::Value(std::move(list));
  return out;
}

// The request's own id comes first, and the optional document context is read only when that id is
// blank after trimming.
std::string CompactDocumentID(const dg::GenerationMessageRequest& request) {
  std::string id = strings::TrimSpaceCopy(request.document_id);
  if (id.empty() && request.document_context) {
    id = strings::TrimSpaceCopy(request.document_context->document_id);
  }
  return id;
}

}  // namespace

std::string CapabilityIDForRequest(std::string_view capability_id,
                                   const generationengine::ModelRoute& route) {
  std::string id = strings::TrimSpaceCopy(capability_id);
  if (!id.empty()) return id;
  // Kinds are compared exactly, so "image" gives "image.generate" while "Image" falls through to
  // "".
  if (route.kind == "text") return "text.generate";
  if (route.kind == "image") return "image.generate";
  if (route.kind == "video") return "video.generate";
  if (route.kind == "audio") return "audio.generate";
  return "";
}

tasks::GenerationParams GenerationParamsWithAssetTitle(const tasks::GenerationParams& params,
                                                       std::string_view title) {
  std::string trimmed = strings::TrimSpaceCopy(title);
  if (trimmed.empty()) return params;
  tasks::GenerationParams out = params;
  // Replaces a title already present in the copied params; the blank case above leaves such a
  // title in place.
  out[std::string(dg::kParamAssetTitle)] = json::Value(nlohmann::ordered_json(std::move(trimmed)));
  return out;
}

std::string GenerationTaskErrorFromResponse(const dg::GenerationMessageResponse& message) {
  std::string error = strings::TrimSpaceCopy(message.error);
  if (!error.empty()) return error;
  // Only the exact lower-case "failed" borrows the message as error text. A "FAILED" turn without
  // an error of its own yields "".
  if (message.status != "failed") return "";
  std::string text = strings::TrimSpaceCopy(message.message);
  return text.empty() ? "生成请求失败。" : text;
}

int64_t StoredGenerationAssetCount(const tasks::GenerationTaskRecord& task) {
  std::set<int64_t> deleted;
  for (int64_t slot : task.deleted_asset_slots) {
    // Negative slots are dropped, so a deleted list of {-1} hides nothing, not even an asset whose
    // slot index is -1.
    if (slot >= 0) deleted.insert(slot);
  }
  int64_t count = 0;
  for (const tasks::GenerationAsset& asset : task.assets) {
    // Matched by the asset's slot index, not its position in the list, so gaps and reordering do
    // not matter.
    if (deleted.contains(asset.slot_index)) continue;
    // One non-blank source is enough. An asset with an id, one with only base64 and one whose URL
    // is " " count as 2.
    if (!strings::TrimSpace(asset.asset_id).empty() || !strings::TrimSpace(asset.url).empty() ||
        !strings::TrimSpace(asset.base64).empty()) {
      ++count;
    }
  }
  return count;
}

std::string GenerationProviderTaskIDFromMessageID(std::string_view message_id,
                                                  std::string_view task_id) {
  std::string id = strings::TrimSpaceCopy(message_id);
  // The task's own id is refused even when it has a colon: a task named "prov:9" gets "" from the
  // turn id "prov:9", while a task named "t2" gets "prov:9".
  if (id.empty() || id == strings::TrimSpace(task_id) || !strings::Contains(id, ":")) return "";
  return id;
}

tasks::GenerationTaskRecord TaskFromMessage(const dg::GenerationMessageRequest& request,
                                            const generationengine::ModelRoute& route,
                                            dg::GenerationMessageResponse message) {
  const std::string title = ChosenAssetTitle(request, message);
  // The title must be chosen before this line moves the message away. The titled copy takes its
  // place, so the assets stored below carry the title.
  message = results::WithAssetTitle(title, std::move(message));

  // Each step takes the previous step's result, so bypassing one result would lose the keys added
  // before it. The request's own params stay unchanged.
  tasks::GenerationParams params = GenerationParamsWithAssetTitle(request.params, title);
  params = text::ParamsWithLayers(params, request.text_purpose, request.resolved_text_context);
  params = inputs::GenerationParamsWithReferenceBindings(params, request.reference_bindings);
  params = WithReferenceItems(params, request.reference_items);

  tasks::GenerationTaskRecord task;
  task.id = message.id;
  task.batch_id = strings::TrimSpaceCopy(request.batch_id);
  task.batch_item_id = strings::TrimSpaceCopy(request.batch_item_id);
  task.batch_index = request.batch_index;
  if (route.kind == "video" && route.async) {
    // The task id is passed as empty because this record takes its id from the same message;
    // passing that id would make the lookup return "" for every turn.
    task.provider_task_id = GenerationProviderTaskIDFromMessageID(message.id, "");
  }
  task.conversation_id = request.conversation_id;
  task.project_id = scope::GenerationProjectIDForRequest(request.project_id, request.scope_id);
  task.document_id = CompactDocumentID(request);
  task.section_id = strings::TrimSpaceCopy(request.section_id);
  task.source_section_version_id = strings::TrimSpaceCopy(request.source_section_version_id);
  task.capability_id = CapabilityIDForRequest(request.capability_id, route);
  task.resource_type = tasks::SelectedResourceType(request.resource_type);
  task.skip_default_selection = request.skip_default_selection;
  task.kind = route.kind;
  task.route_id = route.id;
  task.family_id = route.family_id;
  task.version_id = route.version_id;
  task.provider = route.provider;
  // The model comes from the request, not the route, and is stored untrimmed, like the prompt and
  // the conversation id.
  task.model = request.model;
  task.prompt = request.prompt;
  task.source_refs = SourceRefsValue(request.source_refs);
  task.reference_urls = inputs::CompactStrings(request.reference_urls);
  task.reference_asset_ids = inputs::CompactStrings(request.reference_asset_ids);
  task.params = std::move(params);
  // Stored as the turn gives it: a failed first turn with assets stays failed here, as the
  // partial-success rule is applied only in TaskWithMessage.
  task.status = message.status;
  task.message = message.message;
  task.text = message.text;
  task.assets = message.assets;
  task.usage = message.usage;
  task.error = GenerationTaskErrorFromResponse(message);
  task.error_code = message.error_code;
  task.error_type = message.error_type;
  task.retryable = message.retryable;
  return task;
}

tasks::GenerationTaskRecord TaskWithMessage(tasks::GenerationTaskRecord task,
                                            const dg::GenerationMessageResponse& message) {
  // Filled before the provider id is looked up, so an id just adopted from the turn is recognised
  // as the task's own.
  if (strings::TrimSpace(task.id).empty()) task.id = message.id;
  // A provider id already stored is never replaced by a later turn. Only the kind is checked,
  // since the route is not at hand.
  if (task.provider_task_id.empty() && task.kind == "video") {
    task.provider_task_id = GenerationProviderTaskIDFromMessageID(message.id, task.id);
  }
  // Output is replaced, not merged: a turn without assets leaves the task with none.
  task.status = message.status;
  task.message = message.message;
  task.text = message.text;
  task.assets = message.assets;
  task.usage = message.usage;
  // An empty error field in the turn keeps the stored one, so an earlier code survives a failed
  // turn that brings only error text.
  if (!message.error.empty()) task.error = message.error;
  if (!message.error_code.empty()) task.error_code = message.error_code;
  if (!message.error_type.empty()) task.error_type = message.error_type;
  task.retryable = message.retryable;
  // Must follow the copies above, because it also drops error text that an active or completed
  // turn itself carries.
  if (tasks::IsActiveGenerationStatus(message.status) || message.status == "completed") {
    task.error.clear();
    task.error_code.clear();
    task.error_type.clear();
    task.retryable = false;
  }
  // Runs after the assets are replaced, so the count covers this turn's assets minus the task's
  // deleted slots. The clearing step has already passed, so a partial success keeps its error
  // fields and retryable flag.
  if (strings::EqualFoldASCII(strings::TrimSpace(task.status), "failed")) {
    const int64_t stored = StoredGenerationAssetCount(task);
    if (stored > 0) {
      task.status = "completed";
      task.message = fmt::format("部分成功：已生成 {} 张，其余失败。{}", stored,
                                 strings::TrimSpace(task.message));
    }
  }
  return task;
}

dg::GenerationMessageResponse TaskMessageView(const tasks::GenerationTaskRecord& task) {
  dg::GenerationMessageResponse view;
  view.id = task.id;
  view.role = "assistant";
  view.status = task.status;
  view.message = task.message;
  view.text = task.text;
  view.assets = task.assets;
  view.usage = task.usage;
  view.error = task.error;
  view.error_code = task.error_code;
  view.error_type = task.error_type;
  view.retryable = task.retryable;
  return view;
}

}  // namespace pluvo::service::generation::execution
