// The rules that keep the gateway's model declarations and the requests sent against them
// inside what this client can express: the blocks of one manifest entry (judged while the
// catalog compiles it; a failing block makes the whole manifest unusable) and one request's
// parameters and reference count against its model (judged before anything is sent).
//
//   if (!quorvel::ValidRemoteReferences(entry.kind, entry.references)) return Invalid();
//   PLUVO_TRY(quorvel::ValidateParams(entry, request.params, request.reference_urls.size()));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/vocabulary.h"
#include "packages/providers/quorvel/manifest.h"

namespace pluvo::providers::quorvel {

// The reference policy of an entry of the given kind.
[[nodiscard]] bool ValidRemoteReferences(std::string_view kind,
                                         const generationengine::ReferencePolicy& policy);
// The image block, its quality choice included, with the entry's reference policy.
[[nodiscard]] bool ValidRemoteImage(const ImageBlock& image,
                                    const generationengine::ReferencePolicy& policy);
[[nodiscard]] bool ValidRemoteImageQuality(const ImageBlock& image,
                                           const generationengine::ReferencePolicy& policy);
[[nodiscard]] bool ValidRemoteVideo(const VideoBlock& video);

// What the video code needs of a model with a video block.
struct VideoSpec {
  int64_t prompt_max_length = 0;
  double prompt_han_weight = 0;
  int64_t min_reference_images = 0;
  std::vector<std::string> resolutions;
  int64_t max_duration = 0;
  int64_t max_images = 0;
  int64_t max_videos = 0;
  int64_t max_audios = 0;
  std::vector<std::string> ratios;
  int64_t min_duration = 0;
  bool fixed_generate_audio = false;
  bool supports_generate_audio = false;
  const generationengine::ReferencePolicy* references = nullptr;
};

// The declaration of a model that has a video block; callers test that first.
[[nodiscard]] VideoSpec VideoSpecOf(const ManifestModel& model);

// The request's parameters (as the provider sees them, after the route's translation) and
// its number of references against a model.
[[nodiscard]] Error ValidateParams(const ManifestModel& model,
                                   const generationengine::Params& params, int64_t count);
// The video branch of ValidateParams.
[[nodiscard]] Error ValidateVideoParams(const generationengine::Params& params, int64_t count,
                                        const VideoSpec& spec);

// The patterns of the declarations.
[[nodiscard]] bool ValidRatio(std::string_view text);
[[nodiscard]] bool ValidResolution(std::string_view text);
[[nodiscard]] bool ValidSize(std::string_view text);

}  // namespace pluvo::providers::quorvel
