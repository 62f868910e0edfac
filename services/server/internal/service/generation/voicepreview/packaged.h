// The voice samples compiled into the executable: "voice-previews/manifest.json" and the
// sample files beside it in this directory.
//
//   voicepreview::Store store(voicepreview::PackagedVoicePreviews());
#pragma once

#include <memory>

#include "services/server/internal/service/generation/voicepreview/file_tree.h"

namespace pluvo::service::generation::voicepreview {

[[nodiscard]] std::shared_ptr<const FileTree> PackagedVoicePreviews();

}  // namespace pluvo::service::generation::voicepreview
