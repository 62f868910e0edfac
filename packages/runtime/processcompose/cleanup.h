// Clean-up of the service processes of an instance directory, through the PID files their
// launch scripts keep, and of an instance left over from an earlier run of the server. A
// process is signalled only once it is verified as the system's own: its command line (read
// from /proc/<pid>/cmdline) names the instance's launch script or configuration, and, for a
// service, it still leads its own process group (/proc/<pid>/stat).
//
//   PLUVO_TRY(CleanupOrphan(stored_pid, filepath::Join(instance_dir, "process-compose.yaml")));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::runtime::processcompose {

// How long a service group may outlive TERM, and then KILL, before the next step.
inline constexpr std::chrono::seconds kGroupExitWait{2};

// Stops every service recorded by a service-<name>.pid file of dir and removes the PID
// files of those stopped; one failure does not stop the others, and all are joined. A
// missing directory holds nothing to stop.
[[nodiscard]] Error CleanupManagedServiceProcesses(std::string_view dir);

// Stops the process group led by pid once pid is verified as running launch_script: TERM,
// then KILL after kGroupExitWait. A process already gone is success.
[[nodiscard]] Error CleanupManagedServiceProcess(pid_t pid, std::string_view launch_script);

// True when the process group vanished within limit.
[[nodiscard]] bool WaitForProcessGroupExit(pid_t pgid, std::chrono::nanoseconds limit);

// Stops what is left of one instance of an earlier run: the process-compose process pid
// (0: none known) when its command line names process-compose and config_path, then the
// services of the configuration's directory. After a clean run the generated files are
// removed; after a failure they stay for a later attempt.
[[nodiscard]] Error CleanupOrphan(pid_t pid, std::string_view config_path);

}  // namespace pluvo::runtime::processcompose
