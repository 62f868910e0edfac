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
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/runtime/records/projects.h"

namespace pluvo::runtime::records {
using WallTime = std::chrono::system_clock::time_point;
}  // namespace pluvo::runtime::records

namespace pluvo::json {

// A time point is RFC 3339 text in UTC with fractional seconds.
template <>
struct Codec<runtime::records::WallTime> {
  static void Write(Writer& w, const runtime::records::WallTime& v);
  static void Read(Reader& r, runtime::records::WallTime* v);
  static bool IsEmpty(const runtime::records::WallTime& v) {
    return v == runtime::records::WallTime{};
  }
};

}  // namespace pluvo::json

namespace pluvo::runtime::records {

// Log entries kept per operation, and the characters kept of one message.
inline constexpr size_t kInstallationLogLimit = 400;
inline constexpr size_t kInstallationMessageLimit = 4000;

// One process that keeps a project directory busy.
struct ProjectRemovalBlocker {
  std::string name;
  uint32_t pid = 0;
  std::string path;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &ProjectRemovalBlocker::name),
                      json::Field("pid", &ProjectRemovalBlocker::pid, json::kOmitEmpty),
                      json::Field("path", &ProjectRemovalBlocker::path, json::kOmitEmpty));
};

struct InstallationProgress {
  std::string phase;
  std::string message;
  int64_t completed = 0;
  int64_t total = 0;
  int64_t bytes_transferred = 0;
  int64_t bytes_per_second = 0;
  bool operator==(const InstallationProgress&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("phase", &InstallationProgress::phase),
      json::Field("message", &InstallationProgress::message),
      json::Field("completed", &InstallationProgress::completed, json::kOmitEmpty),
      json::Field("total", &InstallationProgress::total, json::kOmitEmpty),
      json::Field("bytesTransferred", &InstallationProgress::bytes_transferred, json::kOmitEmpty),
      json::Field("bytesPerSecond", &InstallationProgress::bytes_per_second, json::kOmitEmpty));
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
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("titleTranslations", &InstallationStep::title_translations, json::kOmitEmpty),
      json::Field("id", &InstallationStep::id), json::Field("phase", &InstallationStep::phase),
      json::Field("title", &InstallationStep::title),
      json::Field("state", &InstallationStep::state),
      json::Field("startedAt", &InstallationStep::started_at, json::kOmitEmpty),
      json::Field("finishedAt", &InstallationStep::finished_at, json::kOmitEmpty));
};

struct InstallationLogEntry {
  int64_t seq = 0;
  WallTime timestamp{};
  std::string source;
  std::string stream;
  std::string message;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("seq", &InstallationLogEntry::seq),
                      json::Field("timestamp", &InstallationLogEntry::timestamp),
                      json::Field("source", &InstallationLogEntry::source),
                      json::Field("stream", &InstallationLogEntry::stream),
                      json::Field("message", &InstallationLogEntry::message));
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
  std::optional<Project> project;  // as installed, after a successful install or attach
  std::string error;
  std::string error_code;  // "files_in_use" for a ProjectRemovalBlockedError
  std::vector<ProjectRemovalBlocker> blockers;
  WallTime started_at{};
  WallTime updated_at{};
  std::optional<WallTime> finished_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Installation::id),
      json::Field("projectId", &Installation::project_id, json::kOmitEmpty),
      json::Field("kind", &Installation::kind), json::Field("state", &Installation::state),
      json::Field("progress", &Installation::progress),
      json::Field("history", &Installation::history, json::kOmitEmpty),
      json::Field("steps", &Installation::steps, json::kOmitEmpty),
      json::Field("logs", &Installation::logs, json::kOmitEmpty),
      json::Field("project", &Installation::project, json::kOmitEmpty),
      json::Field("error", &Installation::error, json::kOmitEmpty),
      json::Field("errorCode", &Installation::error_code, json::kOmitEmpty),
      json::Field("blockers", &Installation::blockers, json::kOmitEmpty),
      json::Field("startedAt", &Installation::started_at),
      json::Field("updatedAt", &Installation::updated_at),
      json::Field("finishedAt", &Installation::finished_at, json::kOmitEmpty));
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
