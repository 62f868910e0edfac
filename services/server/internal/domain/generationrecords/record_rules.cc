/*
 * Ties plug-in execution ids to their tasks, reads text out of loosely typed parameters and
 * decodes stored JSON columns. An execution id is checked by computing the prefix again from the
 * task's own id, so no separate record of ownership is needed. The public decoders all pass
 * through one template, which fixes how blank text and unknown keys are treated. Lookups that find
 * nothing usable return empty text, while a column that cannot be decoded returns an error.
 */
#include "services/server/internal/domain/generationrecords/record_rules.h"

#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::domain::generationrecords {
namespace {

// Eight bytes give 16 hex digits, so a prefix has 4 + 16 + 1 = 21 characters. With another size,
// ids already stored in tasks would no longer match in ExecutionID.
constexpr size_t kExecutionDigestBytes = 8;

template <typename T>
Error DecodeStoredColumn(std::string_view stored, T* target) {
  std::string_view text = strings::TrimSpace(stored);
  // Empty text is not valid JSON and would fail to parse.
  if (text.empty()) text = "null";
  // Unknown keys are refused unless allowed here; data after the first JSON value still fails.
  Error err = json::UnmarshalComplete(text, target, {.allow_unknown_fields = true});
  if (err) return Errorf("decoding generation task json: %w", err);
  return Error();
}

}  // namespace

std::string ExecutionPrefix(std::string_view task_id) {
  const std::string digest = crypto::Sha256(task_id);
  return "gpx-" + crypto::HexEncode(std::string_view(digest).substr(0, kExecutionDigestBytes)) +
         "-";
}

std::string ExecutionID(const GenerationTaskRecord& task) {
  auto it = task.params.find(std::string(kParamPluginExecution));
  // The type check must come first, because get_ref throws when the value is not a string.
  if (it == task.params.end() || !it->second.get().is_string()) return "";
  const std::string& value = it->second.get().get_ref<const std::string&>();
  return value.starts_with(ExecutionPrefix(task.id)) ? value : "";
}

std::string SelectedResourceType(std::string_view text) {
  const std::string_view trimmed = strings::TrimSpace(text);
  for (std::string_view type :
       {kResourceTypeProp, kResourceTypeScene, kResourceTypeCharacter, kResourceTypeStoryboard}) {
    if (trimmed == type) return std::string(type);
  }
  return "";
}

std::string ResourceTypeForRequest(const GenerationMessageRequest& request) {
  return SelectedResourceType(request.resource_type);
}

std::string StringFromGenerationParam(const GenerationParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->second.get().is_string()) return "";
  return strings::TrimSpaceCopy(it->second.get().get_ref<const std::string&>());
}

Error DecodeGenerationJSON(std::string_view stored, std::vector<ContentSourceRef>* target) {
  return DecodeStoredColumn(stored, target);
}

Error DecodeGenerationJSON(std::string_view stored, std::map<std::string, json::Value>* target) {
  return DecodeStoredColumn(stored, target);
}

Error DecodeGenerationJSON(std::string_view stored,
                           std::map<std::string, std::map<std::string, json::Value>>* target) {
  return DecodeStoredColumn(stored, target);
}

Error DecodeGenerationJSON(std::string_view stored, std::map<std::string, std::string>* target) {
  return DecodeStoredColumn(stored, target);
}

}  // namespace pluvo::domain::generationrecords
