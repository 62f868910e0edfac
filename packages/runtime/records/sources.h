// Download sources of a catalog installation and the data directories it creates. The
// primary set is tried before the fallback set; repository addresses come from HTTPS or
// from plain HTTP on the machine itself only, engine mirrors from HTTPS only.
//
//   PLUVO_TRY(ValidateCatalogSourceSet(id, "primary", settings.primary));
//   for (const auto& url : CatalogRepositoryURLs(settings)) TryClone(url);
//   PLUVO_TRY(PrepareCatalogDataDirectories(project.data_dir, {"models", "cache/x"}));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/runtime/handle/runtime.h"

namespace pluvo::runtime::records {

// label is "primary" or "fallback".
Error ValidateCatalogSourceSet(std::string_view id, std::string_view label,
                               const handle::CatalogSourceSet& set);

// The primary addresses, each at its first occurrence, then the fallback's new ones.
std::vector<std::string> CatalogRepositoryURLs(const handle::CatalogInstallationSettings& s);
// The primary lists as given, each extended by the fallback's addresses it lacks.
std::map<std::string, std::vector<std::string>> CatalogEngineDownloadBaseURLs(
    const handle::CatalogInstallationSettings& s);

// Every entry must stay strictly below the data directory.
Error ValidateCatalogDataDirectories(const std::vector<std::string>& dirs);
// Validates, then creates each entry below data_dir with mode 0700.
Error PrepareCatalogDataDirectories(std::string_view data_dir,
                                    const std::vector<std::string>& dirs);

}  // namespace pluvo::runtime::records
