/*
 * Pins down event validation by its exact error texts, and the JSON form of a model snapshot. Two
 * tables drive most of it: one holds whole events, the other small edits applied to a valid
 * snapshot, and in both an empty error text means that the case must pass. Texts are compared
 * whole, so a new wording or a different order of checks fails these tests even if the same input
 * is still refused. The helpers at the top build events with a single payload and valid records
 * for the cases to vary.
 */
#include "packages/agent/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/agent/errors.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

// Takes kind and status as plain strings, matching or not, so cases can also put a lifecycle
// payload under a kind that wants another one, or under a kind that does not exist.
Event Lifecycle(std::string kind, std::string status) {
  return Event{.kind = std::move(kind), .lifecycle = LifecycleEvent{.status = std::move(status)}};
}

// Sets one payload and leaves the rest unset, so the event gets past the payload count and the
// check for its kind is what the case reaches.
Event Message(std::string kind, MessageEvent message) {
  return Event{.kind = std::move(kind), .message = std::move(message)};
}

Event Tool(std::string kind, ToolEvent tool) {
  return Event{.kind = std::move(kind), .tool = std::move(tool)};
}

// Fills just the four fields that may not be empty; the others keep defaults that pass. The JSON
// test at the end expects exactly this set, so a field added here changes its text as well.
ModelActivity Activity() {
  return ModelActivity{.request_id = "request-7",
                       .phase = "replying",
                       .observed_at = "2026-12-28T04:00:00Z",
                       .observation = "provider"};
}

// The title is what makes this request valid: the case "requested with a bad request" has an id
// and a kind but no title, and is refused for having no user-visible content.
InteractionRequest Request() {
  return InteractionRequest{.id = InteractionID("ask-1"), .kind = "approval", .title = "Go?"};
}

TEST(AgentEvent, KindAndPayloadRules) {
  // For the case that puts status "failed" under a started kind, which passes because the two are
  // not compared.
  const ToolEvent tool{.call_id = "call-1", .name = "write", .status = "failed"};
  // The expected error is the whole message, and its prefix tells which sentinel was wrapped.
  // "closed with a padded id" is the case to note: it expects the invalid argument prefix, since
  // the closure id's error is passed on unchanged.
  struct Case {
    std::string name;
    Event event;
    std::string error;  // empty: passes
  };
  // No payload and two payloads give the same text, as the count comes before any look at the
  // kind. One payload of the wrong type gets past the count and fails in the check for its kind: a
  // message under "agent.run.started" is reported as a missing running lifecycle. Errors from a
  // nested request or answer show both prefixes, the event's first. The kind is compared with
  // case, so "agent.run.Started" is unsupported although its lifecycle would fit.
  std::vector<Case> cases = {
      {"no payload", Event{.kind = "agent.run.started"},
       "invalid agent event: event must contain exactly one payload"},
      {"two payloads",
       Event{.kind = "agent.run.started",
             .lifecycle = LifecycleEvent{.status = "running"},
             .diagnostic = DiagnosticEvent{.severity = "info", .message = "m"}},
       "invalid agent event: event must contain exactly one payload"},
      {"started", Lifecycle("agent.run.started", "running"), ""},
      {"started while queued", Lifecycle("agent.run.started", "queued"),
       "invalid agent event: run-started event requires running lifecycle"},
      {"failed without message", Lifecycle("agent.run.failed", "failed"), ""},
      {"cancelled as succeeded", Lifecycle("agent.run.cancelled", "succeeded"),
       "invalid agent event: run-cancelled event requires cancelled lifecycle"},
      {"started with a message payload",
       Message("agent.run.started", {.role = "assistant", .phase = "thought", .delta = "x"}),
       "invalid agent event: run-started event requires running lifecycle"},
      {"delta",
       Message("agent.message.delta", {.role = "assistant", .phase = "thought", .delta = "x"}), ""},
      {"delta with content",
       Message("agent.message.delta",
               {.role = "assistant", .phase = "thought", .delta = "x", .content = "y"}),
       "invalid agent event: invalid message delta payload"},
      {"delta without phase", Message("agent.message.delta", {.role = "assistant", .delta = "x"}),
       "invalid agent event: invalid message delta payload"},
      {"completed as system",
       Message("agent.message.completed",
               {.role = "system", .phase = "final_answer", .content = "y"}),
       "invalid agent event: invalid completed message payload"},
      {"tool started with status failed", Tool("agent.tool.started", tool), ""},
      {"tool without payload", Lifecycle("agent.tool.updated", "running"),
       "invalid agent event: tool event has no tool payload"},
      {"tool with blank name",
       Tool("agent.tool.completed", {.call_id = "c", .name = " ", .status = "running"}),
       "invalid agent event: invalid tool identity"},
      {"tool with bad call id",
       Tool("agent.tool.completed", {.call_id = "a b", .name = "n", .status = "running"}),
       "invalid agent event: invalid tool identity"},
      {"tool input not JSON",
       Tool("agent.tool.completed",
            {.call_id = "c", .name = "n", .status = "running", .input = "{"}),
       "invalid agent event: invalid tool payload"},
      {"tool status", Tool("agent.tool.completed", {.call_id = "c", .name = "n", .status = "done"}),
       "invalid agent event: invalid tool payload"},
      {"interaction requested",
       Event{.kind = "agent.interaction.requested",
             .interaction = InteractionEvent{.request = Request()}},
       ""},
      {"requested with a bad request",
       Event{.kind = "agent.interaction.requested",
             .interaction = InteractionEvent{.request = InteractionRequest{.id = InteractionID("a"),
                                                                           .kind = "approval"}}},
       "invalid agent event: invalid agent interaction: request has no user-visible content"},
      {"requested with two records",
       Event{
           .kind = "agent.interaction.requested",
           .interaction = InteractionEvent{.closure = InteractionClosure{.id = InteractionID("a")},
                                           .request = Request()}},
       "invalid agent event: interaction request event has invalid payload"},
      {"resolved with a bad answer",
       Event{.kind = "agent.interaction.resolved",
             .interaction =
                 InteractionEvent{.response =
                                      InteractionResponse{.interaction_id = InteractionID("a")}}},
       "invalid agent event: invalid agent interaction: interaction response action is empty"},
      {"resolved without answer",
       Event{.kind = "agent.interaction.resolved",
             .interaction = InteractionEvent{.request = Request()}},
       "invalid agent event: interaction response event has invalid payload"},
      {"closed with a padded id",
       Event{.kind = "agent.interaction.closed",
             .interaction =
                 InteractionEvent{.closure = InteractionClosure{.id = InteractionID(" a")}}},
       "invalid agent argument: invalid interaction id"},
      {"closed without closure",
       Event{.kind = "agent.interaction.closed", .interaction = InteractionEvent{}},
       "invalid agent event: invalid interaction closure"},
      {"diagnostic without code",
       Event{.kind = "agent.diagnostic",
             .diagnostic = DiagnosticEvent{.severity = "warning", .message = "m"}},
       ""},
      {"diagnostic of spaces",
       Event{.kind = "agent.diagnostic",
             .diagnostic = DiagnosticEvent{.severity = "info", .message = "  "}},
       "invalid agent event: invalid diagnostic payload"},
      {"diagnostic severity",
       Event{.kind = "agent.diagnostic",
             .diagnostic = DiagnosticEvent{.severity = "fatal", .message = "m"}},
       "invalid agent event: invalid diagnostic payload"},
      {"compaction",
       Event{.kind = "agent.context.compaction", .context_compaction = ContextCompactionEvent{}},
       ""},
      {"compaction without payload", Lifecycle("agent.context.compaction", "running"),
       "invalid agent event: context compaction event has no payload"},
      {"activity", Event{.kind = "agent.model.activity", .model_activity = Activity()}, ""},
      {"activity missing", Lifecycle("agent.model.activity", "running"),
       "invalid agent event: model activity missing"},
      {"kind differing in case", Lifecycle("agent.run.Started", "running"),
       "invalid agent event: unsupported kind \"agent.run.Started\""},
      {"unknown kind", Lifecycle("agent.run.paused", "running"),
       "invalid agent event: unsupported kind \"agent.run.paused\""},
  };
  // The cases share one expectation line, so the trace with the case name is what tells a failing
  // one apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.event.Validate();
    // A passing event returns an Error with an empty message, so one comparison serves both
    // outcomes.
    EXPECT_EQ(err.Message(), c.error);
  }
}

// Each case changes a snapshot known to be valid, so a refusal can only come from the change. The
// text then shows which of the checks caught it.
TEST(AgentModelActivity, ValidateInOrder) {
  struct Case {
    std::string name;
    // Works on the snapshot by reference, since the edit has to reach the object that is
    // validated. May be empty for no change.
    std::function<void(ModelActivity&)> change;
    std::string error;  // empty: passes
  };
  // Limits are tried from both sides: 18446744073709551615 is the largest 64-bit number and passes
  // while the next one is refused; attempt 3 passes and 4 does not; status 100 and 599 pass while
  // 99 and 600 do not. "completed" is a valid phase but not a valid failure phase, which has a
  // shorter list. The last case shows that a timestamp may have a fraction and an offset other
  // than Z.
  const std::vector<Case> cases = {
      {"valid", nullptr, ""},
      {"leading zeros", [](ModelActivity& a) { a.request_id = "request-007"; }, ""},
      {"largest number", [](ModelActivity& a) { a.request_id = "request-18446744073709551615"; },
       ""},
      {"over 64 bits", [](ModelActivity& a) { a.request_id = "request-18446744073709551616"; },
       "invalid agent event: invalid model activity"},
      {"bare prefix", [](ModelActivity& a) { a.request_id = "request-"; },
       "invalid agent event: invalid model activity"},
      {"zero", [](ModelActivity& a) { a.request_id = "request-0"; },
       "invalid agent event: invalid model activity"},
      {"other prefix", [](ModelActivity& a) { a.request_id = "req-7"; },
       "invalid agent event: invalid model activity"},
      {"digits and a letter", [](ModelActivity& a) { a.request_id = "request-7a"; },
       "invalid agent event: invalid model activity"},
      {"no observation time first",
       [](ModelActivity& a) {
         // Both the time and the id are broken on purpose. The missing time is tested first, so
         // its text must come out and not "invalid model activity".
         a.observed_at = "";
         a.request_id = "x";
       },
       "invalid agent event: model observation time missing"},
      {"attempt 3", [](ModelActivity& a) { a.attempt = 3; }, ""},
      {"attempt 4", [](ModelActivity& a) { a.attempt = 4; },
       "invalid agent event: invalid model activity"},
      {"negative elapsed", [](ModelActivity& a) { a.elapsed_ms = -1; },
       "invalid agent event: invalid model activity"},
      {"retry of other form", [](ModelActivity& a) { a.retry_of_request_id = "request-x"; },
       "invalid agent event: invalid retry identity"},
      {"failure phase", [](ModelActivity& a) { a.failure_phase = "completed"; },
       "invalid agent event: invalid failure phase"},
      {"status 99", [](ModelActivity& a) { a.observed_http_status = 99; },
       "invalid agent event: invalid observed status"},
      {"status 600", [](ModelActivity& a) { a.observed_http_status = 600; },
       "invalid agent event: invalid observed status"},
      {"status 100", [](ModelActivity& a) { a.observed_http_status = 100; }, ""},
      {"status 599", [](ModelActivity& a) { a.observed_http_status = 599; }, ""},
      {"phase", [](ModelActivity& a) { a.phase = "Replying"; },
       "invalid agent event: invalid model activity phase"},
      {"category", [](ModelActivity& a) { a.failure_category = "quota"; },
       "invalid agent event: invalid model failure category"},
      {"unrelated fields pass",
       [](ModelActivity& a) {
         // Each value is within its own range, but together they do not agree: a failure category
         // on a snapshot in phase "replying", and attempt 3 above a maximum of 1. The case fixes
         // that Validate does not relate them.
         a.failure_category = "timeout";
         a.attempt = 3;
         a.max_attempts = 1;
       },
       ""},
      {"source", [](ModelActivity& a) { a.observation = "sdk"; },
       "invalid agent event: invalid model observation source"},
      {"timestamp", [](ModelActivity& a) { a.last_output_at = "yesterday"; },
       "invalid agent event: invalid activity timestamp"},
      {"offset timestamp", [](ModelActivity& a) { a.started_at = "2026-12-28T05:00:00.25+01:00"; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that edits do not pile up from one case to the next.
    ModelActivity activity = Activity();
    // The "valid" case has no edit, and calling an empty std::function throws
    // std::bad_function_call.
    if (c.change) c.change(activity);
    EXPECT_EQ(activity.Validate().Message(), c.error);
  }
}

// Fixes which fields are left out when empty and which are written regardless, so adding or
// dropping kOmitEmpty on a field left at its default here fails this test.
TEST(AgentModelActivity, JSONOmitsEmptyOptionalFields) {
  // The text is compared as a whole, so key order counts too: it follows kJsonFields. The four
  // counters appear as 0 and the two flags as false because they lack kOmitEmpty, while attempt,
  // which is 0 as well, is left out. A reader of the JSON therefore has to take a missing attempt
  // as 0.
  EXPECT_THAT(json::MarshalChecked(Activity()),
              testsupport::IsOkAndHolds(
                  R"({"requestId":"request-7","phase":"replying","active":false,)"
                  R"("transition":false,"observedAt":"2026-12-28T04:00:00Z","elapsedMs":0,)"
                  R"("phaseElapsedMs":0,"noOutputMs":0,"eventCount":0,"observation":"provider"})"));
}

}  // namespace
}  // namespace pluvo::agent
