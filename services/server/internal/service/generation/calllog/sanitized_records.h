// Log forms of a provider call's request and response: what was asked and what came back,
// with sizes and counts in place of the prompt, the generated text and inline data, and
// every URL and free-form value passed through the sanitising of sanitized_values.h. The
// system instruction, context, project name, reference metadata, the assets' inline Base64
// and the failure record are left out.
//
//   nlohmann::ordered_json logged = SanitizedGenerationRequest(request);
//   logged["prompt_bytes"];    // the prompt's length, never its text
//   logged["reference_urls"];  // one {index, bytes, type, value, ...} per reference
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/generationengine/records.h"

namespace pluvo::service::generation::calllog {

// {index, bytes (the untrimmed length)} and then, for a data URI, {type "data_uri",
// mime_type, value "data:<media type>;base64,<omitted>", base64_chars,
// estimated_data_bytes}, else {type "url", value: the trimmed URL without its query,
// fragment and user information}.
[[nodiscard]] nlohmann::ordered_json SanitizedReferenceURL(size_t index, std::string_view url);
[[nodiscard]] nlohmann::ordered_json SanitizedReferenceURLs(const std::vector<std::string>& urls);

// One {index, kind, url, mime_type, metadata} per asset, in order.
[[nodiscard]] nlohmann::ordered_json SanitizedGenerationAssets(
    const std::vector<generationengine::Asset>& assets);

// {kind, route_id, family_id, version_id, provider, model, prompt_bytes, reference_count,
// reference_urls, output_format, response_format, watermark (null when unset), params,
// options}.
[[nodiscard]] nlohmann::ordered_json SanitizedGenerationRequest(
    const generationengine::Request& request);

// {id, status, model, text_bytes, asset_count, assets, usage, metadata}.
[[nodiscard]] nlohmann::ordered_json SanitizedGenerationResponse(
    const generationengine::Response& response);

}  // namespace pluvo::service::generation::calllog
