/*
 * Builds task records from stored rows and reduces records to what clients may see. On the way in,
 * columns are copied, the params and source references are decoded from JSON, and the child rows
 * become references, assets and deleted slots; a list is converted row by row through the same
 * function. On the way out, ForClient takes the asset title from the reserved params before they
 * are stripped, then filters the assets by deleted slot. Nothing is kept between calls.
 */
#include "services/server/internal/service/generation/tasks/task_record.h"

#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/generation/tasks/asset_rows.h"

namespace pluvo::service::generation::tasks {
namespace {

// Any key with this prefix is withheld from clients unless GenerationParamsForClient makes an
// exception for it, so a new internal key needs no code there as long as it starts this way.
constexpr std::string_view kReservedPrefix = "_quorvel_";
constexpr std::string_view kExecutionKey = "_quorvel_plugin_execution";
constexpr std::string_view kPresentationKey = "_quorvel_presentation";
constexpr std::string_view kAssetTitleKey = "_quorvel_asset_title";

// Blank text is no value; anything else must be one JSON value.
Result<json::Value> DecodeGenerationJSON(std::string_view text) {
  // The null value returned here fails both is_object and is_array, so callers have to test for
  // null before they check the shape.
  if (strings::TrimSpace(text).empty()) return json::Value();
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return Errorf("decoding generation task json: %w", value.error());
  return value;
}

// An absent column and a blank one both become "", so a record does not tell them apart.
std::string TrimmedOptional(const std::optional<std::string>& text) {
  return strings::TrimSpaceCopy(text.value_or(""));
}

// The presentation entry kept for clients, or null when it is dropped.
json::Value ClientPresentation(const json::Value& value, const std::string& model) {
  const nlohmann::ordered_json& in = value.get();
  if (!in.is_object()) return json::Value();
  auto model_it = in.find("model");
  auto label_it = in.find("label");
  // The names must match exactly: a label saved for one model is dropped once the task names
  // another.
  if (model_it == in.end() || !model_it->is_string() || *model_it != model) return json::Value();
  if (label_it == in.end() || !label_it->is_string()) return json::Value();
  const std::string& label = label_it->get_ref<const std::string&>();
  // The limit counts bytes before trimming, so a label of 1024 bytes passes and one of 1025 is
  // dropped even when the excess is only spaces.
  if (label.size() > 1024 || strings::TrimSpace(label).empty()) return json::Value();
  nlohmann::ordered_json out = {{"model", model}, {"label", strings::TrimSpaceCopy(label)}};
  // The quality label is optional: a wrong type or more than 128 bytes loses this field alone,
  // while a bad label above loses the whole entry. As out is built anew, other fields of the entry
  // do not reach clients.
  if (auto quality = in.find("qualityLabel");
      quality != in.end() && quality->is_string() &&
      quality->get_ref<const std::string&>().size() <= 128) {
    out["qualityLabel"] = strings::TrimSpaceCopy(quality->get_ref<const std::string&>());
  }
  return json::Value(std::move(out));
}

}  // namespace

Result<GenerationTaskRecord> GenerationTaskRecordFromModel(
    const repository::generationstore::GenerationTaskModel& row, std::string_view workspace_dir) {
  GenerationTaskRecord task;
  task.owner_account_id = row.owner_account_id;
  task.id = row.id;
  task.batch_id = row.batch_id;
  task.batch_item_id = row.batch_item_id;
  task.batch_index = row.batch_index;
  task.provider_task_id = row.provider_task_id;
  task.conversation_id = TrimmedOptional(row.conversation_id);
  task.project_id = TrimmedOptional(row.project_id);
  task.document_id = TrimmedOptional(row.document_id);
  task.section_id = TrimmedOptional(row.section_id);
  task.source_section_version_id = TrimmedOptional(row.source_section_version_id);
  task.capability_id = TrimmedOptional(row.capability_id);
  task.resource_type = TrimmedOptional(row.resource_type);
  task.skip_default_selection = row.skip_default_selection;
  task.kind = row.kind;
  task.route_id = row.route_id;
  task.family_id = row.family_id;
  task.version_id = row.version_id;
  task.provider = row.provider;
  task.model = row.model;
  task.prompt = row.prompt;
  task.status = row.status;
  task.message = row.message;
  task.text = row.text;
  task.error = row.error;
  task.error_code = row.error_code;
  task.error_type = row.error_type;
  task.retryable = row.retryable;
  task.usage = {row.input_tokens, row.output_tokens, row.total_tokens, row.reasoning_tokens,
                row.cached_tokens};
  task.created_at = domain::StringFromTime(row.created_at);
  task.updated_at = domain::StringFromTime(row.updated_at);

  PLUVO_ASSIGN_OR_RETURN(json::Value params, DecodeGenerationJSON(row.params_json));
  if (!params.is_null()) {
    if (!params.get().is_object()) {
      return Error("decoding generation task json: params are not an object");
    }
    for (const auto& [key, value] : params.get().items()) task.params[key] = json::Value(value);
  }
  // Has to follow the copying of the params and happen even when the column is empty: an execution
  // id found only in the params JSON would otherwise survive in the record.
  task.params.erase(std::string(kExecutionKey));
  if (!row.execution_id.empty()) {
    task.params[std::string(kExecutionKey)] = json::Value(nlohmann::ordered_json(row.execution_id));
  }
  PLUVO_ASSIGN_OR_RETURN(task.source_refs, DecodeGenerationJSON(row.source_refs_json));
  // Blank source references stay null in the record and are accepted; only a value of another
  // shape fails.
  if (!task.source_refs.is_null() && !task.source_refs.get().is_array()) {
    return Error("decoding generation task json: source references are not a list");
  }

  std::tie(task.reference_urls, task.reference_asset_ids) =
      GenerationTaskReferencesFromModels(row.references);
  std::tie(task.assets, task.deleted_asset_slots) =
      GenerationAssetsFromTaskAssetModels(row.id, row.assets, row.deleted_slots, workspace_dir);
  return task;
}

Result<std::vector<GenerationTaskRecord>> GenerationTaskRecordsFromModels(
    const std::vector<repository::generationstore::GenerationTaskModel>& rows,
    std::string_view workspace_dir) {
  std::vector<GenerationTaskRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    PLUVO_ASSIGN_OR_RETURN(GenerationTaskRecord task,
                           GenerationTaskRecordFromModel(row, workspace_dir));
    out.push_back(std::move(task));
  }
  return out;
}

std::string GenerationAssetTitleFromTask(const GenerationTaskRecord& task) {
  auto it = task.params.find(std::string(kAssetTitleKey));
  if (it == task.params.end() || !it->second.get().is_string()) return "";
  return strings::TrimSpaceCopy(it->second.get().get_ref<const std::string&>());
}

GenerationParams GenerationParamsForClient(const GenerationParams& params,
                                           const std::string& model) {
  if (params.empty()) return params;
  GenerationParams out;
  for (const auto& [key, value] : params) {
    // The presentation key carries the reserved prefix itself, so it must be tested first or the
    // branch below would drop it.
    if (key == kPresentationKey) {
      json::Value kept = ClientPresentation(value, model);
      if (!kept.is_null()) out[key] = std::move(kept);
    } else if (!std::string_view(key).starts_with(kReservedPrefix)) {
      out[key] = value;
    }
  }
  return out;
}

GenerationTaskRecord ForClient(GenerationTaskRecord task) {
  // Must come before the params are replaced, because the title lives under a reserved key that
  // the next line removes.
  task.asset_title = GenerationAssetTitleFromTask(task);
  task.params = GenerationParamsForClient(task.params, task.model);
  const std::set<int64_t> deleted = GenerationDeletedAssetSlotSet(task.deleted_asset_slots);
  std::vector<GenerationAsset> kept;
  for (size_t p = 0; p < task.assets.size(); ++p) {
    GenerationAsset asset = std::move(task.assets[p]);
    // Without deletions an asset's position is its slot, whatever slot_index it carried. Once
    // slots are deleted, positions alone may no longer match, so AssetSlotIndex decides from the
    // asset and its position.
    const int64_t slot = deleted.empty() ? static_cast<int64_t>(p) : AssetSlotIndex(asset, p);
    if (deleted.contains(slot)) continue;
    // Stores the slot, not the position among the kept assets: if slots 0, 1 and 2 are present and
    // 1 is deleted, the client gets 0 and 2.
    asset.slot_index = slot;
    asset.task_id = task.id;
    kept.push_back(std::move(asset));
  }
  task.assets = std::move(kept);
  task.deleted_asset_slots = NormalizeGenerationDeletedAssetSlots(task.deleted_asset_slots);
  return task;
}

}  // namespace pluvo::service::generation::tasks
