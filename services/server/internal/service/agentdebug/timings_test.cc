/*
 * Checks the trace timings on small JSON values built in memory, without reading capture files.
 * The helpers build a trace, a retry record, a chat message or a wait report whose defaults fit
 * together, so a case needs to change just the part it is about. Times are given as seconds after
 * one shared instant and results are read back in milliseconds, so a wait from At(5) to At(20)
 * shows up as 15000. The functions under test change their JSON argument in place, so a case that
 * needs a clean start builds a new value.
 */
#include "services/server/internal/service/agentdebug/timings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pluvo::service::agentdebug {
namespace {

using nlohmann::ordered_json;

// Seconds after a fixed instant, as the RFC 3339 text the capture files hold.
std::string At(double seconds) {
  // Fractions below a millisecond are cut off, and a negative argument gives a time before the
  // instant, which the backwards run at the end relies on.
  return FormatRFC3339Nano(
      Time::FromUnixMilli(1798761600000 + static_cast<int64_t>(seconds * 1000)));
}

// Ids count from 1 while the array counts from 0, so request-2 is found at index 1.
ordered_json TraceWithRequests(int n) {
  ordered_json requests = ordered_json::array();
  for (int i = 1; i <= n; ++i) requests.push_back({{"id", "request-" + std::to_string(i)}});
  return {{"manifest", {{"state", "complete"}}},
          {"summary", {{"requests", requests}, {"tools", ordered_json::array()}}}};
}

// An unset option is left out of the object instead of written as null. Nothing is checked here,
// so entries that break the rules can be built too.
ordered_json Entry(std::string state, std::string retry_of, int attempt,
                   std::optional<std::string> request, std::optional<int64_t> wait,
                   std::optional<int64_t> planned = std::nullopt) {
  ordered_json e = {
      {"retryOfRequestId", retry_of}, {"attempt", attempt}, {"startedAt", At(1)}, {"state", state}};
  if (request) e["requestId"] = *request;
  if (wait) e["waitMs"] = *wait;
  if (planned) e["plannedDelayMs"] = *planned;
  return e;
}

// The defaults match run r1 and the accepted schema; overriding one of them gives a record that
// must be ignored.
std::string Record(const std::vector<ordered_json>& entries, std::string run = "r1",
                   int schema = 1) {
  ordered_json doc = {{"schemaVersion", schema}, {"runId", run}, {"partial", false}};
  doc["entries"] = ordered_json::array();
  for (const ordered_json& e : entries) doc["entries"].push_back(e);
  return doc.dump();
}

TEST(TraceTimingsTest, RequestIDs) {
  for (const char* ok : {"request-1", "request-42"}) EXPECT_TRUE(ValidRetryRequestID(ok)) << ok;
  // Each bad id breaks the form in its own way: zero, a leading zero, no digits, a sign, another
  // prefix and a trailing letter.
  for (const char* bad :
       {"request-0", "request-01", "request-", "request-+1", "req-1", "request-1x"}) {
    EXPECT_FALSE(ValidRetryRequestID(bad)) << bad;
  }
}

TEST(TraceTimingsTest, RetryRecordsJoinTheirRequests) {
  const ordered_json started = Entry("started", "request-1", 1, "request-2", 1200, 1000);
  // Another run, another schema, too many entries: nothing changes.
  std::vector<ordered_json> many(501, started);
  // The last text is unfinished JSON, which must be ignored just like a record of another run.
  // Comparing the whole trace also shows that no retries member was added.
  for (const std::string& bytes :
       {Record({started}, "r2"), Record({started}, "r1", 2), Record(many), std::string("{")}) {
    ordered_json trace = TraceWithRequests(2);
    const ordered_json before = trace;
    ApplyRetryCapture(trace, bytes, "r1", false);
    EXPECT_EQ(trace, before);
  }

  ordered_json trace = TraceWithRequests(2);
  ApplyRetryCapture(trace, Record({started}), "r1", false);
  // The facts belong on the new request, request-2 at index 1, and not on request-1, which it
  // repeats.
  const ordered_json& retried = trace["summary"]["requests"][1];
  EXPECT_EQ(retried["retryOfRequestId"], "request-1");
  EXPECT_EQ(retried["retryAttempt"], 1);
  EXPECT_EQ(retried["retryWaitMs"], 1200);
  EXPECT_EQ(retried["retryPlannedDelayMs"], 1000);
  EXPECT_FALSE(trace["summary"].contains("retryCapturePartial"));
  EXPECT_EQ(trace["retries"]["partial"], false);

  // Entries that do not fit are dropped and mark the record partial.
  for (const ordered_json& bad : {Entry("started", "request-1", 4, "request-2", 5),
                                  Entry("started", "request-1", 1, "request-2", 86400001),
                                  Entry("started", "request-01", 1, "request-2", 5),
                                  Entry("waiting", "request-1", 1, "request-2", std::nullopt),
                                  Entry("bogus", "request-1", 1, std::nullopt, std::nullopt)}) {
    // The entries fail on attempt 4 of at most 3, a wait one millisecond over a day, a leading
    // zero, a waiting entry that already names a request, and an unknown state. The run counts as
    // running, so the partial mark cannot come from turning waiting into interrupted.
    ordered_json t = TraceWithRequests(2);
    ApplyRetryCapture(t, Record({bad}), "r1", true);
    EXPECT_EQ(t["retries"]["entries"].size(), 0u) << bad.dump();
    EXPECT_EQ(t["summary"]["retryCapturePartial"], true) << bad.dump();
  }

  // A waiting retry stays waiting while the run runs, and is interrupted once it does not.
  const ordered_json waiting = Entry("waiting", "request-1", 2, std::nullopt, std::nullopt);
  ordered_json live = TraceWithRequests(1);
  ApplyRetryCapture(live, Record({waiting}), "r1", true);
  EXPECT_EQ(live["retries"]["entries"][0]["state"], "waiting");
  EXPECT_FALSE(live["summary"].contains("retryCapturePartial"));
  // The same record as above; only the running argument differs, and it alone changes the state
  // and sets the partial mark.
  ordered_json ended = TraceWithRequests(1);
  ApplyRetryCapture(ended, Record({waiting}), "r1", false);
  EXPECT_EQ(ended["retries"]["entries"][0]["state"], "interrupted");
  EXPECT_EQ(ended["summary"]["retryCapturePartial"], true);
}

// The turn is what ApplyModelActivity compares with the run id. The role and kind are the ones it
// accepts, so a message is skipped only for what a case passes in.
chat::AgentChatMessageRecord Activity(std::string turn, std::string request, std::string retry_of,
                                      std::string phase, int attempt) {
  chat::AgentChatMessageRecord m;
  m.role = "assistant";
  m.kind = "runtime";
  m.turn_id = std::move(turn);
  ordered_json activity = {
      {"requestId", request}, {"retryOfRequestId", retry_of}, {"phase", phase},
      {"active", false},      {"transition", false},          {"observedAt", At(2)},
      {"elapsedMs", 0},       {"phaseElapsedMs", 0},          {"noOutputMs", 0},
      {"eventCount", 0},      {"observation", "provider"},    {"attempt", attempt}};
  m.metadata["modelActivity"] = ::pluvo::json::Raw(activity.dump());
  return m;
}

TEST(TraceTimingsTest, ModelActivityFillsOnlyWhatTheRecordLeftOpen) {
  ordered_json trace = TraceWithRequests(3);
  // The record has to go first: it links request-2, which makes the activity for that request
  // skip, while request-3 is still open.
  ApplyRetryCapture(trace, Record({Entry("started", "request-1", 1, "request-2", 10)}), "r1",
                    false);
  ApplyModelActivity(
      trace, "r1",
      {Activity("r1", "request-2", "request-1", "replying", 3),       // recorded already
       Activity("r1", "request-3", "request-2", "retry_waiting", 2),  // ignored phase
       Activity("r9", "request-3", "request-2", "replying", 2),       // another turn
       Activity("r1", "request-3", "request-2", "replying", 2)});
  // Attempt 1 comes from the record; a 3 here would mean that the activity had overwritten it.
  EXPECT_EQ(trace["summary"]["requests"][1]["retryAttempt"], 1);
  EXPECT_EQ(trace["summary"]["requests"][2]["retryOfRequestId"], "request-2");
  EXPECT_EQ(trace["summary"]["requests"][2]["retryAttempt"], 2);
}

// Names the business wait, since without it an interaction tool would only be marked partial. The
// observation lies at second 20 unless a case moves it.
RunWaitReport Report(std::vector<RunWaitReport::Interval> intervals,
                     std::string status = "completed", double observed = 20) {
  return {.status = std::move(status),
          .wait_timing_names = {"businessConfirmationWait"},
          .wait_intervals = std::move(intervals),
          .observed_at = At(observed)};
}

TEST(TraceTimingsTest, ToolWaits) {
  // A user-interaction tool of 10 s with 7 s of (overlapping) business waits.
  ordered_json form = {{"name", "mcp__quorvel_pluvo__ask_user_form"},
                       {"state", "complete"},
                       {"startedAt", At(0)},
                       {"endedAt", At(10)}};
  RunWaitReport report =
      Report({{At(1), At(6), "business"}, {At(4), At(8), "business"}, {At(2), At(9), "native"}});
  // The business waits 1 to 6 and 4 to 8 join to 1 to 8, which is 7 s and not the 9 s of their
  // sum. The native interval is left out; with it the wait would reach second 9.
  ApplyToolWaitTimings(form, &report);
  EXPECT_EQ(form["totalMs"], 10000);
  EXPECT_EQ(form["waitMs"], 7000);
  EXPECT_EQ(form["durationMs"], 3000);
  EXPECT_EQ(form["waitKind"], "user");

  // Still waiting in a running run: the open interval ends at the report's observation.
  ordered_json open = {{"name", "mcp__quorvel_pluvo__await_user_selection"},
                       {"state", "running"},
                       {"startedAt", At(0)}};
  // The row has no end or duration, so its span runs to the observation at second 20. The wait
  // ends at that same instant, which marks it as open, and covers 18 of the 20 seconds.
  RunWaitReport running = Report({{At(2), At(20), "business"}}, "running", 20);
  ApplyToolWaitTimings(open, &running);
  EXPECT_EQ(open["state"], "waiting_input");
  EXPECT_EQ(open["waitMs"], 18000);

  ordered_json unreported = {{"name", "mcp__quorvel_pluvo__ask_user_selection"},
                             {"startedAt", At(0)}};
  // Without a report the row gets the partial mark and no invented times.
  ApplyToolWaitTimings(unreported, nullptr);
  EXPECT_EQ(unreported["waitTimingsPartial"], true);
  EXPECT_FALSE(unreported.contains("waitMs"));

  // An approval waits until the report's observation; a row with totalMs keeps it.
  ordered_json approval = {
      {"name", "bash"}, {"waitKind", "approval"}, {"waitStartedAt", At(5)}, {"durationMs", 500}};
  // The wait runs from second 5 to the observation at 20, which is 15000 ms, and the 500 ms of
  // tool time come on top.
  ApplyToolWaitTimings(approval, &report);
  EXPECT_EQ(approval["waitMs"], 15000);
  EXPECT_EQ(approval["totalMs"], 15500);
  ordered_json kept = {{"name", "bash"},
                       {"permissionState", "approved"},
                       {"waitStartedAt", At(5)},
                       {"durationMs", 500},
                       {"totalMs", 42}};
  // A permissionState alone is enough to treat the row as an approval, and the total of 42
  // survives although a wait is written.
  ApplyToolWaitTimings(kept, &report);
  EXPECT_EQ(kept["totalMs"], 42);
  ordered_json plain = {{"name", "bash"}, {"durationMs", 500}};
  // With neither an approval wait nor a permission state the row is left alone, so no total is
  // derived from its duration.
  ApplyToolWaitTimings(plain, &report);
  EXPECT_FALSE(plain.contains("totalMs"));
}

TEST(TraceTimingsTest, ExecutionSplit) {
  // The window is fixed at 10 s by the explicit start and completion, so the current time passed
  // in the calls below has no effect.
  const RunTimes run{.created_at = Time::FromUnixMilli(0),
                     .started_at = ParseRFC3339(At(0)).value(),
                     .completed_at = ParseRFC3339(At(10)).value()};
  const auto trace_of = [](ordered_json requests, ordered_json tools) {
    return ordered_json{
        {"summary", {{"requests", requests}, {"tools", tools}, {"partial", false}}}};
  };
  const ordered_json requests = {
      {{"id", "request-1"}, {"startedAt", At(1)}, {"durationMs", 4000}, {"firstEventMs", 1000}}};
  const ordered_json tools = {{{"name", "bash"}, {"startedAt", At(4)}, {"endedAt", At(8)}}};

  ordered_json trace = trace_of(requests, tools);
  RunWaitReport none_waiting = Report({});
  // The edges fall at 0, 1, 2, 4, 5, 8 and 10 s. The request takes 1 to 2 before its first event
  // and 2 to 5 streaming, the tool keeps 5 to 8, and 0 to 1 plus 8 to 10 stay unattributed.
  auto split = ApplyExecutionTimings(trace, &none_waiting, Time::Now(), run);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->at("total"), 10000);
  EXPECT_EQ(split->at("requestBeforeFirstEvent"), 1000);
  EXPECT_EQ(split->at("requestStreaming"), 3000);
  EXPECT_EQ(split->at("tool"), 3000);  // second 4 to 5 belongs to the request
  EXPECT_EQ(split->at("unattributed"), 3000);
  EXPECT_EQ(trace["summary"]["timingBoundary"], "sdk_observed");
  EXPECT_EQ(trace["summary"]["executionTimingsPartial"], false);

  trace = trace_of(requests, tools);
  RunWaitReport waited = Report({{At(5), At(8), "business"}});
  // The wait covers 5 to 8, the only part of the tool that the request had left to it, so the tool
  // drops to 0.
  split = ApplyExecutionTimings(trace, &waited, Time::Now(), run);
  EXPECT_EQ(split->at("tool"), 0);
  EXPECT_EQ(split->at("interactionWait"), 3000);
  // Leaves out the total and adds the six categories: overlaps must not be counted twice, nor gaps
  // lost.
  int64_t sum = 0;
  for (const auto& [name, ms] : *split) {
    if (name != "total") sum += ms;
  }
  EXPECT_EQ(sum, split->at("total"));

  // A request without a duration ends at its latest first output and makes the split partial.
  trace = trace_of(
      {{{"id", "request-1"}, {"startedAt", At(1)}, {"firstEventMs", 500}, {"firstTextMs", 2000}}},
      ordered_json::array());
  // The later of 500 and 2000 sets the end, so the request runs from 1 s to 3 s: 500 ms before the
  // first event and 1500 ms streaming.
  split = ApplyExecutionTimings(trace, &none_waiting, Time::Now(), run);
  EXPECT_EQ(split->at("requestBeforeFirstEvent") + split->at("requestStreaming"), 2000);
  EXPECT_EQ(trace["summary"]["executionTimingsPartial"], true);

  // A run that completed before it started adds nothing.
  trace = trace_of(requests, tools);
  // Only the completion moves, to one second before the start, so the reversed window is what
  // stops the split.
  RunTimes backwards = run;
  backwards.completed_at = ParseRFC3339(At(-1)).value();
  EXPECT_FALSE(ApplyExecutionTimings(trace, &none_waiting, Time::Now(), backwards));
  EXPECT_FALSE(trace["summary"].contains("executionTimingsMs"));
}

}  // namespace
}  // namespace pluvo::service::agentdebug
