/*
 * Answers the agent debug routes by checking the request's scope, reading the diagnostics store
 * and the injected functions, and writing JSON or a zip archive. Every handler starts with Ready,
 * which sets the no-store headers and stops without a store. The run routes then build a Scope
 * from the query and pass it through an authorising function before reading anything for it. Paged
 * routes turn the cursor into a position with DecodeCursor and hand back the next one with
 * EncodeCursor, both tied to the same scope. Failures of optional sources, such as the wait
 * report, leave parts of an answer empty instead of failing it.
 */
#include "services/server/internal/http/debug/agent_debug.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "packages/base/json.h"
#include "packages/base/time_text.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/service/agentdebug/export.h"
#include "services/server/internal/service/agentdebug/redaction.h"
#include "services/server/internal/service/agentdebug/timings.h"

namespace pluvo::http::debug {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
namespace agentdebug = ::pluvo::service::agentdebug;

// Body of the settings update. enabled is optional so that a missing field can be told from false,
// while a missing expectedRevision stays 0, which UpdateSettings refuses.
struct CaptureSettingsUpdate {
  std::optional<bool> enabled;
  uint64_t expected_revision = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("enabled", &CaptureSettingsUpdate::enabled),
                      json::Field("expectedRevision", &CaptureSettingsUpdate::expected_revision));
};

// The no-store headers, then 503 without a store; true when the handler may go on.
bool Ready(const AgentDebug& debug, Request& req, ResponseWriter& w) {
  // Set before the store check, so the 503 below and every later error of the handler carry the
  // headers too.
  response::WriteNoStoreHeaders(w);
  if (debug.store) return true;
  response::Error(req, w, 503, "Agent diagnostics unavailable");
  return false;
}

void AnswerSettings(Request& req, ResponseWriter& w, const agentdebug::Settings& settings) {
  response::OK(req, w, json::Raw(settings.ToJSON().dump()));
}

using nlohmann::ordered_json;

// Bounds the decoded text, scope prefix included, not the length of the cursor as sent.
constexpr size_t kMaxCursorBytes = 512;
// The index of a character is its 6-bit value. EncodeCursor and DecodeCursor share this table, so
// its order must not change in one of them alone.
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// By default dump throws on a string that is not valid UTF-8. The replace handler puts U+FFFD
// there instead, so recorded text with broken bytes can still be answered.
std::string DumpDebugJSON(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The result is not validated here: any of the three ids may be empty, and each handler decides
// which ones it needs.
agentdebug::Scope DebugScope(const Request& req) {
  return {req.Query("projectId"), req.Query("sessionId"), req.Query("runId")};
}

// 50 when absent or empty, else 1..200; nullopt when invalid.
std::optional<int> PageLimit(const Request& req) {
  const std::string text = req.Query("limit");
  if (text.empty()) return 50;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "20x" parses as 20 but stops before the x. from_chars
  // takes no leading plus or blank, and a value too large for int comes back as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 200) {
    return std::nullopt;
  }
  return value;
}

// Reads a cursor position as an offset. Empty text gives 0, so a request without a cursor starts
// at the first item. A negative number parses here and is refused by the callers.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ordered_json RunSummary(const agent::Run& run) {
  ordered_json out = ordered_json::object();
  out["runId"] = run.id.String();
  out["status"] = run.status.String();
  out["createdAt"] = FormatRFC3339Nano(run.created_at);
  // A run that has not started or ended keeps the key with a null value, so each summary has the
  // same members.
  out["startedAt"] = run.started_at ? ordered_json(FormatRFC3339Nano(*run.started_at)) : nullptr;
  out["endedAt"] = run.completed_at ? ordered_json(FormatRFC3339Nano(*run.completed_at)) : nullptr;
  out["promptDigest"] = run.prompt_digest;
  out["message"] = run.message;
  return out;
}

void AnswerJSON(Request& req, ResponseWriter& w, const ordered_json& value) {
  response::OK(req, w, json::Raw(DumpDebugJSON(value)));
}

}  // namespace

// The scope key is packed in front of the position so that DecodeCursor can refuse a cursor made
// for another project, session or run. An empty position gives an empty cursor, meaning there is
// no next page.
std::string EncodeCursor(const agentdebug::Scope& scope, std::string_view position) {
  if (position.empty()) return "";
  const std::string text = scope.Key() + ":" + std::string(position);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    // Old bits may shift out of the top of the 32-bit word without harm: at most 13 are pending at
    // a time, and the mask of 63 picks out just the next six.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kURLAlphabet[(bits >> count) & 63];
    }
  }
  // The last 2 or 4 bits are padded with zeros on the right. For the single byte "A" (0x41) the
  // loop emits Q for the top six bits and leaves 01, which becomes 010000, again Q.
  if (count > 0) out += kURLAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// Reverses EncodeCursor and accepts only what it could have written for this scope, within the
// size limit. An empty cursor is valid and means the start, so callers must tell it apart from
// nullopt.
std::optional<std::string> DecodeCursor(const agentdebug::Scope& scope, std::string_view cursor) {
  if (cursor.empty()) return std::string();
  // A lone last character carries six bits, less than one byte, so no encoded text has this
  // length.
  if (cursor.size() % 4 == 1) return std::nullopt;
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (char c : cursor) {
    const char* at = std::strchr(kURLAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the cursor has to
    // be refused separately or it would read as value 64.
    if (c == '\0' || at == nullptr) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(at - kURLAlphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      text += static_cast<char>((bits >> count) & 0xff);
    }
    if (text.size() > kMaxCursorBytes) return std::nullopt;
  }
  // Leftover bits must be zero, so one text has one cursor.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  // The colon is part of the prefix, so a scope key that merely begins with this one does not
  // match. What follows it is returned unparsed: a run id for ListRuns, an offset for Events and
  // Tools.
  const std::string prefix = scope.Key() + ":";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return text.substr(prefix.size());
}

void AgentDebug::Settings(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  Result<agentdebug::Settings> settings = store->CurrentSettings();
  if (!settings.ok()) return response::Error(req, w, 503, "Agent diagnostics unavailable");
  AnswerSettings(req, w, *settings);
}

void AgentDebug::UpdateSettings(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  // The limit has to be in place before the decoder reads the body. An oversized body then fails
  // to decode and gets the same 400 as malformed JSON.
  req.SetBodyLimit(kCaptureSettingsBodyLimit);
  Result<CaptureSettingsUpdate> body = request::DecodeCompleteJSON<CaptureSettingsUpdate>(req);
  if (!body.ok() || !body->enabled || body->expected_revision == 0) {
    return response::Error(req, w, 400, "Invalid capture settings");
  }
  agentdebug::Settings saved;
  // The store compares the expected revision with its own, so a client that read older settings
  // gets a 409 instead of overwriting a newer change. saved is used only when no error came back.
  Error err = store->Update(*body->enabled, body->expected_revision, &saved);
  if (err) {
    static const response::ErrorTable table(
        {{agentdebug::ErrSettingsChanged(),
          {.status = 409, .message = "Capture settings changed; refresh and retry"}}},
        {.status = 503, .message = "Cannot save capture settings", .quiet = true});
    return table.Answer(req, w, err);
  }
  AnswerSettings(req, w, saved);
}

}  // namespace pluvo::http::debug

namespace pluvo::http::debug {
namespace {

// The run named by the query, authorised; nullopt after answering.
std::optional<agent::Run> AuthorizedRun(const AgentDebug& debug, Request& req, ResponseWriter& w,
                                        const agentdebug::Scope& scope) {
  // An incomplete scope is refused before the authorising function sees it. Calling an empty
  // std::function throws, so a missing one has to be caught here as well.
  if (!scope.Validate().ok() || !debug.authorize) {
    response::Error(req, w, 400, "Invalid diagnostic scope");
    return std::nullopt;
  }
  Result<agent::Run> run = debug.authorize(req.Context(), scope);
  if (!run.ok()) {
    response::Error(req, w, 404, "Run does not exist in this session");
    return std::nullopt;
  }
  // An engaged result is the caller's permission to go on. On nullopt the response is already
  // written, and the caller must return without writing another.
  return std::move(run).value();
}

// Reads the run report on a best-effort basis: a missing function, a failed call or text that is
// not JSON all give nullopt, and the caller answers without wait timings. report_json may be null
// and is written only on success, so the caller's initial value survives a failure.
std::optional<agentdebug::RunWaitReport> ReadWaitReport(const AgentDebug& debug, const Request& req,
                                                        const agentdebug::Scope& scope,
                                                        ordered_json* report_json) {
  if (!debug.report) return std::nullopt;
  Result<std::string> report =
      debug.report(req.Context(), scope.project_id, scope.session_id, scope.run_id);
  if (!report.ok()) return std::nullopt;
  // With exceptions turned off, a parse failure comes back as a discarded value, which the next
  // line tests.
  ordered_json doc = ordered_json::parse(*report, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  // The timings must be taken from doc before it is moved into report_json.
  agentdebug::RunWaitReport wait = agentdebug::RunWaitReportFromJSON(doc);
  if (report_json) *report_json = std::move(doc);
  return wait;
}

}  // namespace

// Lists one page of a session's runs. The cursor holds the id of the last run on the previous
// page, and the runs function continues from there.
void AgentDebug::ListRuns(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  agentdebug::Scope scope = DebugScope(req);
  // A listing belongs to the whole session. Clearing the run id keeps a stray runId parameter out
  // of the scope key, so the cursors of one listing stay valid for the next page.
  scope.run_id.clear();
  // The order matters: both functions are tested for presence before authorize_session is called,
  // and the call itself comes last.
  if (scope.session_id.empty() || !authorize_session || !runs ||
      !authorize_session(req.Context(), scope.project_id, scope.session_id).ok()) {
    return response::Error(req, w, 404, "Session unavailable");
  }
  std::optional<std::string> position = DecodeCursor(scope, req.Query("cursor"));
  std::optional<int> limit = PageLimit(req);
  if (!position || !limit) return response::Error(req, w, 400, "Invalid cursor");
  Result<std::vector<agent::Run>> page =
      runs(req.Context(), scope.project_id, scope.session_id, *position, *limit);
  if (!page.ok()) return response::Error(req, w, 400, "Cannot read runs");
  ordered_json items = ordered_json::array();
  for (const agent::Run& run : *page) items.push_back(RunSummary(run));
  // A full page is taken to mean that more may follow, so a last page that happens to be full
  // still gives a cursor. Since the limit is at least 1, a full page is not empty and back() below
  // is valid.
  const bool full = static_cast<int>(page->size()) == *limit;
  AnswerJSON(req, w,
             {{"items", std::move(items)},
              {"nextCursor", full ? EncodeCursor(scope, page->back().id.String()) : ""},
              {"hasMore", full}});
}

// Combines the recorded capture, the run's messages and its report into one answer. Only the store
// and the authorised run are required; each other source may fail and the route still answers 200.
void AgentDebug::Trace(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  const agentdebug::Scope scope = DebugScope(req);
  std::optional<agent::Run> run = AuthorizedRun(*this, req, w, scope);
  if (!run) return;
  Result<ordered_json> trace = store->Trace(scope, run->status.String() == "running");
  ordered_json capture =
      trace.ok()
          ? std::move(trace).value()
          : ordered_json{{"manifest", {{"state", "unavailable"}, {"reason", "not_recorded"}}},
                         {"summary",
                          {{"requests", ordered_json::array()}, {"tools", ordered_json::array()}}}};
  if (messages) {
    auto records = messages(req.Context(), scope.project_id, scope.session_id, scope.run_id);
    if (records.ok()) agentdebug::ApplyModelActivity(capture, scope.run_id, records->first);
  }
  // Stays null in the answer unless ReadWaitReport fills it.
  ordered_json report = nullptr;
  std::optional<agentdebug::RunWaitReport> wait = ReadWaitReport(*this, req, scope, &report);
  // Points into wait, which must live until both timing calls are done; null tells them that there
  // is no report.
  const agentdebug::RunWaitReport* wait_ptr = wait ? &*wait : nullptr;
  agentdebug::ApplyWaitTimings(capture, wait_ptr);
  agentdebug::ApplyExecutionTimings(capture, wait_ptr, Time::Now(),
                                    {run->created_at, run->started_at, run->completed_at});
  AnswerJSON(req, w,
             {{"run", RunSummary(*run)}, {"capture", std::move(capture)}, {"report", report}});
}

// Pages through a run's recorded events by offset. The order is authorisation, cursor, limit, then
// the store, so a request for an unknown run gets its 404 before its cursor is looked at.
void AgentDebug::Events(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  const agentdebug::Scope scope = DebugScope(req);
  if (!AuthorizedRun(*this, req, w, scope)) return;
  std::optional<std::string> position = DecodeCursor(scope, req.Query("cursor"));
  // -1 for a cursor that does not read as an offset, refused with a negative one.
  const int64_t offset = (position ? ParseDecimal(*position) : std::nullopt).value_or(-1);
  std::optional<int> limit = PageLimit(req);
  if (!limit || offset < 0) return response::Error(req, w, 400, "Invalid cursor");
  Result<agentdebug::EventsPage> page = store->Events(scope, offset, *limit);
  if (!page.ok()) return response::Error(req, w, 404, "Events unavailable");
  // The store's lines are joined as they are, without parsing, so each must already be one JSON
  // value. Two lines a and b give [a,b], and no lines give [].
  std::string items = "[";
  for (size_t i = 0; i < page->lines.size(); ++i) {
    if (i > 0) items += ',';
    items += page->lines[i];
  }
  items += ']';
  // Unlike the other paged routes, this one encodes next_offset even when hasMore is false, so
  // clients have to go by hasMore to know when to stop.
  std::string body = "{\"items\":" + items + ",\"nextCursor\":" +
                     json::Marshal(EncodeCursor(scope, std::to_string(page->next_offset))) +
                     ",\"hasMore\":" + (page->has_more ? "true" : "false") + "}";
  response::OK(req, w, json::Raw(std::move(body)));
}

// Serves a body from one of two places: ids starting with "legacy-" are looked up in the run's
// tool messages, the others in the store. Tools hands out the legacy ids.
void AgentDebug::Body(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  const agentdebug::Scope scope = DebugScope(req);
  if (!AuthorizedRun(*this, req, w, scope)) return;
  const std::string body_id = req.Query("bodyId");
  if (body_id.starts_with("legacy-") && tool_messages) {
    // Skips the 7 characters of "legacy-". For "legacy-input:m1" the rest is "input:m1", the part
    // "input" and the message id "m1". The split is at the first colon, so a message id may
    // contain further ones.
    const std::string rest = body_id.substr(7);
    const size_t colon = rest.find(':');
    const std::string part = colon == std::string::npos ? "" : rest.substr(0, colon);
    if (colon == std::string::npos || (part != "input" && part != "output")) {
      return response::Error(req, w, 400, "Invalid body");
    }
    const std::string message_id = rest.substr(colon + 1);
    auto records = tool_messages(req.Context(), scope.project_id, scope.session_id, scope.run_id);
    if (!records.ok()) return response::Error(req, w, 404, "Body unavailable");
    // The id is searched only among the messages of the authorised run, so an id from another run
    // ends in the 404 below the loop.
    for (const service::chat::AgentChatMessageRecord& m : *records) {
      if (m.id != message_id) continue;
      auto it = m.metadata.find(part == "input" ? "inputJson" : "outputJson");
      // A missing or empty value becomes the JSON text null, so the sanitizer still gets a valid
      // document.
      const std::string raw =
          it == m.metadata.end() || it->second.empty() ? "null" : it->second.text();
      agentdebug::SanitizedBody content =
          agentdebug::SanitizeBody(raw, "", agentdebug::kMaxBodyBytes);
      // content.json is already JSON text and is inserted unquoted, while the ids go through
      // Marshal to be quoted and escaped.
      std::string out =
          "{\"id\":" + json::Marshal(body_id) + ",\"kind\":" + json::Marshal("legacy-" + part) +
          ",\"content\":" + content.json +
          ",\"truncated\":" + (content.shortened ? "true" : "false") + ",\"redacted\":true}";
      return response::OK(req, w, json::Raw(std::move(out)));
    }
    return response::Error(req, w, 404, "Body unavailable");
  }
  Result<agentdebug::Body> found = store->GetBody(scope, body_id);
  if (!found.ok()) return response::Error(req, w, 404, "Body unavailable");
  AnswerJSON(req, w, found->ToJSON());
}

// Pages through a run's tool calls. The whole message list is fetched and the page is cut out of
// it here, with the cursor holding an index into that list.
void AgentDebug::Tools(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  const agentdebug::Scope scope = DebugScope(req);
  if (!AuthorizedRun(*this, req, w, scope)) return;
  std::optional<std::string> position = DecodeCursor(scope, req.Query("cursor"));
  const int64_t offset = (position ? ParseDecimal(*position) : std::nullopt).value_or(-1);
  std::optional<int> limit = PageLimit(req);
  if (!limit || offset < 0 || !tool_messages) {
    return response::Error(req, w, 400, "Invalid cursor");
  }
  auto records = tool_messages(req.Context(), scope.project_id, scope.session_id, scope.run_id);
  // An offset equal to the count is accepted and gives an empty page. Refusing larger ones keeps
  // start at or below end in the slice that follows.
  if (!records.ok() || offset > static_cast<int64_t>(records->size())) {
    return response::Error(req, w, 404, "Tools unavailable");
  }
  std::optional<agentdebug::RunWaitReport> wait = ReadWaitReport(*this, req, scope, nullptr);
  const size_t start = static_cast<size_t>(offset);
  // With 120 records and a limit of 50, offset 50 gives rows 50 to 99 and the next cursor 100;
  // offset 100 ends at 120, and hasMore is false.
  const size_t end = std::min(records->size(), start + static_cast<size_t>(*limit));
  ordered_json items = ordered_json::array();
  // Reads a metadata value as JSON. An absent, empty or unparsable value gives null, so one bad
  // record does not fail the page.
  auto raw_member = [](const service::chat::AgentChatMessageRecord& m, const char* name) {
    auto it = m.metadata.find(name);
    if (it == m.metadata.end() || it->second.empty()) return ordered_json(nullptr);
    ordered_json v = ordered_json::parse(it->second.text(), nullptr, false);
    return v.is_discarded() ? ordered_json(nullptr) : v;
  };
  for (size_t i = start; i < end; ++i) {
    const service::chat::AgentChatMessageRecord& m = (*records)[i];
    ordered_json started = raw_member(m, "startedAt");
    if (started.is_null()) started = m.created_at;
    // The two body ids follow the "legacy-part:id" form that Body takes apart, so both places must
    // change together.
    ordered_json row = {{"id", raw_member(m, "toolCallId")},
                        {"name", m.title},
                        {"state", m.status},
                        {"startedAt", started},
                        {"durationMs", raw_member(m, "durationMs")},
                        {"inputBodyId", "legacy-input:" + m.id},
                        {"outputBodyId", "legacy-output:" + m.id}};
    // Works on the row in place and so runs after all its members are set. The report was read
    // once, before the loop, and serves every row.
    agentdebug::ApplyToolWaitTimings(row, wait ? &*wait : nullptr);
    items.push_back(std::move(row));
  }
  const bool more = end < records->size();
  AnswerJSON(req, w,
             {{"items", std::move(items)},
              {"nextCursor", more ? EncodeCursor(scope, std::to_string(end)) : ""},
              {"hasMore", more}});
}

// Builds a zip for one run, or for up to 20 runs when no run id is given. The time zone is settled
// first, then access to the session and to each run, and only then does the store write the
// archive.
void AgentDebug::Export(Request& req, ResponseWriter& w) const {
  if (!Ready(*this, req, w)) return;
  const agentdebug::Scope scope = DebugScope(req);
  std::optional<int> offset;
  // FindQuery tells an absent parameter from an empty one: absent leaves offset unset, while an
  // empty value is refused. The range is 14 hours either way, so 840 passes and 900 does not.
  if (std::optional<std::string> text = req.FindQuery("utcOffsetMinutes")) {
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || ec != std::errc() || end != text->data() + text->size() || value < -840 ||
        value > 840) {
      return response::Error(req, w, 400, "Invalid export UTC offset");
    }
    offset = value;
  }
  Result<agentdebug::ExportZone> zone = agentdebug::ExportLocation(req.Query("timeZone"), offset);
  if (!zone.ok()) return response::Error(req, w, 400, "Invalid export time zone");
  // Read once and used for the archive, the zone offset and the file name, so the three agree.
  const Time now = Time::Now();
  // One 30-second limit covers the authorising, the listing and the archive. Every return after
  // this point must call cancel first.
  auto [ctx, cancel] = WithTimeout(req.Context(), std::chrono::seconds(30));
  if (scope.session_id.empty() || !authorize_session || !authorize || !runs ||
      !authorize_session(ctx, scope.project_id, scope.session_id).ok()) {
    cancel();
    return response::Error(req, w, 404, "Session unavailable");
  }
  std::vector<agent::Run> selected;
  if (!scope.run_id.empty()) {
    if (!scope.Validate().ok()) {
      cancel();
      return response::Error(req, w, 400, "Invalid diagnostic scope");
    }
    Result<agent::Run> run = authorize(ctx, scope);
    if (!run.ok()) {
      cancel();
      return response::Error(req, w, 404, "Run does not exist in this session");
    }
    selected.push_back(std::move(run).value());
  } else {
    Result<std::vector<agent::Run>> listed = runs(ctx, scope.project_id, scope.session_id, "", 20);
    if (!listed.ok()) {
      cancel();
      return response::Error(req, w, 503, "Cannot read runs");
    }
    // Listed runs pass through the same authorising call as a single one. A single refusal ends
    // the export, so no archive is built with a run silently left out.
    for (const agent::Run& listed_run : *listed) {
      agentdebug::Scope run_scope = scope;
      run_scope.run_id = listed_run.id.String();
      Result<agent::Run> run = authorize(ctx, run_scope);
      if (!run.ok()) {
        cancel();
        return response::Error(req, w, 404, "Run does not exist in this session");
      }
      selected.push_back(std::move(run).value());
    }
  }
  // Sources the server lacks stay unset. The callbacks hold this, so they must not be used after
  // the handler object is gone.
  agentdebug::ExportSource source;
  if (report) {
    source.report = [this](const Context& c, const agentdebug::Scope& s) {
      return report(c, s.project_id, s.session_id, s.run_id);
    };
  }
  if (messages) {
    // ctx is a structured binding, so the capture makes a named copy of it. The messages are
    // thereby read under the export's time limit; the report callback receives its context as an
    // argument instead.
    source.messages = [this, ctx = ctx](const agentdebug::Scope& s) {
      return messages(ctx, s.project_id, s.session_id, s.run_id);
    };
  }
  // The whole archive is in memory before any header is written, so a failure can still be
  // answered with an error status. cancel comes after this call because the export runs on ctx.
  Result<std::string> zip =
      store->Export(ctx, scope, selected, source, {.generated_at = now, .zone = *zone});
  cancel();
  if (!zip.ok()) {
    // In this table the store's error value stands for an export already in progress, so it maps
    // to 429 here and not to the 409 of UpdateSettings.
    static const response::ErrorTable table(
        {{agentdebug::ErrSettingsChanged(),
          {.status = 429, .message = "Another report is being exported; retry shortly"}}},
        {.status = 503, .message = "Cannot export diagnostic report", .quiet = true});
    return table.Answer(req, w, zip.error());
  }
  const int32_t zone_offset = zone->OffsetAt(now);
  const std::string local = agentdebug::FormatZoneRFC3339(now, *zone, false);
  // "2006-01-02T15:04:05..." -> "20060102-150405"
  std::string stamp = local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2) + "-" +
                      local.substr(11, 2) + local.substr(14, 2) + local.substr(17, 2);
  char offset_text[16];
  // The sign is printed on its own, so the digits come from the absolute value. An offset of 28800
  // seconds is 480 minutes and gives +0800; -12600 seconds is 210 minutes and gives -0330.
  const int32_t minutes = std::abs(zone_offset) / 60;
  std::snprintf(offset_text, sizeof offset_text, "%c%02d%02d", zone_offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"agent-debug-" + stamp + "-UTC" + offset_text + ".zip\"");
  w.WriteHeader(200);
  // The status has been sent by now, so a failed write can no longer become an error answer and is
  // dropped.
  w.Write(*zip).Ignore();
}

}  // namespace pluvo::http::debug
