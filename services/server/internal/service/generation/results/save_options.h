// The media-library save options of generated assets: where an asset belongs (project,
// conversation, section), the origin word the library records and the file name a title
// gives it.
//
//   media::MediaAssetSaveOptions options = MediaSaveOptionsWithTitle(project, session, "", title);
#pragma once

#include <string_view>

#include "services/server/internal/service/media/media_asset.h"

namespace pluvo::service::generation::results {

// Source "generation" with a project, "toolbox" with only a conversation, else
// "generation"; the ids are kept as passed.
[[nodiscard]] media::MediaAssetSaveOptions MediaSaveOptions(std::string_view project_id,
                                                            std::string_view conversation_id,
                                                            std::string_view section_id);
// The same with the trimmed title as the file name.
[[nodiscard]] media::MediaAssetSaveOptions MediaSaveOptionsWithTitle(
    std::string_view project_id, std::string_view conversation_id, std::string_view section_id,
    std::string_view title);

}  // namespace pluvo::service::generation::results
