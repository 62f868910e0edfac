#include "packages/agentpi/left_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/log.h"

namespace pluvo::agentpi {
namespace {

std::string ScopeDigest(std::string_view scope) { return crypto::Sha256Hex(scope).substr(0, 24); }

// The id of this process: its pid and a random part, so that a later process given the same
// pid is not taken for it.
const std::string& ProcessID() {
  static const std::string id = [] {
    Result<std::string> random = crypto::RandomHex(8);
    return std::to_string(::getpid()) + "." + (random.ok() ? *random : std::string("0"));
  }();
  return id;
}

// The value of the marker variable in a process's environment, or "".
std::string MarkerOf(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string env;
  char buf[8192];
  // An environment is bounded by the kernel's argument limit; a larger read is no process
  // of ours.
  constexpr size_t kMaxEnvironment = 4 << 20;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && env.size() < kMaxEnvironment;) {
    env.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::string prefix = std::string(kOwnerMarkerVariable) + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, prefix.size(), prefix) == 0) {
      return env.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

std::string OwnerMarker(std::string_view scope) { return ScopeDigest(scope) + ":" + ProcessID(); }

int EndLeftProcesses(std::string_view scope) {
  const std::string own = OwnerMarker(scope);
  const std::string of_scope = ScopeDigest(scope) + ":";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int ended = 0;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string marker = MarkerOf(pid);
    if (marker.rfind(of_scope, 0) != 0 || marker == own) continue;
    const pid_t target = static_cast<pid_t>(std::atol(pid.c_str()));
    if (target <= 1 || target == ::getpid()) continue;
    // A shell leads its own group: the group goes with it, its commands included.
    const pid_t group = ::getpgid(target);
    if (group > 1 && group != ::getpgrp()) ::killpg(group, SIGKILL);
    ::kill(target, SIGKILL);
    ++ended;
  }
  ::closedir(proc);
  if (ended > 0) {
    Log().Info("ended processes an earlier server's agent runs left", {{"processes", ended}});
  }
  return ended;
}

}  // namespace pluvo::agentpi
