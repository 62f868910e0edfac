#include "services/server/internal/service/generation/inputs/reference_bindings.h"

#include <set>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationParams;
using domain::generationrecords::GenerationReferenceBinding;

std::vector<GenerationReferenceBinding> NormalizeGenerationReferenceBindings(
    const std::vector<GenerationReferenceBinding>& bindings) {
  std::vector<GenerationReferenceBinding> kept;
  std::set<std::string> keys;
  for (const GenerationReferenceBinding& binding : bindings) {
    GenerationReferenceBinding item{
        .kind = strings::ToLower(strings::TrimSpace(binding.kind)),
        .document_id = strings::TrimSpaceCopy(binding.document_id),
        .block_id = strings::TrimSpaceCopy(binding.block_id),
        .asset_id = strings::TrimSpaceCopy(binding.asset_id),
        .label = strings::TrimSpaceCopy(binding.label),
        .url = strings::TrimSpaceCopy(binding.url),
    };
    if (item.document_id.empty() || (item.asset_id.empty() && item.url.empty())) continue;
    if (item.kind.empty()) item.kind = item.block_id.empty() ? "document" : "section";
    std::string key = GenerationReferenceBindingMentionKey(item);
    key.push_back('\0');
    key += GenerationReferenceBindingSourceKey(item);
    if (!keys.insert(std::move(key)).second) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

std::string GenerationReferenceBindingMentionKey(const GenerationReferenceBinding& binding) {
  const std::string kind = strings::ToLower(strings::TrimSpace(binding.kind));
  const std::string_view document_id = strings::TrimSpace(binding.document_id);
  if (kind == "asset") {
    std::string_view asset_id = strings::TrimSpace(binding.asset_id);
    if (asset_id.empty()) asset_id = document_id;
    return "asset:" + std::string(asset_id);
  }
  if (kind == "section") {
    return "section:" + std::string(document_id) + ":" +
           std::string(strings::TrimSpace(binding.block_id));
  }
  return "document:" + std::string(document_id);
}

std::string GenerationReferenceBindingSourceKey(const GenerationReferenceBinding& binding) {
  if (std::string_view url = strings::TrimSpace(binding.url); !url.empty()) {
    return "url:" + std::string(url);
  }
  if (std::string_view asset_id = strings::TrimSpace(binding.asset_id); !asset_id.empty()) {
    return "asset:" + std::string(asset_id);
  }
  return "";
}

GenerationParams GenerationParamsWithReferenceBindings(
    const GenerationParams& params, const std::vector<GenerationReferenceBinding>& bindings) {
  std::vector<GenerationReferenceBinding> normalized =
      NormalizeGenerationReferenceBindings(bindings);
  if (normalized.empty()) return params;
  GenerationParams out = params;
  // Bindings hold only text, so their JSON always parses back.
  Result<json::Value> value = json::Parse(json::Marshal(normalized));
  out[std::string(domain::generationrecords::kParamReferenceBindings)] =
      value.ok() ? std::move(value).value() : json::Value();
  return out;
}

std::vector<GenerationReferenceBinding> GenerationReferenceBindingsFromParams(
    const GenerationParams& params) {
  auto it = params.find(std::string(domain::generationrecords::kParamReferenceBindings));
  if (it == params.end() || it->second.is_null()) return {};
  // Stored params may come from any writer: the value is read back as JSON, the way it
  // would arrive from the database, and anything that is not a list of bindings is none.
  Result<std::string> text = json::MarshalChecked(it->second);
  if (!text.ok()) return {};
  std::vector<GenerationReferenceBinding> bindings;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  if (json::UnmarshalComplete(*text, &bindings, options)) return {};
  return NormalizeGenerationReferenceBindings(bindings);
}

std::vector<GenerationReferenceBinding> GenerationReferenceBindingsForPayload(
    const GenerationMessageRequest& request) {
  std::vector<GenerationReferenceBinding> all =
      GenerationReferenceBindingsFromParams(request.params);
  all.insert(all.end(), request.reference_bindings.begin(), request.reference_bindings.end());
  return NormalizeGenerationReferenceBindings(all);
}

}  // namespace pluvo::service::generation::inputs
