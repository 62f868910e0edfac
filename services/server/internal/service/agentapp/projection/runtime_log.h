// Runtime-log text: the readable text of a runtime payload's output, and the test that shows
// a bare tool call whose output is a known log line of the coding agent as a runtime log
// instead of a tool call.
//
//   if (projection::IsToolRuntimeLog(*event.runtime)) {
//     message.content = projection::RuntimeLogText(*event.runtime);
//   }
#pragma once

#include <string>
#include <string_view>

#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::agentapp::projection {

// The content blocks' texts (a diff as its old and new text) and the raw output's text,
// trimmed, the non-empty ones joined by line breaks.
[[nodiscard]] std::string RuntimeLogText(const agentcontracts::AgentRuntimeEvent& runtime);

// The text of a raw output: empty for blank or null, the text itself when it is no JSON,
// else the JSON value's text (an object by its output keys, else re-encoded).
[[nodiscard]] std::string RawMessageRuntimeLogText(std::string_view raw);

// Escape sequences removed, lower-cased, runs of white space made single blanks.
[[nodiscard]] std::string NormalizeRuntimeLogText(std::string_view text);
// ESC "[" and every byte up to and including the next ASCII letter removed.
[[nodiscard]] std::string StripANSIEscapeSequences(std::string_view text);

// The trimmed title, or empty when it only restates the call id, names a tool call in
// general or starts with a time stamp.
[[nodiscard]] std::string DisplayToolTitle(std::string_view title, std::string_view call_id);

// A bare tool call (no kind, title, locations, input or diff) whose output holds one of the
// coding agent's own log markers.
[[nodiscard]] bool IsToolRuntimeLog(const agentcontracts::AgentRuntimeEvent& runtime);

}  // namespace pluvo::service::agentapp::projection
