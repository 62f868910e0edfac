/*
 * Stops processes that an earlier run left behind, then removes the files that described them.
 * CleanupOrphan handles the process-compose process first and then the services, whose pids come
 * from the service-*.pid files beside the config. A pid may have been reused since it was written
 * down, so a process is signaled only after its command line in /proc matches. Errors are gathered
 * so that one bad entry does not stop the others, and the launch files are scrubbed only when
 * there were none.
 */
#include "packages/runtime/processcompose/cleanup.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/processcompose/launch.h"

namespace pluvo::runtime::processcompose {
namespace {

constexpr std::chrono::milliseconds kGroupProbeInterval{25};

// nullopt means the file could not be opened; an empty string means it opened but held nothing, as
// with a zombie's cmdline.
std::optional<std::string> ReadProcFile(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's command line with its arguments separated by blanks; empty when the
// process is gone (or a zombie, which has none).
std::string CommandLine(pid_t pid) {
  std::string line = ReadProcFile(pid, "cmdline").value_or("");
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return std::string(strings::TrimSpace(line));
}

// The process group field of /proc/<pid>/stat: the fifth field, counted after the
// parenthesised command name (which may itself hold blanks and parentheses).
Result<std::string> ProcessGroup(pid_t pid) {
  std::optional<std::string> stat = ReadProcFile(pid, "stat");
  if (!stat) return SysError("read", "/proc/" + std::to_string(pid) + "/stat", ENOENT);
  // The last parenthesis ends the name even if the name holds one: "41 (a) b) S 1 41" leaves "S 1
  // 41", whose third field is the group 41.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return Error("malformed process status");
  std::vector<std::string> fields = strings::Fields(stat->substr(close + 1));
  if (fields.size() < 3) return Error("malformed process status");
  return fields[2];  // state, parent, group
}

// Takes the whole text or nothing: "41x", an empty text and an overflowing number give nullopt.
// The range is left to the callers, which compare the value with a pid or with the limits of
// pid_t.
std::optional<long long> ParsePositive(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error SignalGroup(pid_t pgid, int signal) {
  // A negative pid addresses the whole group. ESRCH means that no such group is left, which is the
  // result wanted, so it counts as success.
  if (::kill(-pgid, signal) == 0 || errno == ESRCH) return Error();
  return SysError("kill", "", errno);
}

}  // namespace

bool WaitForProcessGroupExit(pid_t pgid, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Signal 0 delivers nothing and only tests whether the group exists. Any error but ESRCH
    // counts as still there. The probe comes before the deadline check, so even a limit of zero
    // probes once.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kGroupProbeInterval);
  }
}

Error CleanupManagedServiceProcess(pid_t pid, std::string_view launch_script) {
  const std::string command = CommandLine(pid);
  // No command line means the process is gone or a zombie, so there is nothing to stop and the
  // caller may drop its PID file.
  if (command.empty()) return Error();
  if (command.find(launch_script) == std::string::npos) {
    return Errorf("refusing to stop unverified process %d", pid);
  }
  Result<std::string> group = ProcessGroup(pid);
  if (!group.ok()) return Errorf("read process group for %d: %w", pid, group.error());
  const std::optional<long long> pgid = ParsePositive(*group);
  // The signals below go to the group numbered pid, so the process must lead its own group: pid 41
  // in group 40 is refused.
  if (!pgid || *pgid != pid) {
    return Errorf("refusing to stop process %d with unexpected process group %q", pid, *group);
  }
  // SIGTERM lets the group end by itself; SIGKILL follows only if it outlasts kGroupExitWait. A
  // stubborn group can thus hold the caller for two such waits.
  if (Error err = SignalGroup(pid, SIGTERM)) {
    return Errorf("terminate managed process group %d: %w", pid, err);
  }
  if (WaitForProcessGroupExit(pid, kGroupExitWait)) return Error();
  if (Error err = SignalGroup(pid, SIGKILL)) {
    return Errorf("kill managed process group %d: %w", pid, err);
  }
  if (WaitForProcessGroupExit(pid, kGroupExitWait)) return Error();
  return Errorf("managed process group %d did not exit", pid);
}

Error CleanupManagedServiceProcesses(std::string_view dir) {
  const std::string path(dir);
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return Error();
    return SysError("open", path, errno);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  // readdir promises no order; sorting makes the order of cleaning and of the joined errors
  // repeatable.
  std::sort(names.begin(), names.end());

  std::vector<Error> errors;
  for (const std::string& name : names) {
    constexpr std::string_view kPrefix = "service-", kSuffix = ".pid";
    // The length test comes first: it keeps the suffix position from wrapping below zero and the
    // prefix and suffix from overlapping. "service-.pid" passes with an empty service name, which
    // is reported below.
    if (name.size() < kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string file = filepath::Join(dir, name);
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    const std::string service =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (service.empty()) {
      errors.push_back(Errorf("invalid managed service PID file %q", name));
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      errors.push_back(
          Errorf("read managed service PID %q: %w", service, SysError("open", file, errno)));
      continue;
    }
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const std::string trimmed(strings::TrimSpace(content));
    const std::optional<long long> pid = ParsePositive(trimmed);
    // To kill(), zero and negative numbers name groups rather than one process, and a value above
    // the limit would change in the cast to pid_t.
    if (!pid || *pid < 1 || *pid > std::numeric_limits<pid_t>::max()) {
      errors.push_back(Errorf("invalid managed service PID %q in %s", trimmed, file));
      continue;
    }
    if (Error err = CleanupManagedServiceProcess(static_cast<pid_t>(*pid),
                                                 LaunchScriptPath(dir, service))) {
      errors.push_back(Errorf("clean managed service %q: %w", service, err));
      continue;
    }
    // Reached only when the service is known to be gone; after an error the PID file stays, so a
    // later call can try again. A file that has already vanished is fine.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(
          Errorf("remove managed service PID %q: %w", service, SysError("remove", file, errno)));
    }
  }
  return Join(errors);
}

Error CleanupOrphan(pid_t pid, std::string_view config_path) {
  Error orphan_error;
  if (pid > 0) {
    const std::string command = CommandLine(pid);
    if (!command.empty()) {
      // Both the program name and this config's path must appear, so a process-compose serving
      // another config is left alone.
      if (command.find("process-compose") == std::string::npos ||
          command.find(config_path) == std::string::npos) {
        orphan_error = Errorf("refusing to stop unverified orphan process %d", pid);
      } else if (Error err = SignalGroup(pid, SIGKILL)) {
        orphan_error = Errorf("stop orphan process-compose %d: %w", pid, err);
      }
    }
  }
  const std::string dir = filepath::Dir(config_path);
  // Runs even if the orphan was refused or could not be killed; both errors are then returned
  // together.
  Error err = Join(orphan_error, CleanupManagedServiceProcesses(dir));
  if (err) return err;
  // Reached only without errors, so after a failed cleanup the launch files remain in place for
  // another attempt.
  ScrubLaunchFiles(dir);
  // The service's launch files are written through the atomic writer.
  (void)RemoveInterruptedWritesIn(dir, ProcessStartTime(), &fsops::IsWriteFileTempName);
  return Error();
}

}  // namespace pluvo::runtime::processcompose
