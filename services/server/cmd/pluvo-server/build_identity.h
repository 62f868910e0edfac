// The build identity fixed when the executable is built (runtime version, build id,
// protocol major, the database versions it reads and migrates) and the runtime identity
// of a serving process: that identity plus where it listens. The desktop shell and the
// health answer compare both with what they expect.
//
//   PLUVO_ASSIGN_OR_RETURN(BuildIdentity build, CompiledSidecarBuildIdentity());
//   PLUVO_ASSIGN_OR_RETURN(SidecarRuntimeIdentity identity,
//                          SidecarRuntimeIdentityFromAddress("127.0.0.1:8080", build));
//   identity.origin;   // "http://127.0.0.1:8080"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/repository/resources/compatibility.h"
#include "services/server/internal/service/workspacepaths/desktop_storage.h"

namespace pluvo::cmd {

using DatabaseCompatibility = repository::resources::DatabaseCompatibility;

struct BuildIdentity {
  std::string runtime_version;
  std::string build_id;
  int64_t protocol_major = 0;
  DatabaseCompatibility database;
};

struct SidecarRuntimeIdentity {
  service::workspacepaths::DesktopStorage storage;  // filled once the workspace is known
  std::string runtime_version;
  std::string build_id;
  int64_t protocol_major = 0;
  DatabaseCompatibility database;
  std::string origin;
  int port = 0;
};

// The texts as the build set them.
struct CompiledBuildTexts {
  std::string runtime_version;
  std::string build_id;
  std::string protocol_major;
};
[[nodiscard]] CompiledBuildTexts CompiledTexts();

// Whether the build enabled the debug options (its text setting is exactly "true").
[[nodiscard]] bool CompiledDebugOptionsEnabled();

// Checks, in order, the runtime version and build id (trimmed, not blank) and the protocol
// major (trimmed, a decimal integer above 0), then takes the database compatibility.
[[nodiscard]] Result<BuildIdentity> BuildIdentityFromTexts(const CompiledBuildTexts& texts);
[[nodiscard]] Result<BuildIdentity> CompiledSidecarBuildIdentity();

// The identity of a process bound at address ("host:port"); its storage stays empty.
[[nodiscard]] Result<SidecarRuntimeIdentity> SidecarRuntimeIdentityFromAddress(
    std::string_view address, const BuildIdentity& build);

}  // namespace pluvo::cmd
