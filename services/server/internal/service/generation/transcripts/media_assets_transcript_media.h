// The media facade as the media of studio transcripts. The facade is copied (copies share
// its state), so bind it to the conversation owner's account first where accounts apply.
//
//   Transcripts transcripts(MediaAssetsTranscriptMedia(media.ForAccount(owner)));
#pragma once

#include <memory>

#include "services/server/internal/service/generation/transcripts/transcript_media.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::transcripts {

[[nodiscard]] std::shared_ptr<const TranscriptMedia> MediaAssetsTranscriptMedia(
    media::MediaAssets media);

}  // namespace pluvo::service::generation::transcripts
