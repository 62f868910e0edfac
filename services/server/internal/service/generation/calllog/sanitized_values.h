// Log forms of free-form values found in generation requests and responses. Inline data
// (data URIs) is replaced by its size, URLs (also those inside a longer text) lose the
// query, fragment and user part that may sign or authorise them, credentials written in a
// text become "[redacted]", and a value under a key that names a credential is written as
// "<omitted>" whatever it holds.
//
//   SanitizedLogString("data:image/png;base64,AAAA");  // ...;base64,<omitted:4 chars>
//   SanitizedLogString("https://cdn/a.png?X-Amz-Signature=1");  // "https://cdn/a.png"
//   SanitizedLogString("401 for Bearer sk-123");  // "401 for [redacted]"
//   nlohmann::ordered_json params = SanitizedLogValue(request.params);
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "packages/generationengine/vocabulary.h"

namespace pluvo::service::generation::calllog {

// What a value under a credential-naming key is logged as.
inline constexpr std::string_view kOmittedValue = "<omitted>";
// What a credential inside a logged text is replaced by.
inline constexpr std::string_view kRedactedValue = "[redacted]";
// The longest text redacted and logged; the rest is left out, so that the work on an
// outside text is bounded.
inline constexpr size_t kMaxLoggedTextBytes = 64 * 1024;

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

// The text with every http or https URL in it cut to its scheme, host and path, and with
// "[redacted]" for each credential in it: a bearer token (the word bearer included), the
// value of an Authorization header (to the end of its line), and the value of a name that
// NamesCredential accepts or that starts with "X-Amz-", written as name=value, as a header
// "Name: value" or as a JSON member "name": "value". A text longer than
// kMaxLoggedTextBytes keeps only that much (cut at a character boundary), followed by
// "<omitted:<rest> bytes>". Nothing else changes (not trimmed).
[[nodiscard]] std::string RedactedLogText(std::string_view text);

// The trimmed text without query, fragment and user information when it is one URL (a URL
// scheme and "://", no blank inside); either way then through RedactedLogText.
[[nodiscard]] std::string SanitizedURLString(std::string_view text);

// A data URI as "data:<media type>;base64,<omitted:<payload chars> chars>", any other text
// as SanitizedURLString gives it.
[[nodiscard]] std::string SanitizedLogString(std::string_view text);

// Whether a map key names a credential: one of its words (split at punctuation and at
// camel case), in any letter case, ends with key, token, secret, signature, password,
// credential, auth or authorization; all but token and the last two also in the plural.
// "max_tokens" and "keyframes" do not.
[[nodiscard]] bool NamesCredential(std::string_view key);

// Strings through SanitizedLogString, lists and objects element by element to any depth
// (values under credential-naming keys replaced), everything else unchanged.
[[nodiscard]] nlohmann::ordered_json SanitizedLogValue(const nlohmann::ordered_json& value);
[[nodiscard]] nlohmann::ordered_json SanitizedLogValue(const generationengine::Params& params);

}  // namespace pluvo::service::generation::calllog
