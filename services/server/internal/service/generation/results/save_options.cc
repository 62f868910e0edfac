/*
 * Fills the media library's save options for a generated asset. MediaSaveOptions copies the ids
 * and picks the source word, and the title variant builds on it, so both follow the same rule.
 */
#include "services/server/internal/service/generation/results/save_options.h"

#include <string>

#include "packages/base/strings.h"

namespace pluvo::service::generation::results {

media::MediaAssetSaveOptions MediaSaveOptions(std::string_view project_id,
                                              std::string_view conversation_id,
                                              std::string_view section_id) {
  media::MediaAssetSaveOptions options;
  options.project_id = std::string(project_id);
  options.conversation_id = std::string(conversation_id);
  options.section_id = std::string(section_id);
  // Blank text counts as absent for this choice only: project " " with conversation "c1" gives
  // "toolbox", while options.project_id keeps the space. With both blank the source is
  // "generation".
  bool toolbox =
      strings::TrimSpace(project_id).empty() && !strings::TrimSpace(conversation_id).empty();
  options.source = toolbox ? "toolbox" : "generation";
  return options;
}

media::MediaAssetSaveOptions MediaSaveOptionsWithTitle(std::string_view project_id,
                                                       std::string_view conversation_id,
                                                       std::string_view section_id,
                                                       std::string_view title) {
  media::MediaAssetSaveOptions options = MediaSaveOptions(project_id, conversation_id, section_id);
  options.filename = strings::TrimSpaceCopy(title);
  return options;
}

}  // namespace pluvo::service::generation::results
