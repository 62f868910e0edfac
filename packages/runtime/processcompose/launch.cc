/*
 * Builds the shell script that wraps one service command, and removes such scripts again.
 * WriteLaunchScript joins the exports, the PID file path, a fixed prologue, the quoted command and
 * a fixed epilogue, in an order the shell code depends on. When run, the script records its
 * process id, sets its traps, starts the command and a watcher in the background, and waits for
 * the command. Each way out that a trap can catch passes through runtime_cleanup, which stops both
 * children and deletes the PID file.
 */
#include "packages/runtime/processcompose/launch.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/fsops/fsops.h"

namespace pluvo::runtime::processcompose {
namespace {

// Names stand unquoted on the export line, unlike values, so a character outside this set could
// change the script's meaning. A digit is refused only in first place: "X1" passes, "1X" does not.
bool ValidEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The fixed body after the PID file's name; the shell text is the contract of the script
// (process-compose and the clean-up rely on its PID file and its exit codes).
constexpr std::string_view kPrologue =
    "runtime_pid_tmp=\"${runtime_pid_file}.tmp.$$\"\n"
    "runtime_parent_pid=$PPID\n"
    "runtime_wrapper_pid=$$\n"
    "runtime_child_pid=\n"
    "runtime_watcher_pid=\n"
    "printf '%s\\n' \"$runtime_wrapper_pid\" > \"$runtime_pid_tmp\"\n"
    "mv -f \"$runtime_pid_tmp\" \"$runtime_pid_file\"\n"
    "runtime_cleanup() {\n"
    "  runtime_status=$?\n"
    "  trap - EXIT HUP INT TERM\n"
    "  if [ -n \"$runtime_watcher_pid\" ]; then kill -KILL \"$runtime_watcher_pid\" 2>/dev/null "
    "|| true; fi\n"
    "  if [ -n \"$runtime_child_pid\" ] && kill -0 \"$runtime_child_pid\" 2>/dev/null; then\n"
    "    kill -TERM \"$runtime_child_pid\" 2>/dev/null || true\n"
    "    runtime_attempt=0\n"
    "    while kill -0 \"$runtime_child_pid\" 2>/dev/null && [ \"$runtime_attempt\" -lt 5 ]; do "
    "sleep 1; runtime_attempt=$((runtime_attempt + 1)); done\n"
    "    kill -KILL \"$runtime_child_pid\" 2>/dev/null || true\n"
    "  fi\n"
    "  if [ -n \"$runtime_child_pid\" ]; then wait \"$runtime_child_pid\" 2>/dev/null || true; "
    "fi\n"
    "  rm -f \"$runtime_pid_file\" \"$runtime_pid_tmp\"\n"
    "  exit \"$runtime_status\"\n"
    "}\n"
    "trap 'exit 129' HUP\n"
    "trap 'exit 130' INT\n"
    "trap 'exit 143' TERM\n"
    "trap runtime_cleanup EXIT\n";

// Must directly follow the command's "&", because $! is the last job started. The watcher polls
// the parent once a second and, when it is gone, sends TERM to the group numbered after the
// wrapper, which reaches the service only if the wrapper leads that group. It ignores TERM itself,
// so runtime_cleanup ends it with KILL.
constexpr std::string_view kEpilogue =
    "runtime_child_pid=$!\n"
    "(\n"
    "  trap '' HUP INT TERM\n"
    "  while kill -0 \"$runtime_parent_pid\" 2>/dev/null; do sleep 1; done\n"
    "  kill -TERM -- \"-$runtime_wrapper_pid\" 2>/dev/null || true\n"
    ") &\n"
    "runtime_watcher_pid=$!\n"
    "if wait \"$runtime_child_pid\"; then runtime_status=0; else runtime_status=$?; fi\n"
    "exit \"$runtime_status\"\n";

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  // Nothing is special inside single quotes except the quote itself, so it is the one character to
  // replace. Empty text gives '', which the shell still counts as an argument.
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string LaunchScriptPath(std::string_view dir, std::string_view service) {
  return filepath::Join(dir, "launch-" + std::string(service) + ".sh");
}

std::string ServicePIDPath(std::string_view dir, std::string_view service) {
  return filepath::Join(dir, "service-" + std::string(service) + ".pid");
}

Result<std::string> WriteLaunchScript(std::string_view dir, std::string_view service,
                                      std::string_view executable,
                                      const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  // A separate pass before any text is built, so a bad name leaves an existing script as it was.
  for (const auto& [name, value] : env) {
    if (!ValidEnvName(name)) return Errorf("invalid environment variable name %q", name);
  }
  // The umask keeps the PID file private to the owner, and the service command inherits it.
  std::string script = "#!/bin/sh\nset -u\numask 077\n";
  for (const auto& [name, value] : env) {  // std::map: byte order of the names
    script += "export " + name + "=" + ShellQuote(value) + "\n";
  }
  script += "runtime_pid_file=" + ShellQuote(ServicePIDPath(dir, service)) + "\n";
  // The PID file variable has to be set first, as "set -u" ends the script on an unset one. The
  // prologue renames a finished temporary file into place, so a reader never finds a half-written
  // id.
  script += kPrologue;
  script += ShellQuote(executable);
  for (const std::string& arg : args) script += " " + ShellQuote(arg);
  script += " &\n";
  script += kEpilogue;
  const std::string path = LaunchScriptPath(dir, service);
  // The environment values stand in the script in plain text, so only the owner may read or run
  // it.
  PLUVO_TRY(fsops::WriteFile(path, script, 0700));
  return ShellQuote(path);
}

void ScrubLaunchFiles(std::string_view dir) {
  DIR* listing = ::opendir(std::string(dir).c_str());
  if (listing == nullptr) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "process-compose.yaml" || name.substr(0, 7) == "launch-") {
      doomed.push_back(filepath::Join(dir, name));
    }
  }
  ::closedir(listing);
  // Unlinking waits until the listing is closed, so the directory does not change while it is
  // being read.
  for (const std::string& path : doomed) ::unlink(path.c_str());
}

}  // namespace pluvo::runtime::processcompose
