// Log forms of free-form values found in generation requests and responses. Inline data
// (data URIs) is replaced by its size, URLs lose the query, fragment and user part that
// may sign or authorise them, and a value under a key that names a credential is written
// as "<omitted>" whatever it holds.
//
//   SanitizedLogString("data:image/png;base64,AAAA");  // ...;base64,<omitted:4 chars>
//   SanitizedLogString("https://cdn/a.png?X-Amz-Signature=1");  // "https://cdn/a.png"
//   nlohmann::ordered_json params = SanitizedLogValue(request.params);
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "packages/generation/vocabulary.h"

namespace pluvo::service::generation::calllog {

// What a value under a credential-naming key is logged as.
inline constexpr std::string_view kOmittedValue = "<omitted>";

// A data URI split at its first comma: the media-type part ("image/png") and the payload.
struct DataURIParts {
  std::string_view media_type;
  std::string_view payload;
};

// The parts of the trimmed text when its part before the first comma starts with "data:"
// in any letter case. A leading "data:" and a trailing ";base64" are removed from the media
// type only when written exactly so.
[[nodiscard]] std::optional<DataURIParts> SplitDataURI(std::string_view text);

// The decoded size of Base64 text, estimated from its trimmed length and padding.
[[nodiscard]] int64_t EstimatedBase64DecodedBytes(std::string_view text);

// The trimmed text without query, fragment and user information when it starts with a
// URL scheme and "://"; any other text unchanged.
[[nodiscard]] std::string SanitizedURLString(std::string_view text);

// A data URI as "data:<media type>;base64,<omitted:<payload chars> chars>", a URL as
// SanitizedURLString gives it, any other text unchanged (not trimmed).
[[nodiscard]] std::string SanitizedLogString(std::string_view text);

// Whether a map key names a credential: one of its words (split at punctuation and at
// camel case), in any letter case, ends with key, token, secret, signature, password,
// credential, auth or authorization; all but token and the last two also in the plural.
// "max_tokens" and "keyframes" do not.
[[nodiscard]] bool NamesCredential(std::string_view key);

// Strings through SanitizedLogString, lists and objects element by element to any depth
// (values under credential-naming keys replaced), everything else unchanged.
[[nodiscard]] nlohmann::ordered_json SanitizedLogValue(const nlohmann::ordered_json& value);
[[nodiscard]] nlohmann::ordered_json SanitizedLogValue(const ::pluvo::generation::Params& params);

}  // namespace pluvo::service::generation::calllog
