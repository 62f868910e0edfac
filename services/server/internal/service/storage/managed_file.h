// Which files of a cleanable category cleanup may delete: thumbnails with their palette
// files and use markers, posters with their use markers, and the log files of server
// instances. Everything else (lock files, stray files) is counted but never deleted.
//
//   ManagedFile("image-thumbnails", "ab/<64 hex>.jpg.used") == true
#pragma once

#include <string_view>

namespace pluvo::service::storage {

// rel is the "/"-separated path below the category root.
[[nodiscard]] bool ManagedFile(std::string_view category_id, std::string_view rel);

}  // namespace pluvo::service::storage
