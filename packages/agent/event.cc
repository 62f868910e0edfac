/*
 * Decides whether an event is well formed: it must carry one payload, and that payload must suit
 * its kind. Event::Validate counts the payloads and then picks the check by kind, handing life
 * cycle, tool and interaction events to helpers and a model snapshot to its own Validate. Nothing
 * is modified, and the first broken rule decides the error, so the order of the tests is visible
 * to callers.
 */
#include "packages/agent/event.h"

#include <cstdint>
#include <set>

#include "packages/agent/errors.h"
#include "packages/agent/json_text.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::agent {
namespace {

// Matches exactly, so case and surrounding blanks count: "Replying" is not "replying".
bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// "request-" followed by a decimal number above 0 that fits 64 bits; leading zeros pass.
bool RequestForm(std::string_view id) {
  if (!strings::HasPrefix(id, "request-")) return false;
  std::string_view digits = id.substr(8);
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With value at
    // 1844674407370955161, a next digit of 5 gives the bound 1844674407370955161 and passes, while
    // 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return value > 0;
}

bool ValidRole(const MessageRole& role) {
  return OneOf(role.String(), {"user", "assistant", "tool"});
}

bool ValidPhase(const MessagePhase& phase) {
  return OneOf(phase.String(), {"commentary", "thought", "final_answer"});
}

// A missing lifecycle, meaning that the event's one payload is of another type, gives the same
// error as a wrong status. The lifecycle's message is not checked, so a failed run may come
// without a text.
Error Lifecycle(const Event& e, std::string_view status, std::string_view what) {
  if (!e.lifecycle || e.lifecycle->status != status) {
    return Errorf("%w: %s event requires %s lifecycle", ErrInvalidEvent(), what, status);
  }
  return Error();
}

// Serves the three tool kinds alike and does not compare status with kind: a started event may say
// "failed".
Error Tool(const Event& e) {
  if (!e.tool) return Errorf("%w: tool event has no tool payload", ErrInvalidEvent());
  const ToolEvent& t = *e.tool;
  if (!internal::NormalizeIdentifier("tool call id", t.call_id).ok() || internal::Blank(t.name)) {
    return Errorf("%w: invalid tool identity", ErrInvalidEvent());
  }
  // Empty input or output stands for none, so the JSON check is skipped for it.
  if (!OneOf(t.status.String(), {"pending", "running", "succeeded", "failed", "cancelled"}) ||
      (!t.input.empty() && !internal::ValidJSON(t.input)) ||
      (!t.output.empty() && !internal::ValidJSON(t.output))) {
    return Errorf("%w: invalid tool payload", ErrInvalidEvent());
  }
  return Error();
}

// Each kind wants its own record set and the other two unset. The closure branch at the end does
// not test the kind, so it relies on Event::Validate sending only the three interaction kinds
// here.
Error Interaction(const Event& e) {
  const InteractionEvent* i = e.interaction ? &*e.interaction : nullptr;
  if (e.kind == kEventInteractionRequested) {
    if (!i || !i->request || i->closure || i->response) {
      return Errorf("%w: interaction request event has invalid payload", ErrInvalidEvent());
    }
    // The inner error goes in as text only, so a caller finds ErrInvalidEvent as the cause and not
    // the inner sentinel.
    if (Error err = i->request->Validate()) {
      return Errorf("%w: %v", ErrInvalidEvent(), err.Message());
    }
    return Error();
  }
  if (e.kind == kEventInteractionResolved) {
    if (!i || !i->response || i->closure || i->request) {
      return Errorf("%w: interaction response event has invalid payload", ErrInvalidEvent());
    }
    if (Error err = i->response->Validate()) {
      return Errorf("%w: %v", ErrInvalidEvent(), err.Message());
    }
    return Error();
  }
  if (!i || !i->closure || i->request || i->response) {
    return Errorf("%w: invalid interaction closure", ErrInvalidEvent());
  }
  // Returned as it is, so a bad closure id surfaces as an invalid argument and not as
  // ErrInvalidEvent.
  return internal::ValidateRequiredIdentifier("interaction id", i->closure->id.String());
}

}  // namespace

// Each field is checked on its own, with no comparison between fields: attempt 3 with max_attempts
// 1 passes, and so does a failure category while the phase is "replying".
Error ModelActivity::Validate() const {
  if (observed_at.empty()) return Errorf("%w: model observation time missing", ErrInvalidEvent());
  if (!RequestForm(request_id) || elapsed_ms < 0 || phase_elapsed_ms < 0 || no_output_ms < 0 ||
      event_count < 0 || attempt < 0 || attempt > 3 || max_attempts < 0 || max_attempts > 3) {
    return Errorf("%w: invalid model activity", ErrInvalidEvent());
  }
  if (!retry_of_request_id.empty() && !RequestForm(retry_of_request_id)) {
    return Errorf("%w: invalid retry identity", ErrInvalidEvent());
  }
  if (!failure_phase.empty() &&
      !OneOf(failure_phase, {"waiting", "thinking", "replying", "tool_arguments"})) {
    return Errorf("%w: invalid failure phase", ErrInvalidEvent());
  }
  // 0 is the field's default and passes; any other value must lie in 100 to 599.
  if (observed_http_status != 0 && (observed_http_status < 100 || observed_http_status > 599)) {
    return Errorf("%w: invalid observed status", ErrInvalidEvent());
  }
  if (!OneOf(phase, {"waiting", "thinking", "replying", "tool_arguments", "awaiting_tool",
                     "retry_waiting", "completed", "failed", "cancelled", "interrupted"})) {
    return Errorf("%w: invalid model activity phase", ErrInvalidEvent());
  }
  if (!failure_category.empty() &&
      !OneOf(failure_category,
             {"auth", "timeout", "unknown", "protocol", "upstream", "connection", "rate_limit",
              "context_limit", "invalid_request", "incomplete_stream"})) {
    return Errorf("%w: invalid model failure category", ErrInvalidEvent());
  }
  if (observation != "provider" && observation != "rpc") {
    return Errorf("%w: invalid model observation source", ErrInvalidEvent());
  }
  // observed_at was found non-empty above, so it is parsed every time, the other three only when
  // set.
  for (const std::string* text : {&started_at, &observed_at, &last_event_at, &last_output_at}) {
    if (!text->empty() && !ParseRFC3339(*text).ok()) {
      return Errorf("%w: invalid activity timestamp", ErrInvalidEvent());
    }
  }
  return Error();
}

Error Event::Validate() const {
  // Each has_value() adds 0 or 1, so the sum is the number of payloads. With exactly one ensured
  // here, a branch below that finds its own payload knows there is no other.
  const int payloads = lifecycle.has_value() + message.has_value() + tool.has_value() +
                       interaction.has_value() + diagnostic.has_value() +
                       context_compaction.has_value() + model_activity.has_value();
  if (payloads != 1) {
    return Errorf("%w: event must contain exactly one payload", ErrInvalidEvent());
  }
  if (kind == kEventRunStarted) return Lifecycle(*this, kRunRunning, "run-started");
  if (kind == kEventRunSucceeded) return Lifecycle(*this, kRunSucceeded, "run-succeeded");
  if (kind == kEventRunFailed) return Lifecycle(*this, kRunFailed, "run-failed");
  if (kind == kEventRunCancelled) return Lifecycle(*this, kRunCancelled, "run-cancelled");
  if (kind == kEventMessageDelta) {
    // delta and content exclude each other: a delta event has text in delta alone, a completed one
    // in content alone.
    if (!message || !ValidRole(message->role) || !ValidPhase(message->phase) ||
        message->delta.empty() || !message->content.empty()) {
      return Errorf("%w: invalid message delta payload", ErrInvalidEvent());
    }
    return Error();
  }
  if (kind == kEventMessageCompleted) {
    if (!message || !ValidRole(message->role) || !ValidPhase(message->phase) ||
        message->content.empty() || !message->delta.empty()) {
      return Errorf("%w: invalid completed message payload", ErrInvalidEvent());
    }
    return Error();
  }
  if (kind == kEventToolStarted || kind == kEventToolUpdated || kind == kEventToolCompleted) {
    return Tool(*this);
  }
  if (kind == kEventInteractionRequested || kind == kEventInteractionResolved ||
      kind == kEventInteractionClosed) {
    return Interaction(*this);
  }
  if (kind == kEventDiagnostic) {
    if (!diagnostic || !OneOf(diagnostic->severity.String(), {"info", "warning", "error"}) ||
        internal::Blank(diagnostic->message)) {
      return Errorf("%w: invalid diagnostic payload", ErrInvalidEvent());
    }
    return Error();
  }
  if (kind == kEventContextCompaction) {
    if (!context_compaction) {
      return Errorf("%w: context compaction event has no payload", ErrInvalidEvent());
    }
    return Error();
  }
  if (kind == kEventModelActivity) {
    if (!model_activity) return Errorf("%w: model activity missing", ErrInvalidEvent());
    return model_activity->Validate();
  }
  // An empty kind ends up here too, once the payload count has passed.
  return Errorf("%w: unsupported kind %q", ErrInvalidEvent(), kind.String());
}

}  // namespace pluvo::agent
