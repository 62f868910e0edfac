// AgentEvent: the agent UI event that the session streams carry and the session journals
// keep, as one JSON object. Readers of the identity fields (id, sequence, session, project,
// type, run, turn, item, phase and the runtime kind) see them typed; the nested payloads
// stay encoded JSON, byte for byte as their producer wrote them, and the records of
// agent_payloads.h give them their typed form where a producer or reader needs one.
//
//   agentcontracts::AgentEvent ev{.session_id = "s1", .type =
//   std::string(agentcontracts::kTypeAgentUI)}; ev.card =
//   json::Raw(R"({"version":1,"kind":"selection"})"); PLUVO_ASSIGN_OR_RETURN(std::string wire,
//   json::MarshalChecked(ev));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/json.h"

namespace pluvo::service::agentcontracts {

// Event types.
inline constexpr std::string_view kTypeSessionConnected = "agent.session.connected";
inline constexpr std::string_view kTypeSessionReplayCompleted = "agent.session.replay.completed";
inline constexpr std::string_view kTypeRunStarted = "agent.run.started";
inline constexpr std::string_view kTypeMessageAccepted = "agent.message.accepted";
inline constexpr std::string_view kTypeUserMessage = "agent.user.message";
inline constexpr std::string_view kTypeMessageDelta = "agent.message.delta";
inline constexpr std::string_view kTypeDocumentEditStarted = "agent.document.edit.started";
inline constexpr std::string_view kTypeDocumentEditDelta = "agent.document.edit.delta";
inline constexpr std::string_view kTypeDocumentEditCheckpoint = "agent.document.edit.checkpoint";
inline constexpr std::string_view kTypeDocumentEditCompleted = "agent.document.edit.completed";
inline constexpr std::string_view kTypeDocumentEditFailed = "agent.document.edit.failed";
inline constexpr std::string_view kTypeAgentUI = "agent.ui";
inline constexpr std::string_view kTypeRunFailed = "agent.run.failed";
inline constexpr std::string_view kTypeRunCancelled = "agent.run.cancelled";
inline constexpr std::string_view kTypeRunCompleted = "agent.run.completed";
inline constexpr std::string_view kTypePatchProposed = "agent.patch.proposed";
inline constexpr std::string_view kTypeProjectBriefUpdated = "project.brief.updated";
inline constexpr std::string_view kTypeMessageCompleted = "agent.message.completed";
inline constexpr std::string_view kTypeDocumentSelectionSet = "agent.document.selection.set";
inline constexpr std::string_view kTypeRuntime = "agent.runtime";
inline constexpr std::string_view kTypeActivity = "agent.activity";

// Runtime kinds: the kind of the runtime payload of "agent.runtime" events.
inline constexpr std::string_view kRuntimeKindThought = "thought";
inline constexpr std::string_view kRuntimeKindToolCall = "toolCall";
inline constexpr std::string_view kRuntimeKindToolCallUpdate = "toolCallUpdate";
inline constexpr std::string_view kRuntimeKindModelActivity = "modelActivity";
inline constexpr std::string_view kRuntimeKindContextCompaction = "contextCompaction";
inline constexpr std::string_view kRuntimeKindPermissionRequest = "permissionRequest";
inline constexpr std::string_view kRuntimeKindPermissionResolved = "permissionResolved";
inline constexpr std::string_view kRuntimeKindInteractionResolved = "interactionResolved";
inline constexpr std::string_view kRuntimeKindInteractionClosed = "interactionClosed";
inline constexpr std::string_view kRuntimeKindPlan = "plan";
inline constexpr std::string_view kRuntimeKindRuntimeLog = "runtimeLog";

// Message phases.
inline constexpr std::string_view kPhaseCommentary = "commentary";
inline constexpr std::string_view kPhaseFinalAnswer = "final_answer";

// Card kinds.
inline constexpr std::string_view kCardKindPermission = "permission";
inline constexpr std::string_view kCardKindInteraction = "interaction";
inline constexpr std::string_view kCardKindSelection = "selection";
inline constexpr std::string_view kCardKindForm = "form";
inline constexpr std::string_view kCardKindProject = "project";
inline constexpr std::string_view kCardKindLegacy = "legacy";

// The card a stored event of the retired "a2ui" form decodes with: nothing but its kind.
inline constexpr std::string_view kLegacyCardJSON = R"({"version":1,"kind":"legacy"})";

// The payload of "agent.runtime" events; kind names the runtime event.
struct AgentRuntimeEvent {
  std::optional<json::Raw> model_activity;
  std::optional<json::Raw> resolution;
  std::string kind;
  std::string interaction_id;
  std::string tool_call_id;
  std::string tool_kind;
  std::string title;
  std::string status;
  std::optional<json::Raw> locations;
  std::optional<json::Raw> raw_input;
  std::optional<json::Raw> raw_output;
  std::optional<json::Raw> content;
  std::string thought;
  std::optional<json::Raw> plan;
  std::optional<json::Raw> permission_request;
  std::optional<json::Raw> runtime_alert;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("modelActivity", &AgentRuntimeEvent::model_activity, json::kOmitEmpty),
      json::Field("resolution", &AgentRuntimeEvent::resolution, json::kOmitEmpty),
      json::Field("kind", &AgentRuntimeEvent::kind),
      json::Field("interactionId", &AgentRuntimeEvent::interaction_id, json::kOmitEmpty),
      json::Field("toolCallId", &AgentRuntimeEvent::tool_call_id, json::kOmitEmpty),
      json::Field("toolKind", &AgentRuntimeEvent::tool_kind, json::kOmitEmpty),
      json::Field("title", &AgentRuntimeEvent::title, json::kOmitEmpty),
      json::Field("status", &AgentRuntimeEvent::status, json::kOmitEmpty),
      json::Field("locations", &AgentRuntimeEvent::locations, json::kOmitEmpty),
      json::Field("rawInput", &AgentRuntimeEvent::raw_input, json::kOmitEmpty),
      json::Field("rawOutput", &AgentRuntimeEvent::raw_output, json::kOmitEmpty),
      json::Field("content", &AgentRuntimeEvent::content, json::kOmitEmpty),
      json::Field("thought", &AgentRuntimeEvent::thought, json::kOmitEmpty),
      json::Field("plan", &AgentRuntimeEvent::plan, json::kOmitEmpty),
      json::Field("permissionRequest", &AgentRuntimeEvent::permission_request, json::kOmitEmpty),
      json::Field("runtimeAlert", &AgentRuntimeEvent::runtime_alert, json::kOmitEmpty));
};

// Keys in wire order; id, sessionId, type, message and createdAt are always written, every
// other key only when set. A sequence of 0 means "not journaled". Decoding also accepts
// the retired key "a2ui": any value but null turns the card into the legacy card and
// drops the form. Encoding never writes it.
struct AgentEvent {
  std::string id;
  int64_t sequence = 0;
  std::string session_id;
  std::string project_id;
  std::string type;
  std::string message;
  std::string stop_reason;
  std::string created_at;  // UTC RFC 3339 text, kept as given
  std::string run_id;
  std::string turn_id;
  std::string item_id;
  std::string phase;
  std::string delta;
  std::string content;
  std::optional<AgentRuntimeEvent> runtime;
  std::optional<json::Raw> document_edit;
  std::optional<json::Raw> document_selection;
  std::optional<json::Raw> document_proposal;
  std::optional<json::Raw> documents;
  std::optional<json::Raw> project_brief;
  std::optional<json::Raw> card;
  std::optional<json::Raw> form;
  std::optional<json::Raw> metadata;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentEvent::id),
      json::Field("sequence", &AgentEvent::sequence, json::kOmitEmpty),
      json::Field("sessionId", &AgentEvent::session_id),
      json::Field("projectId", &AgentEvent::project_id, json::kOmitEmpty),
      json::Field("type", &AgentEvent::type), json::Field("message", &AgentEvent::message),
      json::Field("stopReason", &AgentEvent::stop_reason, json::kOmitEmpty),
      json::Field("createdAt", &AgentEvent::created_at),
      json::Field("runId", &AgentEvent::run_id, json::kOmitEmpty),
      json::Field("turnId", &AgentEvent::turn_id, json::kOmitEmpty),
      json::Field("itemId", &AgentEvent::item_id, json::kOmitEmpty),
      json::Field("phase", &AgentEvent::phase, json::kOmitEmpty),
      json::Field("delta", &AgentEvent::delta, json::kOmitEmpty),
      json::Field("content", &AgentEvent::content, json::kOmitEmpty),
      json::Field("runtime", &AgentEvent::runtime, json::kOmitEmpty),
      json::Field("documentEdit", &AgentEvent::document_edit, json::kOmitEmpty),
      json::Field("documentSelection", &AgentEvent::document_selection, json::kOmitEmpty),
      json::Field("documentProposal", &AgentEvent::document_proposal, json::kOmitEmpty),
      json::Field("documents", &AgentEvent::documents, json::kOmitEmpty),
      json::Field("projectBrief", &AgentEvent::project_brief, json::kOmitEmpty),
      json::Field("card", &AgentEvent::card, json::kOmitEmpty),
      json::Field("form", &AgentEvent::form, json::kOmitEmpty),
      json::Field("metadata", &AgentEvent::metadata, json::kOmitEmpty));
};

// True for the kinds a full subscriber queue must still take (older events make room):
// the UI cards, run endings, proposals, brief updates, completed messages, document
// selections, and runtime events whose kind, trimmed, is "permissionRequest".
bool IsGuaranteedAgentEventPayload(const AgentEvent& event);

}  // namespace pluvo::service::agentcontracts

namespace pluvo::json {

// AgentEvent's fields, plus the a2ui rule on reading. A value that fails to decode leaves
// the target as it was.
template <>
struct Codec<service::agentcontracts::AgentEvent> {
  static void Write(Writer& w, const service::agentcontracts::AgentEvent& v);
  static void Read(Reader& r, service::agentcontracts::AgentEvent* v);
};

}  // namespace pluvo::json
