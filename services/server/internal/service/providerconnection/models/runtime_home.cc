/*
 * Chooses pi's home: a configured directory wins, otherwise a fixed path below the resolved
 * workspace. Both functions only work out a path; neither creates the directory.
 */
#include "services/server/internal/service/providerconnection/models/runtime_home.h"

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::providerconnection::models {

std::string DefaultPiHome(std::string_view workspace_dir) {
  return filepath::Join(workspacepaths::ResolveWorkspaceDir(workspace_dir), ".quorvel-pluvo",
                        "runtime", "agents", "pi");
}

RuntimeHomeDescriptor Service::DescribePiRuntimeHome(const Context&,
                                                     std::string_view workspace_dir) const {
  // Trimming serves the test alone: a home of blanks counts as unset, any other is returned
  // exactly as configured.
  if (!strings::TrimSpace(pi_home_).empty()) {
    return RuntimeHomeDescriptor{.pi_home = pi_home_, .isolated = true};
  }
  return RuntimeHomeDescriptor{.pi_home = DefaultPiHome(workspace_dir), .isolated = true};
}

}  // namespace pluvo::service::providerconnection::models
