// Reads of retained and staged packages: a package directory kept under .retained/ (an
// uninstalled plug-in, or the package an update replaced) or an update's work directory may
// hold anything the plug-in wrote, so every read walks below it without following a link.
//
//   PLUVO_ASSIGN_OR_RETURN(ConfinedRoot package, root.OpenRoot(record.retained_directory));
//   PLUVO_ASSIGN_OR_RETURN(std::string bytes,
//                          ReadRetainedPackageFile(package, "manifest.json", 2 << 20));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/result.h"

namespace pluvo::service::pluginstore {

inline constexpr int64_t kMaxRetainedManifestBytes = 2 << 20;
inline constexpr int64_t kMaxRetainedFileBytes = 128 << 20;

// One regular file of at most limit bytes. A name that is not relative and clean, a link or
// anything but a directory on the way, or a file too large is ErrBackupUnavailable; names
// are refused before the file system is asked.
Result<std::string> ReadRetainedPackageFile(const ConfinedRoot& package, std::string_view name,
                                            int64_t limit);

}  // namespace pluvo::service::pluginstore
