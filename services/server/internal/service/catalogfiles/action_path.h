// Where a catalog location lives on disk: the path, relative to the catalog's content
// root (the project directory of a project catalog), of a location root and its path.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string rel, catalogfiles::ActionPath("library", "images/a.png"));
//   // rel == "library/images/a.png"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::catalogfiles {

// "temp", "trash", "library" or "legacy-work" with a catalog path (hidden segments
// allowed); anything else is "invalid catalog data".
[[nodiscard]] Result<std::string> ActionPath(std::string_view location_root, std::string_view path);

}  // namespace pluvo::service::catalogfiles
