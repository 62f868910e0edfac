// The confined roots through which every asset-library directory is reached, and the two
// checks made on paths below them: CheckPath refuses links, escapes and wrong file types
// on the way, SyncDirectory makes a directory's new entries durable.
//
//   PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, catalogfiles::OpenCatalogRoot(content_dir));
//   PLUVO_TRY(catalogfiles::CheckPath(root, "library/images/a.png", /*allow_missing=*/true));
//   PLUVO_TRY(catalogfiles::SyncDirectory(root, "library/images"));
#pragma once

#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::catalogfiles {

// Opens dir as a confined root. A missing or unreadable directory gives the system's
// error; a file or a symbolic link in its place gives "invalid catalog data: metadata
// root is not a directory".
[[nodiscard]] Result<ConfinedRoot> OpenCatalogRoot(std::string_view dir);

// Refuses with "invalid catalog data" a path that is empty, not in clean form, absolute or
// holds a backslash, or on whose way lies a symbolic link or a non-directory; the path
// itself must be a directory or a regular file. With allow_missing the first component
// that does not exist ends the check successfully; without it that is the system's error.
[[nodiscard]] Error CheckPath(const ConfinedRoot& root, std::string_view path, bool allow_missing);

// Flushes the entries of dir (relative to root, "." for the root) to disk.
[[nodiscard]] Error SyncDirectory(const ConfinedRoot& root, std::string_view dir);

}  // namespace pluvo::service::catalogfiles
