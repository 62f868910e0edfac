// TranscriptMedia: what studio transcripts need of the media library: the workspace root
// that locates their directories, and the save of an assistant's text as a text asset.
// MediaAssetsTranscriptMedia (media_assets_transcript_media.h) puts the media facade
// behind it.
//
//   class Saving : public TranscriptMedia { ... };
//   Transcripts transcripts(std::make_shared<Saving>());
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::generation::transcripts {

// Where a side file is filed in the library.
struct TranscriptTextOptions {
  std::string project_id;
  std::string source;  // "generation" for a project's text, else "toolbox"
  std::string conversation_id;
};

class TranscriptMedia {
 public:
  virtual ~TranscriptMedia() = default;
  // The configured workspace root; blank when there is none.
  virtual std::string WorkspaceRoot() const = 0;
  // Saves text as a text/plain asset of kind "text" and gives its relative library path.
  [[nodiscard]] virtual Result<std::string> SaveText(
      std::string_view text, std::string_view file_name,
      const TranscriptTextOptions& options) const = 0;
};

}  // namespace pluvo::service::generation::transcripts
