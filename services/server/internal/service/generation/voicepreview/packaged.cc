/*
 * Builds one tree over the embedding's two functions at the first call and shares that instance
 * with every later caller.
 */
#include "services/server/internal/service/generation/voicepreview/packaged.h"

#include "services/server/internal/service/generation/voicepreview/packaged_files.h"

namespace pluvo::service::generation::voicepreview {

std::shared_ptr<const FileTree> PackagedVoicePreviews() {
  static const auto tree =
      std::make_shared<const EmbeddedFileTree>(&packaged_files::File, &packaged_files::FileNames);
  return tree;
}

}  // namespace pluvo::service::generation::voicepreview
