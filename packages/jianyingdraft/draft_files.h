// The texts of the two files of a draft folder in the editor's draft format: the content
// (canvas, one video track of the shots laid end to end, a material per distinct source
// and a speed per shot) and the meta information, which depends on nothing but its id.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string content,
//                          internal::BuildContentJSON({1920, 1080, 30}, shots, copies));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/jianyingdraft/draft.h"

namespace pluvo::jianyingdraft::internal {

struct Canvas {
  int width = 0;
  int height = 0;
  int fps = 0;
};

// material_paths maps a source path to the path its copy will have in the final folder;
// a source without an entry is referenced where it is.
[[nodiscard]] Result<std::string> BuildContentJSON(
    const Canvas& canvas, const std::vector<NormalizedShot>& shots,
    const std::map<std::string, std::string>& material_paths);

[[nodiscard]] Result<std::string> BuildMetaJSON();

}  // namespace pluvo::jianyingdraft::internal
