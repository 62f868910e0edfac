// Trace timings: what turns a run's captured trace into the diagnostics view's timings.
// The engine's retry record and the retries seen in the chat history are joined to the
// summary's model requests, user-interaction and approval tools get the time they waited for
// the user, and the run's wall time is split into execution categories by a sweep over the
// intervals of waits, compactions, requests and tools (a higher category wins where they
// overlap). Every function leaves the trace as it was when its inputs do not fit.
//
//   ApplyModelActivity(trace, run_id, messages);
//   ApplyWaitTimings(trace, &report);
//   ApplyExecutionTimings(trace, &report, Time::Now(), run_times);
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/time_text.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentdebug {

// What the timings read of a run's report.
struct RunWaitReport {
  struct Interval {
    std::string start;  // RFC 3339
    std::string end;
    std::string kind;  // "business" or "native"
  };
  std::string status;
  std::vector<std::string> wait_timing_names;  // the keys of waitTimingsMs
  std::vector<Interval> wait_intervals;
  bool wait_timings_partial = false;
  std::string observed_at;
};

struct RunTimes {
  Time created_at;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
};

// "request-" and a positive decimal number written without sign or leading zeros.
bool ValidRetryRequestID(std::string_view id);

// Puts the checked retry record under "retries" and its facts on the retrying requests.
void ApplyRetryCapture(nlohmann::ordered_json& trace, std::string_view bytes,
                       std::string_view run_id, bool running);

// Retry identities from the chat history's model activity, where the record gave none.
void ApplyModelActivity(nlohmann::ordered_json& trace, std::string_view run_id,
                        const std::vector<chat::AgentChatMessageRecord>& messages);

// The wait timings of every summary tool.
void ApplyWaitTimings(nlohmann::ordered_json& trace, const RunWaitReport* report);
void ApplyToolWaitTimings(nlohmann::ordered_json& row, const RunWaitReport* report);

// A tool row's time: only a string holding an RFC 3339 time counts.
std::optional<Time> ParseToolTime(const nlohmann::ordered_json& value);

// Adds executionTimingsMs (total and the six categories, which add up to it),
// executionTimingsPartial and timingBoundary to the summary; nullopt when nothing was added.
std::optional<std::map<std::string, int64_t>> ApplyExecutionTimings(nlohmann::ordered_json& trace,
                                                                    const RunWaitReport* report,
                                                                    Time now, const RunTimes& run);

}  // namespace pluvo::service::agentdebug
