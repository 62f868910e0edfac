// Voice previews (ready-made samples of a route's voices) and the prompt preview that shows
// a prompt exactly as the provider would receive it.
//
//   GenerationVoicePreviewRequest request{.route_id = "tts", .voice_id = "alto"};
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::domain::generationrecords {

// No key is optional: an empty URL or MIME type is written as empty text, not left out.
struct GenerationVoicePreviewAsset {
  std::string route_id;
  std::string voice_id;
  std::string url;
  std::string mime_type;

  bool operator==(const GenerationVoicePreviewAsset&) const = default;

  using V = GenerationVoicePreviewAsset;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("routeId", &V::route_id), json::Field("voiceId", &V::voice_id),
                      json::Field("url", &V::url), json::Field("mimeType", &V::mime_type));
};

struct GenerationVoicePreviewRequest {
  std::string route_id;
  std::string voice_id;
  GenerationParams params;

  using V = GenerationVoicePreviewRequest;
  // The two flags are combined as bits: empty params drop the key, and filled ones are written in
  // key order. With route "tts", voice "alto" and no params, the body is
  // {"routeId":"tts","voiceId":"alto"}.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("routeId", &V::route_id), json::Field("voiceId", &V::voice_id),
                      json::Field("params", &V::params, json::kOmitEmpty | json::kSortKeys));
};

// Carries a GenerationAsset, the type a message response lists in its assets, and not
// GenerationVoicePreviewAsset, so a client can read a preview as it reads a generated result.
struct GenerationVoicePreviewResponse {
  GenerationAsset asset;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("asset", &GenerationVoicePreviewResponse::asset));
};

// Shares its key names with GenerationMessageRequest but takes only these six. Under strict
// decoding a full message body does not fit here, since keys such as "model" and "params" are
// unknown to this record.
struct GenerationProviderPromptPreviewRequest {
  std::string kind;
  std::string route_id;
  std::string prompt;
  std::vector<std::string> reference_urls;
  std::vector<std::string> reference_asset_ids;
  std::vector<GenerationReferenceBinding> reference_bindings;

  using P = GenerationProviderPromptPreviewRequest;
  // The URL and asset id lists are written even when empty, as in a message request; only the
  // bindings are left out.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &P::kind), json::Field("routeId", &P::route_id),
      json::Field("prompt", &P::prompt), json::Field("referenceUrls", &P::reference_urls),
      json::Field("referenceAssetIds", &P::reference_asset_ids),
      json::Field("referenceBindings", &P::reference_bindings, json::kOmitEmpty));
};

struct GenerationProviderPromptPreviewResponse {
  std::string prompt;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("prompt", &GenerationProviderPromptPreviewResponse::prompt));
};

}  // namespace pluvo::domain::generationrecords
