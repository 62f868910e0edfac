/*
 * Adds timing facts to a run's JSON trace: retry links on model requests, waits on tool rows, and
 * a split of the run's wall time on the summary. The functions that take a trace edit a copy of
 * the summary and move it back at the end, so an early return leaves the stored summary untouched.
 * The retry record has to be applied before the model activity, because the activity pass skips a
 * request that already has a link. The split reads its rows through a strict reader, clips them to
 * the run's window in epoch milliseconds and sweeps over their edges.
 */
#include "services/server/internal/service/agentdebug/timings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "packages/agent/event.h"
#include "packages/base/json.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::service::agentdebug {
namespace {

using ordered_json = nlohmann::ordered_json;

// A record with more entries than this is rejected whole, not cut: 500 pass, 501 leave the trace
// as it was.
constexpr size_t kMaxRetryEntries = 500;
// One day in milliseconds, 24 * 60 * 60 * 1000; the bound itself is still accepted.
constexpr int64_t kMaxRetryDelayMs = 86400000;
constexpr size_t kMaxActivityBytes = 8192;

bool IsInteractionTool(std::string_view name) {
  return name == "mcp__quorvel_pluvo__ask_user_form" ||
         name == "mcp__quorvel_pluvo__ask_user_selection" ||
         name == "mcp__quorvel_pluvo__await_user_selection";
}

// Folds a failed parse and the zero time into nullopt, so callers need a single test before they
// use the value.
std::optional<Time> ParseTime(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  if (!t.ok() || t->IsZero()) return std::nullopt;
  return *t;
}

// A number of a row: an integer or a floating-point number without its fraction.
std::optional<int64_t> RowNumber(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return std::nullopt;
}

int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Rounds down to the earlier millisecond, also before the epoch, where a cast would round toward
// zero: -1.5 ms becomes -2, not -1. The window and the rows share this rounding, so equal instants
// give equal boundaries.
int64_t EpochMillis(const Time& t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_point()).time_since_epoch().count();
}

// The summary and its requests, indexed by id; false when they are not objects and a list.
struct SummaryRequests {
  ordered_json summary;
  std::map<std::string, size_t> index;
};
// Fills out with a copy of the summary, which callers can edit and then store or drop. The index
// holds positions in the requests array, so they stay right only while no request is inserted or
// removed.
bool LoadRequests(const ordered_json& trace, SummaryRequests* out) {
  auto s = trace.find("summary");
  if (s == trace.end() || !s->is_object()) return false;
  out->summary = *s;
  auto requests = out->summary.find("requests");
  if (requests == out->summary.end() || !requests->is_array()) return false;
  for (size_t i = 0; i < requests->size(); ++i) {
    const ordered_json& r = (*requests)[i];
    if (!r.is_object()) return false;
    auto id = r.find("id");
    // A request without a string id stays in the list but cannot be joined; of two with the same
    // id the later one is indexed.
    if (id != r.end() && id->is_string()) out->index[id->get<std::string>()] = i;
  }
  return true;
}

// The defaults stand for absent members; attempt 0 or an empty start time is refused later by
// ValidIdentity.
struct RetryEntry {
  std::optional<std::string> request_id;
  std::string retry_of_request_id;
  int attempt = 0;
  std::string started_at;
  std::optional<int64_t> planned_delay_ms;
  std::optional<int64_t> wait_ms;
  std::string state;
};

// One entry of retries.json, or nullopt when a member has the wrong type.
std::optional<RetryEntry> DecodeRetryEntry(const ordered_json& e) {
  if (!e.is_object()) return std::nullopt;
  RetryEntry out;
  // A wrong type makes get throw, which the catch turns into nullopt. The two delays need their
  // own integer checks, because get<int64_t> would accept 1.5 and cut it to 1.
  try {
    if (auto it = e.find("requestId"); it != e.end() && !it->is_null()) {
      out.request_id = it->get<std::string>();
      // An empty id counts as absent, so a waiting entry that carries one can still pass
      // FitsState.
      if (out.request_id->empty()) out.request_id.reset();
    }
    if (auto it = e.find("retryOfRequestId"); it != e.end())
      out.retry_of_request_id = it->get<std::string>();
    if (auto it = e.find("attempt"); it != e.end()) out.attempt = it->get<int>();
    if (auto it = e.find("startedAt"); it != e.end()) out.started_at = it->get<std::string>();
    if (auto it = e.find("plannedDelayMs"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::nullopt;
      out.planned_delay_ms = it->get<int64_t>();
    }
    if (auto it = e.find("waitMs"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::nullopt;
      out.wait_ms = it->get<int64_t>();
    }
    if (auto it = e.find("state"); it != e.end()) out.state = it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// Unset optional members are left out, so a waiting entry shows neither requestId nor waitMs in
// the trace.
ordered_json EncodeRetryEntry(const RetryEntry& e) {
  ordered_json out = ordered_json::object();
  if (e.request_id) out["requestId"] = *e.request_id;
  out["retryOfRequestId"] = e.retry_of_request_id;
  out["attempt"] = e.attempt;
  out["startedAt"] = e.started_at;
  if (e.planned_delay_ms) out["plannedDelayMs"] = *e.planned_delay_ms;
  if (e.wait_ms) out["waitMs"] = *e.wait_ms;
  out["state"] = e.state;
  return out;
}

bool ValidDelay(const std::optional<int64_t>& v) {
  return !v || (*v >= 0 && *v <= kMaxRetryDelayMs);
}

// Checks what must hold in every state: attempts run from 1 to 3, the start is a non-zero time,
// and a request is not recorded as a retry of itself.
bool ValidIdentity(const RetryEntry& e) {
  if (!ValidRetryRequestID(e.retry_of_request_id)) return false;
  if (e.attempt < 1 || e.attempt > 3) return false;
  if (!ParseTime(e.started_at)) return false;
  if (e.request_id &&
      (!ValidRetryRequestID(*e.request_id) || *e.request_id == e.retry_of_request_id)) {
    return false;
  }
  return ValidDelay(e.planned_delay_ms) && ValidDelay(e.wait_ms);
}

// Ties the state to the members it may carry. A started entry needs both the new request and its
// wait; waiting, unobserved and interrupted may have neither; cancelled may have a wait but no
// request. An unknown state never fits.
bool FitsState(const RetryEntry& e) {
  if (!ValidIdentity(e)) return false;
  if (e.state == "started") return e.request_id.has_value() && e.wait_ms.has_value();
  if (e.state == "waiting" || e.state == "unobserved" || e.state == "interrupted") {
    return !e.request_id && !e.wait_ms;
  }
  if (e.state == "cancelled") return !e.request_id;
  return false;
}

// Milliseconds of the execution split.
struct Interval {
  int64_t start;
  int64_t end;
};

}  // namespace

bool ValidRetryRequestID(std::string_view id) {
  constexpr std::string_view kPrefix = "request-";
  // The prefix test must come first: substr past the end throws, and a matching prefix proves that
  // the id is long enough for the next call.
  if (id.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view digits = id.substr(kPrefix.size());
  // Refusing a leading 0 rules out both request-0 and request-01, and a number of at most 18
  // digits stays within the range of int64_t.
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void ApplyRetryCapture(ordered_json& trace, std::string_view bytes, std::string_view run_id,
                       bool running) {
  // With exceptions off, malformed bytes give a discarded value that is not an object, so they
  // take the same return as a wrong header. Each contains call must precede its lookup, since
  // operator[] on a const object needs the key to exist.
  const ordered_json doc = ordered_json::parse(bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("schemaVersion") ||
      !doc["schemaVersion"].is_number_integer() || doc["schemaVersion"].get<int64_t>() != 1 ||
      !doc.contains("runId") || !doc["runId"].is_string() ||
      doc["runId"].get<std::string>() != run_id) {
    return;
  }
  std::vector<RetryEntry> entries;
  // Missing or null entries mean an empty list. One entry that does not decode drops the whole
  // record, and this is settled before the trace is written to.
  if (auto list = doc.find("entries"); list != doc.end() && !list->is_null()) {
    if (!list->is_array() || list->size() > kMaxRetryEntries) return;
    for (const ordered_json& item : *list) {
      std::optional<RetryEntry> e = DecodeRetryEntry(item);
      if (!e) return;
      entries.push_back(std::move(*e));
    }
  }
  bool partial =
      doc.contains("partial") && doc["partial"].is_boolean() && doc["partial"].get<bool>();
  std::vector<RetryEntry> kept;
  for (RetryEntry& e : entries) {
    // An entry that decodes but breaks the rules costs only itself, and partial tells the reader
    // that something was left out.
    if (!FitsState(e)) {
      partial = true;
      continue;
    }
    // A run that has ended cannot still be waiting for a retry. The new state allows the same
    // members as the old one, so the entry still fits after the check above.
    if (!running && e.state == "waiting") {
      e.state = "interrupted";
      partial = true;
    }
    if (e.state == "interrupted" || e.state == "unobserved") partial = true;
    kept.push_back(std::move(e));
  }
  ordered_json record = {{"schemaVersion", 1}, {"runId", std::string(run_id)}};
  record["entries"] = ordered_json::array();
  for (const RetryEntry& e : kept) record["entries"].push_back(EncodeRetryEntry(e));
  record["partial"] = partial;
  // Stored before the summary is looked at, so the record is kept even when the summary has no
  // usable request list.
  trace["retries"] = std::move(record);

  SummaryRequests s;
  if (!LoadRequests(trace, &s)) return;
  ordered_json& requests = s.summary["requests"];
  for (const RetryEntry& e : kept) {
    // After FitsState only started entries still have a request id.
    if (!e.request_id) continue;
    auto target = s.index.find(*e.request_id);
    // Both ends of the retry must be in the summary, or the link would name a request the trace
    // does not have. If two entries name the same new request, the later link replaces the earlier
    // one.
    if (target == s.index.end() || !s.index.contains(e.retry_of_request_id)) continue;
    ordered_json& request = requests[target->second];
    request["retryOfRequestId"] = e.retry_of_request_id;
    request["retryAttempt"] = e.attempt;
    request["retryWaitMs"] = e.wait_ms ? ordered_json(*e.wait_ms) : ordered_json(nullptr);
    if (e.planned_delay_ms) request["retryPlannedDelayMs"] = *e.planned_delay_ms;
  }
  if (partial) s.summary["retryCapturePartial"] = true;
  trace["summary"] = std::move(s.summary);
}

// Walks the messages in the given order. The first one that fits a request wins, because the link
// it writes makes later ones skip that request. A message that does not fit is passed over without
// stopping the rest.
void ApplyModelActivity(ordered_json& trace, std::string_view run_id,
                        const std::vector<chat::AgentChatMessageRecord>& messages) {
  SummaryRequests s;
  if (!LoadRequests(trace, &s)) return;
  ordered_json& requests = s.summary["requests"];
  for (const chat::AgentChatMessageRecord& m : messages) {
    if (m.role != "assistant" || m.kind != "runtime" || m.turn_id != run_id) continue;
    auto found = m.metadata.find("modelActivity");
    if (found == m.metadata.end() || found->second.text().size() > kMaxActivityBytes) continue;
    pluvo::agent::ModelActivity activity;
    json::DecodeOptions options;
    options.allow_unknown_fields = true;
    if (json::Unmarshal(found->second.text(), &activity, options) || activity.Validate()) continue;
    if (activity.retry_of_request_id.empty() ||
        activity.retry_of_request_id == activity.request_id || activity.phase == "retry_waiting") {
      continue;
    }
    auto target = s.index.find(activity.request_id);
    if (target == s.index.end() || !s.index.contains(activity.retry_of_request_id)) continue;
    ordered_json& request = requests[target->second];
    if (request.contains("retryOfRequestId")) continue;  // the retry record's facts stand
    request["retryOfRequestId"] = activity.retry_of_request_id;
    request["retryAttempt"] = activity.attempt;
  }
  trace["summary"] = std::move(s.summary);
}

std::optional<Time> ParseToolTime(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  return ParseTime(value.get<std::string>());
}

// Changes the row in place by one of two rules. An approval row gets its wait added to its tool
// time, while an interaction tool's own span is divided into waiting and working time. Rows of
// other tools stay as they are.
void ApplyToolWaitTimings(ordered_json& row, const RunWaitReport* report) {
  if (!row.is_object()) return;
  const std::string name = row.value("name", std::string());
  const auto time_of = [&row](const char* key) -> std::optional<Time> {
    auto it = row.find(key);
    return it == row.end() ? std::nullopt : ParseToolTime(*it);
  };
  const std::optional<Time> observed =
      report != nullptr ? ParseTime(report->observed_at) : std::nullopt;
  if (!IsInteractionTool(name)) {
    if (row.value("waitKind", std::string()) != "approval" && !row.contains("permissionState")) {
      return;
    }
    // The wait is measured up to the report's observation and is held at 0 if that lies before the
    // wait began.
    if (std::optional<Time> waited = time_of("waitStartedAt"); waited && observed) {
      row["waitMs"] = std::max<int64_t>(0, Millis(observed->time_point() - waited->time_point()));
    }
    // An existing totalMs is kept. Otherwise a durationMs of 500 and a waitMs of 15000 give 15500,
    // and without a wait the total equals the duration.
    if (!row.contains("totalMs")) {
      if (std::optional<int64_t> duration = RowNumber(row, "durationMs")) {
        row["totalMs"] = *duration + RowNumber(row, "waitMs").value_or(0);
      }
    }
    return;
  }
  const bool has_business =
      report != nullptr &&
      std::find(report->wait_timing_names.begin(), report->wait_timing_names.end(),
                "businessConfirmationWait") != report->wait_timing_names.end();
  // Without a business wait in the report the span cannot be divided, so the row is only marked.
  // Past this return the report is not null.
  if (!has_business) {
    row["waitTimingsPartial"] = true;
    return;
  }
  const std::optional<Time> start = time_of("startedAt");
  if (!start) return;
  const std::string state = row.value("state", std::string());
  const bool finished = state == "complete" || state == "completed" || state == "succeeded" ||
                        state == "failed" || state == "cancelled" || state == "blocked";
  Time end;
  // The end comes from the first source present: endedAt, totalMs, durationMs, then the
  // observation. totalMs must precede durationMs, because this function rewrites durationMs
  // without the wait; a second pass over a row without endedAt would otherwise shorten the span.
  if (std::optional<Time> ended = time_of("endedAt")) {
    end = *ended;
  } else if (std::optional<int64_t> total = RowNumber(row, "totalMs")) {
    end = Time(start->time_point() + std::chrono::milliseconds(*total));
  } else if (std::optional<int64_t> duration = RowNumber(row, "durationMs")) {
    end = Time(start->time_point() + std::chrono::milliseconds(*duration));
  } else if (observed) {
    end = *observed;
  } else {
    return;
  }
  std::vector<selections::WaitInterval> business;
  bool still_waiting = false;
  for (const RunWaitReport::Interval& interval : report->wait_intervals) {
    if (interval.kind != "business") continue;
    const std::optional<Time> from = ParseTime(interval.start);
    const std::optional<Time> to = ParseTime(interval.end);
    if (!from || !to) continue;
    business.push_back({*from, *to});
    // An interval that ends exactly at the observation is taken as still open, but only while the
    // run is running, the tool has no final state and the interval begins no later than the tool's
    // end.
    if (report->status == "running" && !finished && !(end < *from) && observed &&
        *to == *observed && *start < *to) {
      still_waiting = true;
    }
  }
  // An end before the start gives a total of 0. The wait is capped at the total, so durationMs
  // cannot become negative: 10000 ms with 7000 ms of waiting leaves 3000.
  const int64_t total = std::max<int64_t>(0, Millis(end.time_point() - start->time_point()));
  const int64_t wait =
      std::min<int64_t>(Millis(selections::WaitDuration(business, *start, end)), total);
  row["totalMs"] = total;
  row["waitMs"] = wait;
  row["durationMs"] = total - wait;
  row["waitKind"] = "user";
  if (still_waiting) row["state"] = "waiting_input";
}

void ApplyWaitTimings(ordered_json& trace, const RunWaitReport* report) {
  auto s = trace.find("summary");
  if (s == trace.end() || !s->is_object()) return;
  ordered_json summary = *s;
  if (auto tools = summary.find("tools"); tools != summary.end() && tools->is_array()) {
    for (ordered_json& tool : *tools) {
      if (tool.is_object()) ApplyToolWaitTimings(tool, report);
    }
  }
  trace["summary"] = std::move(summary);
}

namespace {

// The typed reading of the fields the split uses.
struct Timed {
  std::optional<Time> start;
  std::optional<Time> end;
  std::optional<int64_t> duration;
  std::optional<int64_t> first_event;
  // Offsets in milliseconds from the row's start, not points in time; filled for requests only.
  std::vector<int64_t> first_outputs;
};

struct TimedSummary {
  std::vector<Timed> requests;
  std::vector<Timed> tools;
  std::vector<Timed> compactions;
  bool partial = false;
};

// Reads the summary's rows; a time that is not RFC 3339 or a duration that is not an integer
// makes the summary unreadable for the split.
class TimedReader {
 public:
  // Keeps a reference, so the summary must outlive the reader.
  explicit TimedReader(const ordered_json& summary) : summary_(summary) {}

  std::optional<TimedSummary> Read() {
    TimedSummary out;
    for (const ordered_json& row : Rows("requests")) {
      Timed t{.start = ReadTime(row, "startedAt"),
              .duration = ReadInt(row, "durationMs"),
              .first_event = ReadInt(row, "firstEventMs")};
      for (const char* key :
           {"headerMs", "firstTextMs", "firstThinkingMs", "firstToolArgumentsMs", "firstEventMs"}) {
        if (std::optional<int64_t> v = ReadInt(row, key)) t.first_outputs.push_back(*v);
      }
      out.requests.push_back(std::move(t));
    }
    for (const ordered_json& row : Rows("tools")) {
      out.tools.push_back({.start = ReadTime(row, "startedAt"), .end = ReadTime(row, "endedAt")});
    }
    for (const ordered_json& row : Rows("compactions")) {
      out.compactions.push_back(
          {.start = ReadTime(row, "startedAt"), .duration = ReadInt(row, "durationMs")});
    }
    if (auto p = summary_.find("partial"); p != summary_.end() && !p->is_null()) {
      if (!p->is_boolean()) return std::nullopt;
      out.partial = p->get<bool>();
    }
    // Tested once after all rows are read, since the helpers only lower the flag and carry on.
    if (!readable_) return std::nullopt;
    return out;
  }

 private:
  // A missing key, null and an empty string mean no time and keep the summary readable; another
  // type or a malformed text does not. A zero time is passed on, and the functions that add
  // intervals test for it.
  std::optional<Time> ReadTime(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      readable_ = false;
      return std::nullopt;
    }
    const std::string text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    Result<Time> t = ParseRFC3339(text);
    if (!t.ok()) {
      readable_ = false;
      return std::nullopt;
    }
    return *t;
  }

  std::optional<int64_t> ReadInt(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) {
      readable_ = false;
      return std::nullopt;
    }
    return it->get<int64_t>();
  }

  // Returns copies of the rows. A value that is no list, or a single row that is no object, gives
  // an empty list and makes the whole summary unreadable.
  std::vector<ordered_json> Rows(const char* key) {
    auto it = summary_.find(key);
    if (it == summary_.end() || it->is_null()) return {};
    if (!it->is_array()) {
      readable_ = false;
      return {};
    }
    std::vector<ordered_json> out;
    for (const ordered_json& row : *it) {
      if (!row.is_object()) {
        readable_ = false;
        return {};
      }
      out.push_back(row);
    }
    return out;
  }

  const ordered_json& summary_;
  bool readable_ = true;
};

// The categories in the order a span counts for the first open one; a span with none open
// is unattributed.
constexpr int kWait = 0;
constexpr int kCompaction = 1;
constexpr int kBeforeFirstEvent = 2;
constexpr int kStreaming = 3;
constexpr int kTool = 4;
// Indexed by the categories above, with the sixth name for time that none of them covers. The two
// orders must change together, and the order also decides which category wins an overlap.
constexpr std::array<const char*, 6> kSpanNames = {
    "interactionWait",  "compaction", "requestBeforeFirstEvent",
    "requestStreaming", "tool",       "unattributed"};

// The run's window cut at every start and end of the intervals added, each span counted once.
class SpanSplit {
 public:
  SpanSplit(int64_t start_ms, int64_t end_ms) : start_ms_(start_ms), end_ms_(end_ms) {
    // The window's own edges change no count. They make the sweep cover the time before the first
    // interval and after the last, so the sums add up to the window's length.
    boundaries_ = {{start_ms, 0, 0}, {end_ms, 0, 0}};
  }

  // The time left in the window after the given point. Capping a duration with it before the
  // addition also keeps a huge duration from overflowing the end.
  int64_t ElapsedFrom(int64_t at) const { return std::max<int64_t>(0, end_ms_ - at); }

  void Add(int category, int64_t from, int64_t to) {
    // Clipping keeps each boundary within the window. An interval that is empty or lies wholly
    // outside is dropped here, so callers may pass one of zero length.
    from = std::max(from, start_ms_);
    to = std::min(to, end_ms_);
    if (to <= from) return;
    boundaries_.push_back({from, category, +1});
    boundaries_.push_back({to, category, -1});
  }

  // Gives the stretch before each boundary to the lowest category open there. With a request from
  // 1 s to 5 s and a tool from 4 s to 8 s, second 4 to 5 goes to the request and 5 to 8 to the
  // tool.
  std::array<int64_t, 6> Sums() {
    // Equal boundaries may come in any order: the stretch between them has no length, and their
    // changes are all applied before time moves on.
    std::sort(boundaries_.begin(), boundaries_.end(),
              [](const Boundary& a, const Boundary& b) { return a.at < b.at; });
    std::array<int64_t, 6> sums{};
    // Counts rather than flags, because intervals of one category may overlap, and the first to
    // close must not end the other.
    std::array<int, 5> open{};
    int64_t previous = start_ms_;
    for (const Boundary& b : boundaries_) {
      const int64_t span = b.at - previous;
      if (span > 0) {
        int category = 5;
        for (int i = 0; i < 5; ++i) {
          if (open[i] > 0) {
            category = i;
            break;
          }
        }
        sums[category] += span;
      }
      previous = std::max(previous, b.at);
      if (b.change != 0) open[b.category] += b.change;
    }
    return sums;
  }

 private:
  struct Boundary {
    int64_t at;
    int category;
    int change;
  };
  int64_t start_ms_;
  int64_t end_ms_;
  std::vector<Boundary> boundaries_;
};

// A request waits for its first event, then streams; without a duration its latest first
// output stands in for its end. Returns whether any request lacked what the split needs.
bool AddRequests(SpanSplit& split, const std::vector<Timed>& requests) {
  bool partial = false;
  for (const Timed& r : requests) {
    if (!r.start || r.start->IsZero()) {
      partial = true;
      continue;
    }
    const int64_t at = EpochMillis(*r.start);
    const int64_t elapsed = split.ElapsedFrom(at);
    int64_t end;
    if (r.duration) {
      end = at + std::max<int64_t>(0, std::min(elapsed, *r.duration));
    } else {
      partial = true;
      int64_t latest = 0;
      for (int64_t v : r.first_outputs) latest = std::max(latest, v);
      end = at + std::max<int64_t>(0, std::min(elapsed, latest));
    }
    // The first event is held between start and end, so neither part has a negative length. A
    // request at 1 s with a duration of 4000 and a first event at 1000 is cut at 2 s and streams
    // until 5 s. Without a first event, all of it counts as before the first event.
    const int64_t first = r.first_event ? at + std::min(std::max<int64_t>(0, end - at),
                                                        std::max<int64_t>(0, *r.first_event))
                                        : end;
    split.Add(kBeforeFirstEvent, at, first);
    split.Add(kStreaming, first, end);
  }
  return partial;
}

bool AddTools(SpanSplit& split, const std::vector<Timed>& tools) {
  bool partial = false;
  for (const Timed& t : tools) {
    // A tool without a start is skipped and does not make the split partial, unlike a request or a
    // compaction without one.
    if (!t.start || t.start->IsZero()) continue;
    const int64_t at = EpochMillis(*t.start);
    // Without an end the interval stays empty, so Add drops it and only the partial flag remains.
    int64_t end = at;
    if (!t.end || t.end->IsZero()) {
      partial = true;
    } else {
      end = EpochMillis(*t.end);
    }
    split.Add(kTool, at, end);
  }
  return partial;
}

bool AddCompactions(SpanSplit& split, const std::vector<Timed>& compactions) {
  bool partial = false;
  for (const Timed& c : compactions) {
    if (!c.start || c.start->IsZero()) {
      partial = true;
      continue;
    }
    const int64_t at = EpochMillis(*c.start);
    int64_t end = at;
    if (c.duration) {
      end = at + std::max<int64_t>(0, std::min(split.ElapsedFrom(at), *c.duration));
    } else {
      partial = true;
    }
    split.Add(kCompaction, at, end);
  }
  return partial;
}

// Counts intervals of either kind, while the tool rows use business ones only. One without a
// readable start is skipped, and one without a readable end has no length.
void AddWaits(SpanSplit& split, const RunWaitReport& report) {
  for (const RunWaitReport::Interval& interval : report.wait_intervals) {
    const std::optional<Time> from = ParseTime(interval.start);
    const std::optional<Time> to = ParseTime(interval.end);
    if (!from) continue;
    split.Add(kWait, EpochMillis(*from), to ? EpochMillis(*to) : EpochMillis(*from));
  }
}

}  // namespace

std::optional<std::map<std::string, int64_t>> ApplyExecutionTimings(ordered_json& trace,
                                                                    const RunWaitReport* report,
                                                                    Time now, const RunTimes& run) {
  // A run without a start is measured from its creation, and one not yet completed up to now. An
  // empty window is allowed and gives a total of 0.
  const Time window_start = run.started_at.value_or(run.created_at);
  const Time window_end = run.completed_at.value_or(now);
  if (window_start.IsZero() || window_end < window_start) return std::nullopt;
  auto found = trace.find("summary");
  if (found == trace.end() || !found->is_object()) return std::nullopt;
  ordered_json summary = *found;
  std::optional<TimedSummary> timed = TimedReader(summary).Read();
  if (!timed) return std::nullopt;

  const int64_t start_ms = EpochMillis(window_start);
  const int64_t end_ms = EpochMillis(window_end);
  bool partial =
      timed->partial || report == nullptr || (report != nullptr && report->wait_timings_partial);
  SpanSplit split(start_ms, end_ms);
  if (report != nullptr) AddWaits(split, *report);
  // The operator |= evaluates its right side even when partial is already true; a short-circuit ||
  // would leave the rows out of the split.
  partial |= AddRequests(split, timed->requests);
  partial |= AddTools(split, timed->tools);
  partial |= AddCompactions(split, timed->compactions);
  const std::array<int64_t, 6> sums = split.Sums();

  // The total uses the same rounded edges as the sweep, so the six sums add up to it exactly.
  std::map<std::string, int64_t> out = {{"total", end_ms - start_ms}};
  ordered_json timings = {{"total", end_ms - start_ms}};
  for (size_t i = 0; i < kSpanNames.size(); ++i) {
    out[kSpanNames[i]] = sums[i];
    timings[kSpanNames[i]] = sums[i];
  }
  summary["executionTimingsMs"] = std::move(timings);
  summary["executionTimingsPartial"] = partial;
  summary["timingBoundary"] = "sdk_observed";
  trace["summary"] = std::move(summary);
  return out;
}

}  // namespace pluvo::service::agentdebug
