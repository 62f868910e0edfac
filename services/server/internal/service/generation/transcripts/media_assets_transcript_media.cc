/*
 * Adapts the media facade to the narrow interface that transcripts write through. A save maps the
 * transcript's options onto the facade's and passes back only the relative path of the new asset.
 */
#include "services/server/internal/service/generation/transcripts/media_assets_transcript_media.h"

#include <string>
#include <utility>

namespace pluvo::service::generation::transcripts {

namespace {

class FacadeTranscriptMedia : public TranscriptMedia {
 public:
  explicit FacadeTranscriptMedia(media::MediaAssets media) : media_(std::move(media)) {}

  std::string WorkspaceRoot() const override { return media_.WorkspaceRoot(); }

  Result<std::string> SaveText(std::string_view text, std::string_view file_name,
                               const TranscriptTextOptions& options) const override {
    media::MediaAssetSaveOptions save;
    save.project_id = options.project_id;
    save.source = options.source;
    save.conversation_id = options.conversation_id;
    // A failed save returns its error from here; Transcripts::WriteText turns that into an empty
    // path, and the transcript line is still written.
    PLUVO_ASSIGN_OR_RETURN(media::MediaAsset asset,
                           media_.SaveTextWithOptions(text, file_name, "", save));
    return asset.relative_path;
  }

 private:
  // Held by value, so the adapter does not depend on the lifetime of the caller's facade object.
  media::MediaAssets media_;
};

}  // namespace

std::shared_ptr<const TranscriptMedia> MediaAssetsTranscriptMedia(media::MediaAssets media) {
  return std::make_shared<FacadeTranscriptMedia>(std::move(media));
}

}  // namespace pluvo::service::generation::transcripts
