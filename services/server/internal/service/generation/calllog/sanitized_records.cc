/*
 * Builds ordered JSON objects field by field, so a field of the request or response reaches the
 * log only if it is named here. The request and response functions are the entry points; they
 * delegate references and assets to the list builders and free-form maps to SanitizedLogValue.
 * Prompt and generated text are reduced to byte counts before anything is stored. The functions
 * keep no state and leave their input unchanged.
 */
#include "services/server/internal/service/generation/calllog/sanitized_records.h"

#include <optional>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/generation/calllog/sanitized_values.h"

namespace pluvo::service::generation::calllog {

using nlohmann::ordered_json;

ordered_json SanitizedReferenceURL(size_t index, std::string_view url) {
  ordered_json out = ordered_json::object();
  out["index"] = index;
  // Counts the URL as received, blanks included, while the "url" form's value is trimmed; the two
  // can therefore disagree.
  out["bytes"] = url.size();
  if (std::optional<DataURIParts> uri = SplitDataURI(url)) {
    out["type"] = "data_uri";
    out["mime_type"] = std::string(uri->media_type);
    out["value"] = "data:" + std::string(uri->media_type) + ";base64,<omitted>";
    // Sizes describe the payload in its place: "AAAA" gives 4 characters and 3 bytes, "AA==" gives
    // 4 characters and 1 byte because of the padding.
    out["base64_chars"] = uri->payload.size();
    out["estimated_data_bytes"] = EstimatedBase64DecodedBytes(uri->payload);
    return out;
  }
  out["type"] = "url";
  out["value"] = SanitizedURLString(strings::TrimSpace(url));
  return out;
}

// An empty list gives an empty array, not null, so the field is still present in the JSON.
ordered_json SanitizedReferenceURLs(const std::vector<std::string>& urls) {
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < urls.size(); ++i) out.push_back(SanitizedReferenceURL(i, urls[i]));
  return out;
}

ordered_json SanitizedGenerationAssets(const std::vector<generationengine::Asset>& assets) {
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < assets.size(); ++i) {
    const generationengine::Asset& asset = assets[i];
    ordered_json item = ordered_json::object();
    item["index"] = i;
    item["kind"] = asset.kind;
    // Uses the general string sanitiser, unlike references: a data URI here becomes
    // "data:image/png;base64,<omitted:4 chars>", with no separate size fields.
    item["url"] = SanitizedLogString(asset.url);
    item["mime_type"] = asset.mime_type;
    item["metadata"] = SanitizedLogValue(asset.metadata);
    out.push_back(std::move(item));
  }
  return out;
}

ordered_json SanitizedGenerationRequest(const generationengine::Request& request) {
  ordered_json out = ordered_json::object();
  out["kind"] = request.kind;
  out["route_id"] = request.route_id;
  out["family_id"] = request.family_id;
  out["version_id"] = request.version_id;
  out["provider"] = request.provider;
  out["model"] = request.model;
  out["prompt_bytes"] = request.prompt.size();
  out["reference_count"] = request.reference_urls.size();
  out["reference_urls"] = SanitizedReferenceURLs(request.reference_urls);
  out["output_format"] = request.output_format;
  out["response_format"] = request.response_format;
  // Unset becomes null, which LogValueFromJSON then leaves out of the record, while an explicit
  // false is kept. The two cases stay distinguishable in the log.
  out["watermark"] = request.watermark ? ordered_json(*request.watermark) : ordered_json();
  // Sanitising looks at keys as well as values: a param named "api_key" comes out as "<omitted>"
  // whatever it held.
  out["params"] = SanitizedLogValue(request.params);
  out["options"] = SanitizedLogValue(request.options);
  return out;
}

ordered_json SanitizedGenerationResponse(const generationengine::Response& response) {
  ordered_json out = ordered_json::object();
  out["id"] = response.id;
  out["status"] = response.status;
  out["model"] = response.model;
  out["text_bytes"] = response.text.size();
  out["asset_count"] = response.assets.size();
  out["assets"] = SanitizedGenerationAssets(response.assets);
  // The contract's own field names, as the record is written everywhere else.
  out["usage"] = ordered_json::parse(json::Marshal(response.usage));
  out["metadata"] = SanitizedLogValue(response.metadata);
  return out;
}

}  // namespace pluvo::service::generation::calllog
