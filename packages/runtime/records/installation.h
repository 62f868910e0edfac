// The record of one project operation as callers see it: its plan of steps, which moves
// forward as the operation reports phases, and its log, whose entries are cleaned of
// terminal escapes and credentials, numbered, de-duplicated and capped.
//
//   Installation rec;
//   rec.steps = InstallationPlan({.git = true, .toolchain = true});
//   UpdateInstallationSteps(rec, "source");            // earlier steps succeed
//   AppendInstallationLog(rec, {.source = "Git", .message = line});
//   InstallationLineWriter out("Git", "stderr", [&](InstallationLogEntry e) { ... });
//   out.Write(bytes); out.Flush();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"

namespace pluvo::runtime::records {

using WallTime = std::chrono::system_clock::time_point;

// Log entries kept per operation, and the characters kept of one message.
inline constexpr size_t kInstallationLogLimit = 400;
inline constexpr size_t kInstallationMessageLimit = 4000;

struct InstallationProgress {
  std::string phase;
  std::string message;
  int64_t completed = 0;
  int64_t total = 0;
  int64_t bytes_transferred = 0;
  int64_t bytes_per_second = 0;
};

struct InstallationStep {
  std::map<std::string, std::string> title_translations;
  std::string id;
  std::string phase;
  std::string title;
  std::string state;  // "pending", "running", "succeeded", "failed", "canceled"
  std::optional<WallTime> started_at;
  std::optional<WallTime> finished_at;
  bool operator==(const InstallationStep&) const = default;
};

struct InstallationLogEntry {
  int64_t seq = 0;
  WallTime timestamp{};
  std::string source;
  std::string stream;
  std::string message;
};

struct Installation {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string state;
  InstallationProgress progress;
  std::vector<InstallationProgress> history;
  std::vector<InstallationStep> steps;
  std::vector<InstallationLogEntry> logs;
  std::string error;
  std::string error_code;
  WallTime started_at{};
  WallTime updated_at{};
  std::optional<WallTime> finished_at;
};

struct PlanFlags {
  bool external = false;  // the project uses a local source
  bool update = false;    // the operation replaces an installed project
  bool git = false;
  bool toolchain = false;
  bool commands = false;
  bool services = false;
};

// The install plan, every step "pending".
std::vector<InstallationStep> InstallationPlan(const PlanFlags& flags);
// The six removal steps, titled for a local source when local_source is set.
std::vector<InstallationStep> RemovalPlan(bool local_source);

// Moves the plan to phase: steps before it succeed, the step itself runs (or succeeds for
// a final phase); a phase the plan omits changes nothing.
void UpdateInstallationSteps(Installation& rec, std::string_view phase,
                             WallTime now = std::chrono::system_clock::now());

// Strips terminal escapes, hides credentials and NUL bytes, trims blanks and cuts the text
// to kInstallationMessageLimit characters and "…".
std::string CleanInstallationLogMessage(std::string_view text);

// Appends one cleaned entry; empty messages and repeats of the last entry are dropped, and
// the log keeps its newest kInstallationLogLimit entries with numbering going on.
void AppendInstallationLog(Installation& rec, InstallationLogEntry entry,
                           WallTime now = std::chrono::system_clock::now());

// The label of an operation kind in cancel and end messages; unknown kinds read "安装".
std::string_view OperationKindLabel(std::string_view kind);

// One process that keeps a project directory busy.
struct ProjectRemovalBlocker {
  std::string name;
  uint32_t pid = 0;
  std::string path;
};
// The log line of a blocker: name (or "未知进程"), its process id and the directory it holds.
std::string FormatProjectRemovalBlocker(const ProjectRemovalBlocker& blocker);

// Processes hold files inside a directory that has to move. Reads as its cause, or "project
// removal is blocked" without one, and wraps the cause.
struct ProjectRemovalBlockedError {
  Error cause;
  std::vector<ProjectRemovalBlocker> blockers;
};
Error MakeProjectRemovalBlockedError(Error cause, std::vector<ProjectRemovalBlocker> blockers);

using InstallationLogReporter = std::function<void(InstallationLogEntry)>;

// Turns the raw output of a child process into log entries, one per line; a carriage
// return ends a line too, so each redraw of a progress line is an entry. Safe to write
// from several threads; the reporter is called with the writer's lock held and must not
// write into the same writer.
class InstallationLineWriter {
 public:
  InstallationLineWriter(std::string source, std::string stream, InstallationLogReporter report)
      : source_(std::move(source)), stream_(std::move(stream)), report_(std::move(report)) {}

  // Always takes every byte.
  size_t Write(std::string_view bytes);
  // Emits a last line that has no line end.
  void Flush();

 private:
  void EmitLocked();

  std::mutex mu_;
  std::string buffer_;
  std::string source_;
  std::string stream_;
  InstallationLogReporter report_;
};

}  // namespace pluvo::runtime::records
