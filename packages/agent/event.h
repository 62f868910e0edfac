// Event: one thing that happened in an agent run (its life cycle, a streamed or completed
// message, a tool call, a question to the user and its answer, a diagnostic, context
// compaction, a snapshot of a model request). Each event carries exactly one payload, and
// its kind says which: Validate checks the pair. Events leave the coordinator through an
// EventSink, numbered per run by the run publisher.
//
//   agent::Event event{.kind = agent::kEventRunStarted,
//                      .lifecycle = agent::LifecycleEvent{.status = agent::kRunRunning}};
//   PLUVO_TRY(event.Validate());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/agent/identifier.h"
#include "packages/agent/interaction.h"
#include "packages/agent/word.h"
#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/time_text.h"

namespace pluvo::agent {

using EventKind = Word<struct EventKindTag>;
inline constexpr std::string_view kEventRunStarted = "agent.run.started";
inline constexpr std::string_view kEventRunSucceeded = "agent.run.succeeded";
inline constexpr std::string_view kEventRunFailed = "agent.run.failed";
inline constexpr std::string_view kEventRunCancelled = "agent.run.cancelled";
inline constexpr std::string_view kEventMessageDelta = "agent.message.delta";
inline constexpr std::string_view kEventMessageCompleted = "agent.message.completed";
inline constexpr std::string_view kEventToolStarted = "agent.tool.started";
inline constexpr std::string_view kEventToolUpdated = "agent.tool.updated";
inline constexpr std::string_view kEventToolCompleted = "agent.tool.completed";
inline constexpr std::string_view kEventInteractionRequested = "agent.interaction.requested";
inline constexpr std::string_view kEventInteractionResolved = "agent.interaction.resolved";
inline constexpr std::string_view kEventInteractionClosed = "agent.interaction.closed";
inline constexpr std::string_view kEventDiagnostic = "agent.diagnostic";
inline constexpr std::string_view kEventContextCompaction = "agent.context.compaction";
inline constexpr std::string_view kEventModelActivity = "agent.model.activity";

using MessageRole = Word<struct MessageRoleTag>;    // "user", "assistant", "tool"
using MessagePhase = Word<struct MessagePhaseTag>;  // "commentary", "thought", "final_answer"
using ToolStatus = Word<struct ToolStatusTag>;      // "pending", "running", "succeeded", ...
using DiagnosticSeverity = Word<struct DiagnosticSeverityTag>;  // "info", "warning", "error"

struct LifecycleEvent {
  RunStatus status;
  std::string message;
};

struct MessageEvent {
  std::string item_id;
  MessageRole role;
  MessagePhase phase;
  std::string delta;    // an increment of a streamed message
  std::string content;  // a whole message
  std::string title;
  // Of a completed message that did not run to its end: "cancelled" when its run was stopped
  // while it streamed, "interrupted" when its stream failed or reached the output limit;
  // empty when it did.
  std::string cut_short;
};

struct ToolEvent {
  std::string call_id;
  CapabilityID capability_id;
  std::string name;
  ToolStatus status;
  std::string title;
  std::string input;   // JSON, or empty
  std::string output;  // JSON, or empty
};

// Exactly one of the three is set in a valid event.
struct InteractionEvent {
  std::optional<InteractionClosure> closure;
  std::optional<InteractionRequest> request;
  std::optional<InteractionResponse> response;
};

struct DiagnosticEvent {
  DiagnosticSeverity severity;
  std::string code;
  std::string message;
};

struct ContextCompactionEvent {
  bool active = false;  // compaction of the engine's context has begun (or ended)
};

// A snapshot of one model request as the engine observes it.
struct ModelActivity {
  std::string request_id;           // "request-" and a decimal number above 0
  std::string retry_of_request_id;  // empty or of the same form
  std::string phase;
  bool active = false;
  bool transition = false;
  std::string started_at;  // RFC 3339 texts; only observed_at is required
  std::string observed_at;
  std::string last_event_at;
  std::string last_output_at;
  int64_t elapsed_ms = 0;
  int64_t phase_elapsed_ms = 0;
  int64_t no_output_ms = 0;
  int64_t event_count = 0;
  std::string observation;  // "provider" or "rpc"
  std::string failure_category;
  std::string failure_phase;
  int observed_http_status = 0;
  int attempt = 0;
  int max_attempts = 0;

  Error Validate() const;

  bool operator==(const ModelActivity&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("requestId", &ModelActivity::request_id),
      json::Field("retryOfRequestId", &ModelActivity::retry_of_request_id, json::kOmitEmpty),
      json::Field("phase", &ModelActivity::phase), json::Field("active", &ModelActivity::active),
      json::Field("transition", &ModelActivity::transition),
      json::Field("startedAt", &ModelActivity::started_at, json::kOmitEmpty),
      json::Field("observedAt", &ModelActivity::observed_at),
      json::Field("lastEventAt", &ModelActivity::last_event_at, json::kOmitEmpty),
      json::Field("lastOutputAt", &ModelActivity::last_output_at, json::kOmitEmpty),
      json::Field("elapsedMs", &ModelActivity::elapsed_ms),
      json::Field("phaseElapsedMs", &ModelActivity::phase_elapsed_ms),
      json::Field("noOutputMs", &ModelActivity::no_output_ms),
      json::Field("eventCount", &ModelActivity::event_count),
      json::Field("observation", &ModelActivity::observation),
      json::Field("failureCategory", &ModelActivity::failure_category, json::kOmitEmpty),
      json::Field("failurePhase", &ModelActivity::failure_phase, json::kOmitEmpty),
      json::Field("observedHttpStatus", &ModelActivity::observed_http_status, json::kOmitEmpty),
      json::Field("attempt", &ModelActivity::attempt, json::kOmitEmpty),
      json::Field("maxAttempts", &ModelActivity::max_attempts, json::kOmitEmpty));
};

struct Event {
  EventID id;  // the run publisher sets these five
  uint64_t sequence = 0;
  ProjectID project_id;
  SessionID session_id;
  RunID run_id;
  EventKind kind;
  Time created_at;
  std::optional<LifecycleEvent> lifecycle;
  std::optional<MessageEvent> message;
  std::optional<ToolEvent> tool;
  std::optional<InteractionEvent> interaction;
  std::optional<DiagnosticEvent> diagnostic;
  std::optional<ContextCompactionEvent> context_compaction;
  std::optional<ModelActivity> model_activity;

  // The kind and its payload; identifiers, number and time are not looked at.
  Error Validate() const;
  // A deep copy; an interaction answer keeps its (shared) delivery handle.
  Event Clone() const { return *this; }
};

// Where the events of runs go. Publish runs on the publishing thread, one event of a run at
// a time, and must not publish into the same run.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Error Publish(const Context& ctx, Event event) = 0;
};

// Accepts every event and drops it.
class DiscardEventSink : public EventSink {
 public:
  Error Publish(const Context&, Event) override { return Error(); }
};

}  // namespace pluvo::agent
