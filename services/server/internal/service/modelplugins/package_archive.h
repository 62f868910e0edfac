// Plug-in ZIP archives: the entry count of an archive in memory, and the extraction of its
// entries into an installation's directory with every entry checked first (names, types,
// declared and actual sizes), so that no entry can name a path outside the package, replace
// its record or expand beyond the limits.
//
//   PLUVO_ASSIGN_OR_RETURN(size_t entries, CountArchiveEntries(bytes));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> files, ExtractArchive(bytes, dir));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/result.h"

namespace pluvo::service::modelplugins {

inline constexpr int64_t kMaxPackageBytes = 128 << 20;
inline constexpr size_t kMaxPackageEntries = 128;

// "invalid plugin ZIP" for anything that is not a readable ZIP archive.
Result<size_t> CountArchiveEntries(std::string_view archive);

// Writes every file entry below dest (directories 0700, files 0600) and returns the names
// of the non-directory entries as stored, in archive order.
Result<std::vector<std::string>> ExtractArchive(std::string_view archive, const ConfinedRoot& dest);

// Hands the contents of every file entry whose stored name is exactly name to visit, in
// archive order, each at most limit bytes and one at a time (a small archive may repeat a
// large entry many times); stops at the first error of visit. Nothing is written anywhere.
Error ForEachEntryNamed(std::string_view archive, std::string_view name, int64_t limit,
                        const std::function<Error(std::string_view)>& visit);

// Whether an entry name may be extracted: relative, clean, not "." itself, without "..", "\",
// ":" or NUL.
bool SafeEntryName(std::string_view name);

}  // namespace pluvo::service::modelplugins
