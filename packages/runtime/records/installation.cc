/*
 * Builds the step lists for installing and removing a project and keeps the progress and log of an
 * installation record. The plan functions turn fixed tables into pending steps, which
 * UpdateInstallationSteps then advances by phase name. InstallationLineWriter cuts output into
 * lines, cleans them and passes them to its callback, while AppendInstallationLog cleans,
 * deduplicates, numbers and caps the entries it stores. The writer guards its buffer with a mutex;
 * the functions that change a record take no lock.
 */
#include "packages/runtime/records/installation.h"

#include <algorithm>
#include <array>
#include <utility>

#include "packages/base/time_text.h"
#include "packages/base/utf8.h"
#include "packages/runtime/handle/patterns.h"

namespace pluvo::json {

// The time is widened to nanoseconds for the formatter. Read casts back to the duration of
// WallTime, dropping any finer digits in the text.
void Codec<runtime::records::WallTime>::Write(Writer& w, const runtime::records::WallTime& v) {
  w.String(FormatRFC3339Nano(Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(v))));
}

void Codec<runtime::records::WallTime>::Read(Reader& r, runtime::records::WallTime* v) {
  auto t = ParseRFC3339(r.ReadString());
  if (!t.ok()) return r.Fail(t.error());
  *v = runtime::records::WallTime(std::chrono::duration_cast<runtime::records::WallTime::duration>(
      t->time_point().time_since_epoch()));
}

}  // namespace pluvo::json

namespace pluvo::runtime::records {
namespace {

// The phase is also the key that UpdateInstallationSteps matches, so renaming one here must be
// matched by whoever reports progress.
struct PhaseTitle {
  const char* phase;
  const char* title;
  const char* external_title;  // nullptr: never in the plan for a local source
};

// Row order is plan order, and progress relies on it because earlier rows count as done. The size
// is written out: a new row needs a higher count, and a count above the number of rows would leave
// null phases for the loop to read.
constexpr std::array<PhaseTitle, 10> kInstallPhases = {{
    {"validating", "检查安装条件", "检查本地源码"},
    {"git", "准备 Git", nullptr},
    {"source", "准备项目源码", nullptr},
    {"detecting", "识别项目依赖", "识别项目依赖"},
    {"engine", "准备 mise 引擎", "准备 mise 引擎"},
    {"environment", "准备运行环境", "准备运行环境"},
    {"commands", "安装项目依赖", "安装项目依赖"},
    {"supervisor", "准备服务管理器", "准备服务管理器"},
    {"registering", "注册本地服务", "关联本地源码"},
    {"complete", "完成安装", "完成安装"},
}};

// Each row needs an external title, since RemovalPlan uses it without a null check.
constexpr std::array<PhaseTitle, 6> kRemovalPhases = {{
    {"removal-validating", "检查卸载条件", "检查本地源码关联"},
    {"removal-stopping", "停止相关进程", "停止相关进程"},
    {"removal-staging", "释放程序目录", "释放 Runtime 控制目录"},
    {"removal-unregistering", "移除项目注册", "解除本地源码关联"},
    {"removal-cleaning", "清理程序和运行环境", "清理 Runtime 运行环境"},
    {"removal-complete", "完成卸载", "完成解除关联"},
}};

InstallationStep PendingStep(std::string_view phase, std::string_view title) {
  InstallationStep step;
  step.id = std::string(phase);
  step.phase = std::string(phase);
  step.title = std::string(title);
  step.state = "pending";
  return step;
}

// Spelled out instead of calling isspace, whose result depends on the locale and is undefined for
// negative char values such as UTF-8 bytes can have.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<InstallationStep> InstallationPlan(const PlanFlags& flags) {
  std::vector<InstallationStep> steps;
  for (const PhaseTitle& p : kInstallPhases) {
    const std::string_view phase = p.phase;
    // This has to come before the title is chosen, because building a string_view from a null
    // pointer is undefined.
    if (flags.external && p.external_title == nullptr) continue;
    // Both phases hang on the one toolchain flag. With external set and the other flags off, the
    // plan is validating, detecting, registering, complete.
    if ((phase == "engine" || phase == "environment") && !flags.toolchain) continue;
    if (phase == "git" && !flags.git) continue;
    if (phase == "commands" && !flags.commands) continue;
    if (phase == "supervisor" && !flags.services) continue;
    std::string_view title = flags.external ? p.external_title : p.title;
    if (flags.external && flags.update && phase == "registering") title = "更新本地运行环境";
    steps.push_back(PendingStep(phase, title));
  }
  return steps;
}

std::vector<InstallationStep> RemovalPlan(bool local_source) {
  std::vector<InstallationStep> steps;
  for (const PhaseTitle& p : kRemovalPhases) {
    steps.push_back(PendingStep(p.phase, local_source ? p.external_title : p.title));
  }
  return steps;
}

void UpdateInstallationSteps(Installation& rec, std::string_view phase, WallTime now) {
  auto it = std::find_if(rec.steps.begin(), rec.steps.end(),
                         [&](const InstallationStep& s) { return s.phase == phase; });
  // A phase that the plan left out, such as "git" without its flag, changes nothing.
  if (it == rec.steps.end()) return;
  // Reaching a phase implies that those before it are done. Steps already marked succeeded keep
  // their finish time; any other state is overwritten.
  for (auto before = rec.steps.begin(); before != it; ++before) {
    if (before->state == "succeeded") continue;
    before->state = "succeeded";
    before->finished_at = now;
  }
  // Reporting the same phase again keeps the first start time.
  if (!it->started_at) it->started_at = now;
  // No later phase follows to close these two, so they succeed as soon as they are reached.
  if (phase == "complete" || phase == "removal-complete") {
    it->state = "succeeded";
    it->finished_at = now;
  } else {
    it->state = "running";
  }
}

// Escapes are stripped first so that redaction works on plain text, and trimming comes before the
// length check so outer blanks do not use up the limit. Cleaning a shortened message again gives
// the same text, which matters because a line may be cleaned by the writer and again on append.
std::string CleanInstallationLogMessage(std::string_view text) {
  std::string out = handle::RedactCredentials(handle::StripTerminalEscapes(text));
  std::erase(out, '\0');
  size_t begin = 0;
  size_t end = out.size();
  while (begin < end && IsBlank(out[begin])) ++begin;
  while (end > begin && IsBlank(out[end - 1])) --end;
  out = out.substr(begin, end - begin);
  // Length is counted in runes, so a multibyte character is not cut in half. The ellipsis comes on
  // top of the limit.
  if (utf8::CountRunes(out) > kInstallationMessageLimit) {
    out = std::string(utf8::TruncateRunes(out, kInstallationMessageLimit)) + "\u2026";
  }
  return out;
}

void AppendInstallationLog(Installation& rec, InstallationLogEntry entry, WallTime now) {
  entry.message = CleanInstallationLogMessage(entry.message);
  if (entry.message.empty()) return;
  if (entry.source.empty()) entry.source = "Runtime";
  if (entry.stream.empty()) entry.stream = "system";
  // Compared after cleaning and defaults, and with the last entry only: A, A, B, A is stored as A,
  // B, A. Timestamps play no part.
  if (!rec.logs.empty()) {
    const InstallationLogEntry& last = rec.logs.back();
    if (last.source == entry.source && last.stream == entry.stream &&
        last.message == entry.message) {
      return;
    }
  }
  // Numbering continues from the last entry, not from the list size, so numbers keep rising after
  // old entries are trimmed from the front.
  entry.seq = rec.logs.empty() ? 1 : rec.logs.back().seq + 1;
  if (entry.timestamp == WallTime{}) entry.timestamp = now;
  rec.logs.push_back(std::move(entry));
  if (rec.logs.size() > kInstallationLogLimit) {
    rec.logs.erase(
        rec.logs.begin(),
        rec.logs.begin() + static_cast<ptrdiff_t>(rec.logs.size() - kInstallationLogLimit));
  }
}

// Any kind not listed, including an empty one, gets the install label. The returned views point at
// string literals and stay valid.
std::string_view OperationKindLabel(std::string_view kind) {
  if (kind == "update") return "更新";
  if (kind == "attach") return "本地源码安装";
  if (kind == "uninstall") return "卸载";
  if (kind == "detach") return "解除关联";
  return "安装";
}

std::string FormatProjectRemovalBlocker(const ProjectRemovalBlocker& blocker) {
  std::string out =
      "目录占用进程：" + (blocker.name.empty() ? std::string("未知进程") : blocker.name);
  if (blocker.pid != 0) out += " (PID " + std::to_string(blocker.pid) + ")";
  if (!blocker.path.empty()) out += "，打开目录：" + blocker.path;
  return out;
}

// Without a cause the error gets a fixed message and wraps nothing. With one, its message is
// reused and the cause goes into both the payload and the wrapped list, so it is copied there, not
// moved.
Error MakeProjectRemovalBlockedError(Error cause, std::vector<ProjectRemovalBlocker> blockers) {
  if (!cause) {
    return WithPayload(std::string("project removal is blocked"),
                       ProjectRemovalBlockedError{Error(), std::move(blockers)}, {});
  }
  std::string message = cause.Message();
  return WithPayload(std::move(message), ProjectRemovalBlockedError{cause, std::move(blockers)},
                     {cause});
}

size_t InstallationLineWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  for (char c : bytes) {
    // A carriage return ends a line too, so redrawn progress output is split up. In "\r\n" the
    // second character emits an empty line, which EmitLocked drops. Text without a line end waits:
    // "ab" then "c\n" gives "abc".
    if (c == '\n' || c == '\r') {
      EmitLocked();
    } else {
      buffer_.push_back(c);
    }
  }
  return bytes.size();
}

// Sends a last line that had no line end, so call it after the final Write.
void InstallationLineWriter::Flush() {
  std::lock_guard lock(mu_);
  EmitLocked();
}

// Expects mu_ to be held by the caller. The callback runs under that lock, so lines arrive in
// order and a slow callback holds up Write.
void InstallationLineWriter::EmitLocked() {
  std::string message = CleanInstallationLogMessage(buffer_);
  buffer_.clear();
  if (message.empty() || !report_) return;
  report_(InstallationLogEntry{.source = source_, .stream = stream_, .message = message});
}

}  // namespace pluvo::runtime::records
