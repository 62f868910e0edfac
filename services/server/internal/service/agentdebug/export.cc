/*
 * Builds the diagnostic archive of a session's runs as one zip held in memory. Store::Export takes
 * the export lock, opens the writer and handles the runs in order; each run writes its files below
 * its own directory and returns an index entry with the labels, steps and notes from which the
 * summary files are made. Run files pass through sanitising and a byte budget that the runs share,
 * while the summary files are added last, outside it. Data that cannot be read mostly becomes a
 * note in the index; archive errors and cancellation end the export.
 */
#include "services/server/internal/service/agentdebug/export.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "packages/base/archive_library.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/agentdebug/export_sanitizers.h"
#include "services/server/internal/service/agentdebug/redaction.h"
#include "services/server/internal/service/agentdebug/report_page.h"
#include "services/server/internal/service/agentdebug/store.h"
#include "services/server/internal/service/agentdebug/timings.h"

namespace pluvo::service::agentdebug {
using namespace ::pluvo::archivelib;
namespace {

using nlohmann::ordered_json;

constexpr char kZoneInfoDir[] = "/usr/share/zoneinfo/";
// The limits on events, bodies and steps also stand as plain numbers in the notes shown to the
// reader (2000, 200 and 200), so a change here needs those texts changed too.
constexpr size_t kExportEventsMax = 2000;
constexpr int kExportEventsPage = 200;
constexpr size_t kExportBodiesMax = 200;
constexpr size_t kExportPageSteps = 200;
constexpr size_t kExportPageMessages = 10;
constexpr size_t kExportTextRunes = 1500;

// Sized to the text, so that a long note is never cut (possibly inside a character).
std::string FormatFloat(const char* format, double value) {
  // The first call only measures. With %.1f and 2.5 it answers 3, so three characters are
  // allocated and the second call writes them plus the terminator. The format must hold exactly
  // one conversion, for a double.
  const int size = std::snprintf(nullptr, 0, format, value);
  if (size <= 0) return "";
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, format, value);
  return out;
}

// --- time zones ---

int64_t ReadBigEndian(const unsigned char* p, int n) {
  // Bytes gather in an unsigned value, most significant first; four bytes are then read as a
  // signed 32-bit number, so FF FF FF FF gives -1. Eight bytes fill the value and need no such
  // step.
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// The name becomes part of a file path, so a leading slash and empty, "." or ".." parts are
// refused: "Asia/Tokyo" passes, "../x" and "a//b" do not.
bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/') return false;
  for (const std::string& part : strings::Split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
           c == '+';
  });
}

// The transitions of a compiled zone file (the 64-bit part of version 2 and later, the
// 32-bit part of version 1).
std::optional<ExportZone> LoadZoneFile(std::string_view name) {
  std::ifstream in(std::string(kZoneInfoDir) + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > (1 << 20)) return std::nullopt;
  // Reads one block starting at byte at and reports where it ends. The block is a 44-byte header
  // whose last 24 bytes are six four-byte counts, followed by arrays of the lengths those counts
  // give.
  auto parse = [&](size_t at, int time_size, size_t* end) -> std::optional<ExportZone> {
    if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(data.data() + at + 20);
    const int64_t isutcnt = ReadBigEndian(h, 4), isstdcnt = ReadBigEndian(h + 4, 4),
                  leapcnt = ReadBigEndian(h + 8, 4), timecnt = ReadBigEndian(h + 12, 4),
                  typecnt = ReadBigEndian(h + 16, 4), charcnt = ReadBigEndian(h + 20, 4);
    // The counts come from the file and decide how far the reads below go. At least one type must
    // exist because type_offsets[0] is read, and more than 256 could not be named by a one-byte
    // index.
    if (isutcnt < 0 || isstdcnt < 0 || leapcnt < 0 || timecnt < 0 || typecnt <= 0 || charcnt < 0 ||
        typecnt > 256 || timecnt > 100000) {
      return std::nullopt;
    }
    const size_t body = at + 44;
    // In order: transition times, one type index per transition, six-byte type records,
    // abbreviation characters, leap second records and two flag arrays. With eight-byte times, 3
    // transitions, 2 types, 8 characters and nothing else, that is 24 + 3 + 12 + 8 = 47 bytes.
    const size_t size = timecnt * time_size + timecnt + typecnt * 6 + charcnt +
                        leapcnt * (time_size + 4) + isstdcnt + isutcnt;
    if (data.size() < body + size) return std::nullopt;
    *end = body + size;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + body);
    const auto* indices = p + timecnt * time_size;
    const auto* types = indices + timecnt;
    ExportZone zone;
    zone.name = std::string(name);
    std::vector<int32_t> type_offsets;
    std::vector<bool> type_dst;
    for (int64_t i = 0; i < typecnt; ++i) {
      // A type record is a four-byte offset in seconds, a daylight saving flag and an abbreviation
      // index, which is not used here.
      type_offsets.push_back(static_cast<int32_t>(ReadBigEndian(types + i * 6, 4)));
      type_dst.push_back(types[i * 6 + 4] != 0);
    }
    // Times before the first transition use the first type that is not daylight saving, or type 0
    // when there is no such type.
    zone.initial_offset = type_offsets[0];
    for (int64_t i = 0; i < typecnt; ++i) {
      if (!type_dst[i]) {
        zone.initial_offset = type_offsets[i];
        break;
      }
    }
    for (int64_t i = 0; i < timecnt; ++i) {
      // Checked before use, since the index byte may name a type that the file does not have.
      if (indices[i] >= typecnt) return std::nullopt;
      zone.transitions.push_back(ReadBigEndian(p + i * time_size, time_size));
      zone.offsets.push_back(type_offsets[indices[i]]);
    }
    return zone;
  };
  size_t end = 0;
  // The 32-bit block is parsed even when a 64-bit one follows, because only its end tells where
  // the second block starts. If the second block does not parse, the first one is still the
  // answer.
  std::optional<ExportZone> v1 = parse(0, 4, &end);
  if (!v1) return std::nullopt;
  if (data[4] >= '2') {
    size_t end2 = 0;
    if (std::optional<ExportZone> v2 = parse(end, 8, &end2)) return v2;
  }
  return v1;
}

std::string OffsetText(int32_t seconds, bool colon) {
  // The sign is taken before the absolute value, so half an hour west still reads -00:30. For
  // -12600 seconds the minutes are 210, giving -03:30 with the colon and -0330 without.
  const char sign = seconds < 0 ? '-' : '+';
  const int32_t minutes = std::abs(seconds) / 60;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, minutes / 60,
                minutes % 60);
  return buffer;
}

// --- labels ---

std::string PhaseLabel(std::string_view phase) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"capture_initialize", "初始化可选调试采集"},
      {"process_configuration", "配置准备（合计）"},
      {"model_configuration", "模型配置与凭据解析"},
      {"tool_environment", "工具环境准备"},
      {"skill_scan", "Skills 扫描"},
      {"connection_acquire", "取得模型连接使用许可"},
      {"tool_prepare", "MCP 工具资源准备"},
      {"history_snapshot_verify", "历史快照读取与完整性校验"},
      {"capture_prepare", "调试指令快照保存"},
      {"engine_create", "创建 Pi 适配器"},
      {"workspace_prepare", "工作目录与权限配置校验"},
      {"prompt_prepare", "提示词、附件与启动参数准备"},
      {"process_spawn", "创建 Pi 进程"},
      {"warm_bind", "复用会话的 Pi 进程并交接本轮 MCP 与权限"},
      {"pi_initialize", "等待 Pi 初始化与原生历史加载"},
      {"history_validate", "原生历史状态校验与引导拼接"},
      {"runtime_configure", "运行时重试配置"},
      {"mcp_ready_wait", "等待必要 MCP 就绪"},
      {"checkpoint", "运行状态与请求边界落盘"},
      {"prompt_submit", "提交提示词并等待 RPC 确认"}};
  // std::less<> lets the map be searched by string_view without building a string; a phase with no
  // label is shown under its own name.
  auto it = kLabels.find(phase);
  return it == kLabels.end() ? std::string(phase) : it->second;
}

// Notes for phases whose time is easily misread, such as one that contains others and must not be
// added to them; other phases get an empty text.
std::string PhaseDetail(std::string_view phase) {
  static const std::map<std::string, std::string, std::less<>> kDetails = {
      {"pi_initialize",
       "从进程创建完成到 get_state 返回并完成身份校验；包含 Pi 内部初始化与原生历史加载，"
       "无法单独归因给历史读取。"},
      {"prompt_submit", "只计 RPC 提交确认，模型首事件等待另见请求采集。"},
      {"mcp_ready_wait",
       "仅记录到达就绪检查后剩余的等待；MCP 可与 Pi 初始化重叠，不代表全部连接耗时。"},
      {"process_configuration", "包含模型配置、工具环境和 Skills 扫描；不要与其子项重复相加。"}};
  auto it = kDetails.find(phase);
  return it == kDetails.end() ? std::string() : it->second;
}

std::string CutRunes(std::string_view text) {
  // Counts characters, not bytes, so a multi-byte character is not split; a cut text is 1500
  // characters plus the ellipsis.
  if (utf8::CountRunes(text) <= kExportTextRunes) return std::string(text);
  return std::string(utf8::TruncateRunes(text, kExportTextRunes)) + "…";
}

// Treats a null member like a missing one, and a non-object like an empty object, so that callers
// need a single check. The pointer leads into the given object and lasts only while that object
// lives unchanged.
const ordered_json* Member(const ordered_json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A member of another type also reads as empty: a numeric id gives "", not its digits.
std::string StringMember(const ordered_json& object, const char* name) {
  const ordered_json* v = Member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> NumberMember(const ordered_json& object, const char* name) {
  const ordered_json* v = Member(object, name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Keeps an unmeasured duration apart from a short one: 1500 gives "1.5 秒" and 0 gives "0.0 秒",
// while a missing value gives "未记录".
std::string SecondsOrUnknown(const ordered_json& object) {
  std::optional<double> ms = NumberMember(object, "durationMs");
  return ms ? FormatFloat("%.1f 秒", *ms / 1000) : std::string("未记录");
}

void SortAndMoveSteps(std::vector<ExportStep>& steps, const ExportZone& zone) {
  // Sorting uses the captured text and must come before the rewrite, since local times can step
  // back at a clock change. Steps with equal text keep the order in which they were added, and an
  // empty start sorts first.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const ExportStep& a, const ExportStep& b) { return a.started < b.started; });
  for (ExportStep& step : steps) step.started = ExportTimestamp(step.started, zone);
}

using internal::ExportMessageSummary;
using internal::ExportRunIndex;

// --- the archive ---

class ExportZipWriter {
 public:
  // One archive: Open first, then any number of Add calls, then Finish once. The entries all carry
  // the same modification time.
  explicit ExportZipWriter(int64_t mtime) : mtime_(mtime) {}
  ~ExportZipWriter() {
    // Freeing an archive that was not closed makes libarchive close it first, which may call
    // WriteCallback; out_ still exists then, as members are destroyed after this body has run.
    if (a_) archive_write_free(a_);
  }
  // libarchive keeps the address of this object for WriteCallback, and the destructor frees a_, so
  // a copy would write into the wrong object and free the archive twice.
  ExportZipWriter(const ExportZipWriter&) = delete;
  ExportZipWriter& operator=(const ExportZipWriter&) = delete;

  Error Open() {
    // The library has to be loaded before the first archive_ call is made.
    if (Error err = LoadArchiveLibrary()) return Errorf("start export archive: %w", err);
    a_ = archive_write_new();
    if (!a_) return Errorf("start export archive: out of memory");
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, "zip:compression=deflate") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, 4096) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, &ExportZipWriter::WriteCallback, nullptr, nullptr) !=
            ARCHIVE_OK) {
      // The message is read from a_, so the archive is not freed here; the destructor does that.
      return Errorf("start export archive: %s", archive_error_string(a_));
    }
    return Error();
  }

  Error Add(const std::string& path, std::string_view bytes) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size goes into the header ahead of the data, so it must be the exact length of bytes.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry.get(), mtime_, 0);
    if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) {
      return Errorf("add export entry %s: %s", path, archive_error_string(a_));
    }
    // A short count is a failure too, because the header has already promised the full size. An
    // empty entry consists of its header alone.
    if (!bytes.empty() && archive_write_data(a_, bytes.data(), bytes.size()) !=
                              static_cast<la_ssize_t>(bytes.size())) {
      return Errorf("add export entry %s: %s", path, archive_error_string(a_));
    }
    return Error();
  }

  Result<std::string> Finish() {
    // Closing writes the remaining blocks and the zip directory through WriteCallback, so out_ is
    // complete only afterwards. It is then moved out, which is why this can be called only once.
    if (archive_write_close(a_) != ARCHIVE_OK) {
      return Errorf("close export archive: %s", archive_error_string(a_));
    }
    return std::move(out_);
  }

 private:
  static la_ssize_t WriteCallback(struct archive*, void* self, const void* buffer, size_t n) {
    static_cast<ExportZipWriter*>(self)->out_.append(static_cast<const char*>(buffer), n);
    // Returning n reports that the whole buffer was taken.
    return static_cast<la_ssize_t>(n);
  }

  int64_t mtime_;
  struct archive* a_ = nullptr;
  std::string out_;
};

class RunExporter {
 public:
  // Holds references to the shared budget and to the run's index entry, so both must outlive it,
  // and each write shows up in them at once.
  RunExporter(ExportZipWriter& zip, int64_t& budget, std::string dir, ExportRunIndex& index)
      : zip_(zip), budget_(budget), dir_(std::move(dir)), index_(index) {}

  Error Write(const std::string& name, const SanitizedBody& body) {
    if (body.shortened) index_.notes.push_back(name + ": 内容达到导出限制，已截断");
    // The budget counts sanitised bytes before compression. With 100 left, a body of 120 is noted
    // and left out, the budget stays 100, and a following body of 80 still goes in, leaving 20. A
    // write never takes it below zero, and leaving a file out is not an error.
    if (static_cast<int64_t>(body.json.size()) > budget_) {
      index_.notes.push_back(name + ": 报告大小达到上限，已省略");
      return Error();
    }
    std::string path = dir_ + name;
    // Budget and file list change only after the entry is in the archive, so the index does not
    // name a file that failed.
    PLUVO_TRY(zip_.Add(path, body.json));
    budget_ -= static_cast<int64_t>(body.json.size());
    index_.files.push_back(std::move(path));
    return Error();
  }

 private:
  ExportZipWriter& zip_;
  int64_t& budget_;
  std::string dir_;
  ExportRunIndex& index_;
};

}  // namespace

// Members that are missing or of another type leave the defaults or an empty text in place, so an
// odd report still yields a usable record. Of the wait timings only the names are kept, not the
// values.
RunWaitReport RunWaitReportFromJSON(const ordered_json& report) {
  RunWaitReport out;
  out.status = StringMember(report, "status");
  out.observed_at = StringMember(report, "observedAt");
  if (const ordered_json* partial = Member(report, "waitTimingsPartial");
      partial && partial->is_boolean()) {
    out.wait_timings_partial = partial->get<bool>();
  }
  if (const ordered_json* timings = Member(report, "waitTimingsMs");
      timings && timings->is_object()) {
    for (const auto& [name, value] : timings->items()) out.wait_timing_names.push_back(name);
  }
  if (const ordered_json* intervals = Member(report, "waitIntervals");
      intervals && intervals->is_array()) {
    for (const ordered_json& i : *intervals) {
      out.wait_intervals.push_back(
          {StringMember(i, "start"), StringMember(i, "end"), StringMember(i, "kind")});
    }
  }
  return out;
}

int32_t ExportZone::OffsetAt(const Time& t) const {
  const int64_t s = t.Unix();
  // Finds the first transition later than s; the one before it rules, even when it falls exactly
  // on s. With transitions {100, 200}, offsets {3600, 7200} and initial offset 0, time 99 gives 0,
  // 100 gives 3600 and 250 gives 7200. A zone without transitions always answers initial_offset.
  // The transitions must be in ascending order.
  auto it = std::upper_bound(transitions.begin(), transitions.end(), s);
  if (it == transitions.begin()) return initial_offset;
  return offsets[static_cast<size_t>(it - transitions.begin()) - 1];
}

Result<ExportZone> ExportLocation(std::string_view name, std::optional<int> offset_minutes) {
  std::string_view trimmed = strings::TrimSpace(name);
  // A zone name that loads wins over the offset, which is then not even range-checked. "Local", a
  // malformed name or one without a zone file falls through to the offset.
  if (!trimmed.empty() && trimmed != "Local" && ValidZoneName(trimmed)) {
    if (trimmed == "UTC") return ExportZone{};
    if (std::optional<ExportZone> zone = LoadZoneFile(trimmed)) return *zone;
  }
  if (offset_minutes) {
    // The limit is 14 hours either way. An offset of -210 becomes -12600 seconds and the name
    // "UTC-03:30".
    if (*offset_minutes < -840 || *offset_minutes > 840) {
      return Errorf("invalid export UTC offset");
    }
    ExportZone zone;
    zone.initial_offset = *offset_minutes * 60;
    zone.name = "UTC" + OffsetText(zone.initial_offset, true);
    return zone;
  }
  // With no offset given, an empty name means the default zone, the one "UTC" also gets; a name
  // that could not be used is an error and not a silent UTC.
  if (trimmed.empty()) return ExportZone{};
  return Errorf("invalid export time zone");
}

std::string FormatZoneRFC3339(const Time& t, const ExportZone& zone, bool fraction) {
  // The offset is looked up for the real instant, then the instant is shifted and printed as if it
  // were UTC. At 28800 seconds, 2026-01-02T03:04:05Z prints as 2026-01-02T11:04:05Z, loses its Z
  // and gains +08:00.
  const int32_t offset = zone.OffsetAt(t);
  std::string text = fraction ? FormatRFC3339Nano(t.Add(std::chrono::seconds(offset)))
                              : FormatRFC3339(t.Add(std::chrono::seconds(offset)));
  // An empty text has no Z to remove, and at offset zero the Z is already right.
  if (offset == 0 || text.empty()) return text;
  text.pop_back();  // the "Z" of the shifted UTC text
  return text + OffsetText(offset, true);
}

std::string ExportTimestamp(std::string_view text, const ExportZone& zone) {
  Result<Time> t = ParseRFC3339(text);
  // Text that is not a timestamp is handed back as it came.
  if (!t.ok()) return std::string(text);
  return FormatZoneRFC3339(*t, zone, true);
}

std::string ExportStatusLabel(std::string_view status) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"queued", "等待开始"},
      {"running", "执行中"},
      {"streaming", "接收数据中"},
      {"waiting", "等待回复"},
      {"waiting_input", "等待用户填写或确认"},
      {"waiting_approval", "等待确认"},
      {"approved", "已允许"},
      {"blocked", "已阻止"},
      {"complete", "已完成"},
      {"completed", "已完成"},
      {"succeeded", "已完成"},
      {"failed", "失败"},
      {"cancelled", "已取消"},
      {"interrupted", "已中断"}};
  // Several words share a label: complete, completed and succeeded read the same. A status without
  // a label is shown as it is, so a new one is still visible.
  auto it = kLabels.find(status);
  return it == kLabels.end() ? std::string(status) : it->second;
}

std::optional<std::vector<ExportStep>> ExportStartupSteps(const ordered_json& capture,
                                                          const ExportZone& zone) {
  // Sanitising comes before reading, so the step texts come from the sanitised form. Invalid UTF-8
  // is replaced, where dump would otherwise throw.
  SanitizedBody sanitized = SanitizeBody(
      capture.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "", kExportFileLimit);
  ordered_json doc = ordered_json::parse(sanitized.json, nullptr, false);
  const ordered_json* startup = doc.is_discarded() ? nullptr : Member(doc, "startup");
  // No result means that the startup record is missing or malformed; a startup record without
  // phases gives an empty list. One phase that is not an object discards them all.
  if (!startup || !startup->is_object()) return std::nullopt;
  const ordered_json* phases = Member(*startup, "phases");
  if (phases && !phases->is_array()) return std::nullopt;
  std::vector<ExportStep> steps;
  if (phases) {
    for (const ordered_json& phase : *phases) {
      if (!phase.is_object()) return std::nullopt;
      const std::string name = StringMember(phase, "phase");
      std::optional<double> ms = NumberMember(phase, "durationMs");
      std::string started = StringMember(phase, "startedAt");
      if (Result<Time> t = ParseRFC3339(started); t.ok()) {
        // Its own offset kept: only the digits are normalised here.
        started = ExportTimestamp(started, ExportZone{});
      }
      // Startup phases are shown in milliseconds, unlike the seconds that ExportSteps uses.
      steps.push_back({PhaseLabel(name), PhaseDetail(name),
                       ExportStatusLabel(StringMember(phase, "state")), started,
                       ms ? FormatFloat("%.1f 毫秒", *ms) : std::string("未记录")});
    }
  }
  SortAndMoveSteps(steps, zone);
  return steps;
}

std::optional<std::vector<ExportStep>> ExportSteps(const ordered_json& capture,
                                                   const ExportZone& zone) {
  Result<SanitizedBody> sanitized = SanitizeExportCapture(capture);
  if (!sanitized.ok()) return std::nullopt;
  ordered_json doc = ordered_json::parse(sanitized->json, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const ordered_json* summary = Member(doc, "summary");
  if (!summary || !summary->is_object()) return std::nullopt;
  // The three lists are checked before the first step is built, so a malformed record yields no
  // steps at all and not a partial list. A missing or null list is accepted.
  for (const char* list : {"requests", "compactions", "tools"}) {
    const ordered_json* v = Member(*summary, list);
    if (v && !v->is_array()) return std::nullopt;
    if (v) {
      for (const ordered_json& record : *v) {
        if (!record.is_object()) return std::nullopt;
      }
    }
  }
  std::vector<ExportStep> steps;
  // The label becomes part of a printf format, so it must not contain a percent sign. A value that
  // was not captured adds nothing, while 1234 under "上下文预算" adds "上下文预算 1234".
  auto count = [](std::vector<std::string>& parts, const char* label, std::optional<double> value) {
    if (value) parts.push_back(FormatFloat((std::string(label) + " %.0f").c_str(), *value));
  };
  if (const ordered_json* requests = Member(*summary, "requests")) {
    for (const ordered_json& r : *requests) {
      ExportStep step;
      step.name = "请求模型 · " + StringMember(r, "id") + " · " + StringMember(r, "model");
      step.status = ExportStatusLabel(StringMember(r, "state"));
      step.started = StringMember(r, "startedAt");
      step.duration = SecondsOrUnknown(r);
      // Partial times follow the total when they were captured: durationMs 2500 and headerMs 400
      // read "2.5 秒 / 响应头 0.4 秒".
      for (auto [member, label] :
           {std::pair{"headerMs", "响应头"}, std::pair{"firstEventMs", "首个流事件"},
            std::pair{"firstTextMs", "首段文本"}}) {
        if (std::optional<double> v = NumberMember(r, member)) {
          step.duration +=
              FormatFloat((std::string(" / ") + label + " %.1f 秒").c_str(), *v / 1000);
        }
      }
      std::vector<std::string> parts;
      // Used for a missing or wrongly typed context or textSizes, so that the lookups below need
      // no checks of their own; it must live as long as the references bound to it.
      const ordered_json empty = ordered_json::object();
      const ordered_json* context = Member(r, "context");
      const ordered_json* sizes = Member(r, "textSizes");
      const ordered_json& ctx_obj = context && context->is_object() ? *context : empty;
      const ordered_json& size_obj = sizes && sizes->is_object() ? *sizes : empty;
      count(parts, "上下文估算 Token", NumberMember(ctx_obj, "estimatedTokens"));
      count(parts, "上下文预算", NumberMember(ctx_obj, "contextWindow"));
      count(parts, "请求输出上限", NumberMember(r, "requestedMaxOutputTokens"));
      count(parts, "系统文本字节", NumberMember(size_obj, "systemTextBytes"));
      count(parts, "会话文本字节", NumberMember(size_obj, "conversationTextBytes"));
      count(parts, "工具定义文本字节", NumberMember(size_obj, "toolDefinitionTextBytes"));
      if (std::optional<double> status = NumberMember(r, "status")) {
        // Converted to an integer first, because to_string of a double would print 200.000000.
        parts.push_back("HTTP 状态 " + std::to_string(static_cast<int64_t>(*status)));
      }
      if (const ordered_json* error = Member(r, "error")) {
        parts.push_back("错误分类 " + StringMember(*error, "category"));
        parts.push_back("失败阶段 " + StringMember(*error, "phase"));
        parts.push_back("证据来源 " + StringMember(*error, "source"));
      }
      if (std::string id = StringMember(r, "errorBodyId"); !id.empty()) {
        // Names the path, relative to the run's directory, under which ExportRunBodies writes that
        // body when it is available and fits.
        parts.push_back("脱敏错误证据 bodies/" + id + ".json");
      }
      if (std::string at = StringMember(r, "lastEventAt"); !at.empty()) {
        parts.push_back("最后流事件 " + at);
      }
      if (std::string at = StringMember(r, "lastOutputAt"); !at.empty()) {
        parts.push_back("最后输出 " + at);
      }
      if (const ordered_json* partial = Member(size_obj, "partial");
          partial && partial->is_boolean() && partial->get<bool>()) {
        parts.push_back("文本大小统计不完整");
      }
      step.detail = strings::JoinStrings(parts, " · ");
      steps.push_back(std::move(step));
    }
  }
  if (const ordered_json* compactions = Member(*summary, "compactions")) {
    for (const ordered_json& c : *compactions) {
      std::vector<std::string> parts;
      count(parts, "压缩前估算 Token", NumberMember(c, "estimatedTokensBefore"));
      count(parts, "触发阈值", NumberMember(c, "thresholdTokens"));
      if (std::optional<double> v = NumberMember(c, "firstRequestInputTokens")) {
        parts.push_back(FormatFloat("压缩后首请求输入 Token（含缓存）%.0f", *v));
      }
      steps.push_back({"压缩上下文", strings::JoinStrings(parts, " · "),
                       ExportStatusLabel(StringMember(c, "state")), StringMember(c, "startedAt"),
                       SecondsOrUnknown(c)});
    }
  }
  if (const ordered_json* tools = Member(*summary, "tools")) {
    for (const ordered_json& t : *tools) {
      std::string duration = SecondsOrUnknown(t);
      // When waiting for the user was measured, the tool's own time gets a label too, so the two
      // are not taken for one: "执行 3.0 秒 / 等待用户 2.0 秒".
      if (std::optional<double> wait = NumberMember(t, "waitMs")) {
        duration = "执行 " + duration + FormatFloat(" / 等待用户 %.1f 秒", *wait / 1000);
      }
      steps.push_back({"调用工具 · " + StringMember(t, "name"), "",
                       ExportStatusLabel(StringMember(t, "state")), StringMember(t, "startedAt"),
                       std::move(duration)});
    }
  }
  // Requests, compactions and tools were gathered list by list; sorting merges them into one
  // sequence.
  SortAndMoveSteps(steps, zone);
  return steps;
}

// Walks objects and arrays to any depth. A match needs a key ending in "bodyid" in any letter
// case, such as errorBodyId, with a string value; the set drops repeats, also across calls.
void CollectExportBodyIDs(const ordered_json& value, std::set<std::string>* ids) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (strings::HasSuffix(strings::ToLowerASCII(name), "bodyid") && member.is_string()) {
        const std::string& id = member.get_ref<const std::string&>();
        // An id serves both as a store key and as a file name under bodies/, so only letters,
        // digits, _ and - are let through, at most 100 of them; other ids are passed over without
        // a note.
        const bool valid =
            !id.empty() && id.size() <= 100 && std::all_of(id.begin(), id.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
            });
        if (valid) ids->insert(id);
      }
      CollectExportBodyIDs(member, ids);
    }
  } else if (value.is_array()) {
    for (const ordered_json& element : value) CollectExportBodyIDs(element, ids);
  }
}

namespace {

using MessageRecords = std::vector<chat::AgentChatMessageRecord>;

// Keys are written in the order given here. The message is put in unsanitised, so the result has
// to pass through SanitizedJSON before it is written; start and end times that the run does not
// have are null.
ordered_json RunJSON(const agent::Run& run, const Scope& scope) {
  return {{"createdAt", FormatRFC3339Nano(run.created_at)},
          {"endedAt", run.completed_at ? ordered_json(FormatRFC3339Nano(*run.completed_at))
                                       : ordered_json(nullptr)},
          {"message", run.message},
          {"promptDigest", run.prompt_digest},
          {"scope",
           {{"projectId", scope.project_id},
            {"runId", run.id.String()},
            {"sessionId", scope.session_id}}},
          {"startedAt", run.started_at ? ordered_json(FormatRFC3339Nano(*run.started_at))
                                       : ordered_json(nullptr)},
          {"status", run.status.String()}};
}

SanitizedBody SanitizedJSON(const ordered_json& value) {
  return SanitizeBody(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "",
                      kExportFileLimit);
}

// The run report into report.json, with its timing line on the page; its wait report when
// it has one.
Result<std::optional<RunWaitReport>> ExportRunReport(const Context& ctx, const ExportSource& source,
                                                     const Scope& run_scope, RunExporter& writer,
                                                     ExportRunIndex& record) {
  if (!source.report) return std::optional<RunWaitReport>();
  Result<std::string> report = source.report(ctx, run_scope);
  ordered_json doc =
      report.ok() ? ordered_json::parse(*report, nullptr, false) : ordered_json(nullptr);
  // A report that fails or is not JSON costs only the report: a note is left and the run goes on.
  if (!report.ok() || doc.is_discarded()) {
    record.notes.push_back("运行报告不可用");
    return std::optional<RunWaitReport>();
  }
  RunWaitReport wait_report = RunWaitReportFromJSON(doc);
  const ordered_json* timings = Member(doc, "waitTimingsMs");
  // With incomplete waits the split would mislead, so a note replaces the timing line. Otherwise
  // total 9000, processing 6000 and waiting 3000 read as 9.0, 6.0 and 3.0 seconds; a part that is
  // missing counts as 0.
  if (wait_report.wait_timings_partial) {
    record.notes.push_back("部分等待记录不可用，耗时拆分不完整");
  } else if (timings && timings->is_object()) {
    auto ms = [&](const char* name) { return NumberMember(*timings, name).value_or(0); };
    record.timing = FormatFloat("总耗时 %.1f 秒", ms("total") / 1000) +
                    FormatFloat(" · 实际处理 %.1f 秒", ms("totalExcludingInteractionWait") / 1000) +
                    FormatFloat(" · 等待用户 %.1f 秒", ms("interactionWait") / 1000);
  }
  PLUVO_TRY(writer.Write("report.json", SanitizeBody(*report, "", kExportFileLimit)));
  return std::optional<RunWaitReport>(std::move(wait_report));
}

// The page's summaries of sanitised messages, the latest kExportPageMessages; none when a
// message is not of the expected form.
std::optional<std::vector<ExportMessageSummary>> MessageSummaries(const SanitizedBody& sanitized) {
  ordered_json back = ordered_json::parse(sanitized.json, nullptr, false);
  // Also catches text that did not parse: a discarded value is not an array.
  if (!back.is_array()) return std::nullopt;
  std::vector<ExportMessageSummary> summaries;
  for (const ordered_json& m : back) {
    const ordered_json* content = Member(m, "content");
    if (!m.is_object() || (content && !content->is_string())) return std::nullopt;
    summaries.push_back(
        {StringMember(m, "role"), StringMember(m, "title"), CutRunes(StringMember(m, "content"))});
  }
  // Keeps the end of the list: of 14 messages the first 4 go. The subtraction is valid only
  // because the size was compared first.
  if (summaries.size() > kExportPageMessages) {
    summaries.erase(summaries.begin(), summaries.end() - kExportPageMessages);
  }
  return summaries;
}

// The run's messages into messages.json, with their summaries on the page; the records when
// they could be read.
Result<std::optional<MessageRecords>> ExportRunMessages(const ExportSource& source,
                                                        const Scope& run_scope, RunExporter& writer,
                                                        ExportRunIndex& record) {
  if (!source.messages) return std::optional<MessageRecords>();
  auto messages = source.messages(run_scope);
  if (!messages.ok()) {
    record.notes.push_back("历史消息不可用");
    return std::optional<MessageRecords>();
  }
  Result<SanitizedBody> sanitized = SanitizeExportMessages(messages->first);
  // Unlike unreadable history, which costs only a note, a sanitising failure ends the whole
  // export, as the error passes up through ExportRun.
  if (!sanitized.ok()) return Errorf("export messages: %w", sanitized.error());
  PLUVO_TRY(writer.Write("messages.json", *sanitized));
  if (messages->second) record.notes.push_back("消息仅包含最后 200 条");
  if (auto summaries = MessageSummaries(*sanitized)) record.messages = std::move(summaries);
  // Moved out last, as the sanitiser above reads the same records.
  return std::optional<MessageRecords>(std::move(messages->first));
}

std::string ExecutionNote(const std::map<std::string, int64_t>& execution) {
  // Gives seconds from stored milliseconds, and 0.0 for a part that is absent: 1500 becomes 1.5.
  auto ms = [&](const char* name) {
    auto it = execution.find(name);
    return it == execution.end() ? 0.0 : static_cast<double>(it->second) / 1000;
  };
  return FormatFloat("观测耗时：首个流事件前 %.1f 秒", ms("requestBeforeFirstEvent")) +
         FormatFloat(" · 流式响应 %.1f 秒", ms("requestStreaming")) +
         FormatFloat(" · 工具 %.1f 秒", ms("tool")) +
         FormatFloat(" · 上下文压缩 %.1f 秒", ms("compaction")) +
         FormatFloat(" · 等待用户 %.1f 秒", ms("interactionWait")) +
         FormatFloat(" · 未归因 %.1f 秒。并发区间只计算一次；缺失记录见 capture.json。",
                     ms("unattributed"));
}

// The capture with its timings applied, into capture.json, with its steps on the page.
Error ExportRunCapture(ordered_json& capture, const agent::Run& run,
                       const std::optional<RunWaitReport>& wait_report,
                       const std::optional<MessageRecords>& message_records, const Time& generated,
                       const ExportZone& zone, RunExporter& writer, ExportRunIndex& record) {
  // Activity and timings are applied before the steps and capture.json are made, because both are
  // read from this same capture and would otherwise lack them.
  if (message_records) ApplyModelActivity(capture, record.id, *message_records);
  const RunWaitReport* waits = wait_report ? &*wait_report : nullptr;
  ApplyWaitTimings(capture, waits);
  RunTimes times{run.created_at, run.started_at, run.completed_at};
  if (auto execution = ApplyExecutionTimings(capture, waits, generated, times)) {
    record.notes.push_back(ExecutionNote(*execution));
  }
  record.startup = ExportStartupSteps(capture, zone);
  if (!record.startup || record.startup->empty()) {
    record.notes.push_back("此记录没有启动阶段计时，不能反推各阶段耗时");
  }
  record.steps = ExportSteps(capture, zone);
  // Only the page's list is cut, and from the front, so the last 200 steps stay; capture.json is
  // made from capture itself and is not affected.
  if (record.steps && record.steps->size() > kExportPageSteps) {
    record.steps->erase(record.steps->begin(), record.steps->end() - kExportPageSteps);
    record.notes.push_back("网页摘要仅显示最近 200 个步骤，其余见诊断文件");
  }
  Result<SanitizedBody> capture_json = SanitizeExportCapture(capture);
  if (!capture_json.ok()) {
    record.notes.push_back("计时摘要不可用；其余诊断仍可导出");
    // A fixed record takes the place of the summary; the true marks it as shortened, which makes
    // Write add its truncation note.
    capture_json =
        SanitizedBody{R"({"summary":{"partial":true,"reason":"export_unavailable"}})", true};
  }
  return writer.Write("capture.json", *capture_json);
}

// The run's first events into events.json; the body ids they name join body_ids.
Error ExportRunEvents(const Context& ctx, Store& store, const Scope& run_scope, RunExporter& writer,
                      ExportRunIndex& record, std::set<std::string>& body_ids) {
  std::string events = "[";
  size_t event_count = 0;
  int64_t offset = 0;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    // The last page shrinks to what is left of the 2000. The loop ends once that count is reached,
    // so want stays at 1 or more.
    const int want =
        static_cast<int>(std::min<size_t>(kExportEventsPage, kExportEventsMax - event_count));
    Result<EventsPage> page = store.Events(run_scope, offset, want);
    if (!page.ok()) {
      // Events read so far are kept; only the rest is given up.
      record.notes.push_back("部分事件不可用");
      break;
    }
    for (const std::string& line : page->lines) {
      if (event_count > 0) events += ',';
      // The line is copied as it stands and parsed only to look for body ids; a line that does not
      // parse gives no ids but remains in the text.
      events += line;
      ++event_count;
      ordered_json event = ordered_json::parse(line, nullptr, false);
      if (!event.is_discarded()) CollectExportBodyIDs(event, &body_ids);
    }
    // An offset that does not move forward would make the loop ask for the same page for ever.
    if (!page->has_more || page->next_offset <= offset) break;
    offset = page->next_offset;
    if (event_count >= kExportEventsMax) {
      record.notes.push_back("事件仅包含前 2000 条");
      break;
    }
  }
  events += ']';
  // Without events the file holds null, not an empty array.
  return writer.Write("events.json", SanitizeBody(event_count == 0 ? std::string("null") : events,
                                                  "", kExportFileLimit));
}

// The first kExportBodiesMax bodies the run names, each into bodies/<id>.json, until the
// budget is spent.
Error ExportRunBodies(const Context& ctx, Store& store, const Scope& run_scope,
                      const std::set<std::string>& body_ids, const int64_t& budget,
                      RunExporter& writer, ExportRunIndex& record) {
  // The set is sorted, so the bodies kept are the first by id, not by time.
  std::vector<std::string> ids(body_ids.begin(), body_ids.end());
  if (ids.size() > kExportBodiesMax) {
    ids.resize(kExportBodiesMax);
    record.notes.push_back("正文文件仅包含前 200 项");
  }
  for (const std::string& id : ids) {
    if (ctx.Done()) return ctx.Err();
    Result<Body> body = store.GetBody(run_scope, id);
    if (!body.ok()) {
      record.notes.push_back("正文不可用: " + id);
    } else {
      PLUVO_TRY(writer.Write("bodies/" + id + ".json", SanitizedJSON(body->ToJSON())));
    }
    // The budget refers to the counter that writer lowers, so it changes inside the loop. A body
    // left out for its size does not end the loop, since a smaller one may still fit.
    if (budget <= 0) break;
  }
  return Error();
}

// One run's files below runs/NN/ and its entry of the index.
Result<ExportRunIndex> ExportRun(const Context& ctx, Store& store, const Scope& scope,
                                 const agent::Run& run, size_t n, const ExportSource& source,
                                 const Time& generated, const ExportZone& zone,
                                 ExportZipWriter& zip, int64_t& budget) {
  Scope run_scope = scope;
  run_scope.run_id = run.id.String();
  char dir[32];
  // Counts from 1 and pads to two digits, so n = 0 gives runs/01/ and the names sort in run order
  // up to 99.
  std::snprintf(dir, sizeof dir, "runs/%02zu/", n + 1);
  ExportRunIndex record;
  record.id = run.id.String();
  record.status = ExportStatusLabel(run.status.String());
  record.started = FormatZoneRFC3339(run.created_at, zone, false);
  // Sanitised whole and then cut: cutting first could split something that SanitizeText would
  // recognise only in one piece.
  record.message = CutRunes(SanitizeText(run.message));
  // Keeps a reference to record, so notes and file names from the steps below land in it; record
  // must therefore be declared first.
  RunExporter writer(zip, budget, dir, record);

  PLUVO_TRY(writer.Write("run.json", SanitizedJSON(RunJSON(run, scope))));
  PLUVO_ASSIGN_OR_RETURN(std::optional<RunWaitReport> wait_report,
                         ExportRunReport(ctx, source, run_scope, writer, record));
  PLUVO_ASSIGN_OR_RETURN(std::optional<MessageRecords> message_records,
                         ExportRunMessages(source, run_scope, writer, record));

  Result<ordered_json> trace = store.Trace(run_scope, run.status.String() == "running");
  // Without a trace there is no capture to work on, and events and bodies are not looked for;
  // files already written stay, and the entry is returned with a note.
  if (!trace.ok()) {
    record.notes.push_back("未记录详细采集，无法补录历史请求与指令");
    return record;
  }
  ordered_json capture = std::move(trace).value();
  PLUVO_TRY(ExportRunCapture(capture, run, wait_report, message_records, generated, zone, writer,
                             record));
  std::set<std::string> body_ids;
  // Ids come from the capture and then from the events, so the bodies are written last, when the
  // set is full.
  CollectExportBodyIDs(capture, &body_ids);
  PLUVO_TRY(ExportRunEvents(ctx, store, run_scope, writer, record, body_ids));
  PLUVO_TRY(ExportRunBodies(ctx, store, run_scope, body_ids, budget, writer, record));
  return record;
}

}  // namespace

Result<std::string> Store::Export(const Context& ctx, const Scope& scope,
                                  const std::vector<agent::Run>& runs, const ExportSource& source,
                                  const ExportOptions& options) {
  // Does not wait: if the lock is taken, the call is turned away at once with ErrSettingsChanged.
  // Once taken, the lock is held until the archive is finished.
  std::unique_lock lock(export_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Errorf("%w", ErrSettingsChanged());
  const ExportZone& zone = options.zone;
  // Taken once, so that entry times, page and timings refer to the same moment.
  const Time generated = options.generated_at.IsZero() ? Time::Now() : options.generated_at;
  const std::string generated_text = FormatZoneRFC3339(generated, zone, false);

  ExportZipWriter zip(generated.Unix());
  PLUVO_TRY(zip.Open());
  // One budget for the whole export, spent in run order, so large early runs leave less for later
  // ones.
  int64_t budget = kExportBudgetBytes;
  std::vector<ExportRunIndex> index;
  for (size_t n = 0; n < runs.size(); ++n) {
    if (ctx.Done()) return ctx.Err();
    if (n >= kExportMaxRuns) break;
    PLUVO_ASSIGN_OR_RETURN(ExportRunIndex record, ExportRun(ctx, *this, scope, runs[n], n, source,
                                                            generated, zone, zip, budget));
    index.push_back(std::move(record));
  }

  // These three go directly to the archive and not through a RunExporter, so a spent budget does
  // not keep them out. They come last because the index is complete only now.
  PLUVO_TRY(zip.Add("diagnostics.json",
                    internal::DiagnosticsJSON(generated_text, zone, scope, index)
                        .dump(2, ' ', false, ordered_json::error_handler_t::replace)));
  PLUVO_TRY(zip.Add("report.html", internal::RenderReportPage(generated_text, zone.name,
                                                              scope.session_id, index)));
  PLUVO_TRY(zip.Add("README.txt", internal::ExportReadmeText()));
  return zip.Finish();
}

}  // namespace pluvo::service::agentdebug
