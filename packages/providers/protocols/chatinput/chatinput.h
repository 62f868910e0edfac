// The input side shared by the text protocol adapters: the chat-completions message list of
// a request (its images attached to the last user turn), the image policy every reference
// is checked against, the canonical form of data URIs, and the media type that image bytes
// show.
//
//   PLUVO_TRY(chatinput::ValidateImages(request.reference_urls, policy));      // on accept
//   PLUVO_ASSIGN_OR_RETURN(auto images, chatinput::NormalizeImages(refs, policy));
//   PLUVO_ASSIGN_OR_RETURN(auto messages, chatinput::Messages(text_messages, images));
//
// Every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"

namespace pluvo::providers::protocols::chatinput {

struct ImageURL {
  std::string url;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("url", &ImageURL::url));
};

// One element of a content list: "text" with its text, or "image_url" with the reference.
struct Part {
  std::string type;
  std::string text;
  std::optional<ImageURL> image_url;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &Part::type), json::Field("text", &Part::text, json::kOmitEmpty),
      json::Field("image_url", &Part::image_url, json::kOmitEmpty));
};

// One chat message as written into a request body: content is the text as a JSON string
// or a list of parts.
struct Message {
  std::string role;
  json::Value content;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("role", &Message::role),
                                                      json::Field("content", &Message::content));
};

// The limits a caller checks image references against.
struct ImagePolicy {
  std::vector<std::string> allowed_mime_types;  // compared exactly after normalisation
  int64_t max_data_uri_bytes = 0;  // trimmed length of a data URI; not positive: none pass
  int64_t max_decoded_bytes = 0;   // decoded bytes of a data URI; not positive: no limit
  int64_t max_url_bytes = 0;       // trimmed length of a URL; not positive: none pass
  int64_t max_url_units = 0;       // UTF-16 code units of a URL; not positive: no limit
  int64_t max_total_bytes = 0;     // all references as given, summed
  bool require_static_gif = false;
};

// The messages in order with the images as parts of the last "user" message, whose text
// becomes the first part; every other message keeps its plain text.
[[nodiscard]] Result<std::vector<Message>> Messages(
    const std::vector<generationengine::TextMessage>& messages,
    const std::vector<std::string>& images);

// The early check, when a request is accepted: references without scheme and host pass here
// (they are replaced by full references before sending).
[[nodiscard]] Error ValidateImages(const std::vector<std::string>& references,
                                   const ImagePolicy& policy);

// The check at sending time: one normalised reference per input, in order (data URIs in
// canonical lower-case, padded base64 form; URLs trimmed, otherwise unchanged).
[[nodiscard]] Result<std::vector<std::string>> NormalizeImages(
    const std::vector<std::string>& references, const ImagePolicy& policy);

// Strict standard base64 into out: padding required, non-zero leftover bits refused; carriage
// returns and line feeds are skipped. False for anything else.
[[nodiscard]] bool DecodeBase64(std::string_view text, std::string* out);

// The media type the bytes show: the WHATWG sniffer's answer, refined for HEIC and HEIF.
[[nodiscard]] std::string DetectMIME(std::string_view data);

namespace internal {
// A valid GIF holding exactly one image and nothing after its trailer.
bool StaticGIF(std::string_view data);
}  // namespace internal

}  // namespace pluvo::providers::protocols::chatinput
