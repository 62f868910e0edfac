/*
 * Maps a location root and a catalog path to a relative path by a fixed table. It only builds text
 * and does not look at the disk.
 */
#include "services/server/internal/service/catalogfiles/action_path.h"

#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::catalogfiles {

Result<std::string> ActionPath(std::string_view location_root, std::string_view path) {
  // Checked before the join, since the path is appended unchanged: "temp" with "a.png" gives
  // ".quorvel-pluvo/temp/assets/a.png".
  if (!domain::ValidCatalogPath(path, /*allow_hidden=*/true)) return domain::ErrInvalidCatalogData;
  std::string_view dir;
  if (location_root == "temp") {
    dir = ".quorvel-pluvo/temp/assets";
  } else if (location_root == "trash") {
    dir = ".quorvel-pluvo/trash/assets";
  } else if (location_root == "library") {
    dir = "library";
  } else if (location_root == "legacy-work") {
    dir = "work";
  } else {
    return domain::ErrInvalidCatalogData;
  }
  return std::string(dir) + "/" + std::string(path);
}

}  // namespace pluvo::service::catalogfiles
