// The typed payload records of agent UI events: what producers encode into an event's
// runtime, card, form, proposal and document payloads, and readers decode from them. Keys
// follow the wire: the ones marked always are written even when empty.
//
//   agentcontracts::AgentCardPayload card{.kind = std::string(agentcontracts::kCardKindPermission),
//                                    .permission = request};
//   PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(card));
//   event.card = json::Raw(std::move(text));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::agentcontracts {

// A path with an optional line number. Without a line it encodes as {"path":"a.md"}; an empty path
// is still written, as {"path":""}.
struct AgentLocation {
  std::string path;  // always
  std::optional<int64_t> line;

  // This table, not the member list, defines the JSON form: tuple order is wire order, and a
  // member without an entry is neither written nor read. Renaming a key here stops older encoded
  // records from filling the member, while renaming the member alone leaves the wire as it is. The
  // same holds for the tables of the records below.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &AgentLocation::path),
                      json::Field("line", &AgentLocation::line, json::kOmitEmpty));
};

// One flat record serves several shapes of content, told apart by type, the only key that is
// always written. The record does not tie a type to the fields it uses, so the producer sets those
// that fit and leaves the others empty to keep them off the wire.
struct AgentContentBlock {
  std::string type;  // always
  std::string text;
  std::string path;
  // An empty text is dropped: with old_text "" and new_text "x" only "newText" is written, and a
  // reader cannot tell an empty old text from one that was never set.
  std::string old_text;
  std::string new_text;
  std::string terminal_id;
  // Optional because 0 is a real exit code; unset says that there is none to report.
  std::optional<int64_t> exit_code;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &AgentContentBlock::type),
                      json::Field("text", &AgentContentBlock::text, json::kOmitEmpty),
                      json::Field("path", &AgentContentBlock::path, json::kOmitEmpty),
                      json::Field("oldText", &AgentContentBlock::old_text, json::kOmitEmpty),
                      json::Field("newText", &AgentContentBlock::new_text, json::kOmitEmpty),
                      json::Field("terminalId", &AgentContentBlock::terminal_id, json::kOmitEmpty),
                      json::Field("exitCode", &AgentContentBlock::exit_code, json::kOmitEmpty));
};

// One step of a plan. Content and status are written even when empty, so a reader finds both keys
// in every encoded entry, while an empty priority leaves no key.
struct AgentPlanEntry {
  std::string content;  // always
  std::string status;   // always
  std::string priority;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("content", &AgentPlanEntry::content),
                      json::Field("status", &AgentPlanEntry::status),
                      json::Field("priority", &AgentPlanEntry::priority, json::kOmitEmpty));
};

// An alert with only its title and message set encodes just those two keys. Severity comes first
// on the wire when present, so a reader must look keys up by name and not by position.
struct AgentRuntimeAlert {
  std::string severity;
  std::string title;    // always
  std::string message;  // always
  std::string reason;
  std::string detail;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("severity", &AgentRuntimeAlert::severity, json::kOmitEmpty),
                      json::Field("title", &AgentRuntimeAlert::title),
                      json::Field("message", &AgentRuntimeAlert::message),
                      json::Field("reason", &AgentRuntimeAlert::reason, json::kOmitEmpty),
                      json::Field("detail", &AgentRuntimeAlert::detail, json::kOmitEmpty));
};

// How the user answered an interaction: status "submitted", "cancelled" or "closed".
struct AgentInteractionResolution {
  // Written even when empty, so an encoded resolution always has the key that names its
  // interaction.
  std::string interaction_id;  // always
  // A plain string: the record itself does not hold it to the three values above, so a reader
  // needs a branch for other text.
  std::string status;          // always
  // The action's id and label are dropped separately when empty, so either key can appear without
  // the other.
  std::string action_id;
  std::string action_label;
  std::string reason;
  // Left empty, the key is omitted instead of carrying an empty time; the text is not checked for
  // its format here.
  std::string resolved_at;  // UTC RFC 3339 with nanoseconds

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("interactionId", &AgentInteractionResolution::interaction_id),
      json::Field("status", &AgentInteractionResolution::status),
      json::Field("actionId", &AgentInteractionResolution::action_id, json::kOmitEmpty),
      json::Field("actionLabel", &AgentInteractionResolution::action_label, json::kOmitEmpty),
      json::Field("reason", &AgentInteractionResolution::reason, json::kOmitEmpty),
      json::Field("resolvedAt", &AgentInteractionResolution::resolved_at, json::kOmitEmpty));
};

// No key is guaranteed here: a summary with nothing set encodes as {} when written on its own.
// Readers must accept each field being empty.
struct AgentToolCallSummary {
  std::string id;
  std::string title;
  std::string kind;
  std::string status;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &AgentToolCallSummary::id, json::kOmitEmpty),
                      json::Field("title", &AgentToolCallSummary::title, json::kOmitEmpty),
                      json::Field("kind", &AgentToolCallSummary::kind, json::kOmitEmpty),
                      json::Field("status", &AgentToolCallSummary::status, json::kOmitEmpty));
};

// Option kinds: "allow_once", "allow_always", "reject_once".
struct AgentPermissionOption {
  // None of the three keys is omitted when empty, so a default option encodes as
  // {"optionId":"","kind":"","name":""}. The kind is free text as far as the record goes.
  std::string option_id;
  std::string kind;
  std::string name;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("optionId", &AgentPermissionOption::option_id),
                      json::Field("kind", &AgentPermissionOption::kind),
                      json::Field("name", &AgentPermissionOption::name));
};

// The permission part of AgentCardPayload: it names the request, may summarize the tool call
// behind it, and lists the answers on offer.
struct AgentPermissionRequest {
  std::string request_id;  // always; the interaction id
  // Unset drops the "toolCall" key. It is optional because a summary with four empty strings would
  // not say whether a tool call was meant at all.
  std::optional<AgentToolCallSummary> tool_call;
  // The key is written for an empty list too, so a reader can rely on finding "options" but not on
  // finding an option in it.
  std::vector<AgentPermissionOption> options;  // always
  std::string created_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("requestId", &AgentPermissionRequest::request_id),
      json::Field("toolCall", &AgentPermissionRequest::tool_call, json::kOmitEmpty),
      json::Field("options", &AgentPermissionRequest::options),
      json::Field("createdAt", &AgentPermissionRequest::created_at, json::kOmitEmpty));
};

// The selection part of AgentCardPayload. The selection and project ids are always on the wire,
// whereas the session and run ids vanish when empty, so a reader cannot count on those two.
struct AgentSelectionCardContext {
  std::string id;          // always
  std::string project_id;  // always
  std::string session_id;
  std::string run_id;
  std::string kind;
  // False is the default and is not written; decoding a text without the key into a fresh record
  // gives false again, so the value survives the round trip.
  bool allow_custom = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentSelectionCardContext::id),
      json::Field("projectId", &AgentSelectionCardContext::project_id),
      json::Field("sessionId", &AgentSelectionCardContext::session_id, json::kOmitEmpty),
      json::Field("runId", &AgentSelectionCardContext::run_id, json::kOmitEmpty),
      json::Field("kind", &AgentSelectionCardContext::kind, json::kOmitEmpty),
      json::Field("allowCustom", &AgentSelectionCardContext::allow_custom, json::kOmitEmpty));
};

// One choice offered by an interaction. An action that needs no values encodes as
// {"id":"ok","label":"OK"}; "requiresValues" appears only when true.
struct AgentInteractionAction {
  std::string id;     // always
  std::string label;  // always
  bool requires_values = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &AgentInteractionAction::id),
      json::Field("label", &AgentInteractionAction::label),
      json::Field("requiresValues", &AgentInteractionAction::requires_values, json::kOmitEmpty));
};

// A labelled value for display. The value is text whatever it represents, and the optional format
// travels beside it; without one the key is absent.
struct AgentInteractionDetail {
  std::string label;  // always
  std::string value;  // always
  std::string format;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("label", &AgentInteractionDetail::label),
                      json::Field("value", &AgentInteractionDetail::value),
                      json::Field("format", &AgentInteractionDetail::format, json::kOmitEmpty));
};

// The interaction part of AgentCardPayload. Its identifying keys, title and actions are written
// even when empty, so an incompletely filled record still encodes with all of them; a producer has
// to check its values before encoding, since the record will not.
struct AgentInteractionPayload {
  std::string kind;
  // Starts at 1, so producers need not set it, and a text without the key also reads as 1 when
  // decoded into a fresh record.
  int64_t version = 1;  // always
  std::string project_id;
  std::string id;          // always
  // Session and run ids are unconditional here, unlike in AgentFormPayload and
  // AgentSelectionCardContext, where empty ones are dropped. Moving a reader from one record to
  // another changes which keys it can rely on.
  std::string session_id;  // always
  std::string run_id;      // always
  std::string title;       // always
  std::string prompt;
  std::vector<AgentInteractionAction> actions;  // always
  // Unlike actions, an empty list of details leaves no key behind.
  std::vector<AgentInteractionDetail> details;
  // Held as encoded JSON, so a schema of any shape passes through without a typed record. It needs
  // no "null" default, because its key may be left out.
  json::Raw input_schema;
  // Only a flag for the receiver: encoding writes the other members of this record unchanged
  // whether it is true or false.
  bool redact_values = false;
  std::string url;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &AgentInteractionPayload::kind, json::kOmitEmpty),
      json::Field("version", &AgentInteractionPayload::version),
      json::Field("projectId", &AgentInteractionPayload::project_id, json::kOmitEmpty),
      json::Field("id", &AgentInteractionPayload::id),
      json::Field("sessionId", &AgentInteractionPayload::session_id),
      json::Field("runId", &AgentInteractionPayload::run_id),
      json::Field("title", &AgentInteractionPayload::title),
      json::Field("prompt", &AgentInteractionPayload::prompt, json::kOmitEmpty),
      json::Field("actions", &AgentInteractionPayload::actions),
      json::Field("details", &AgentInteractionPayload::details, json::kOmitEmpty),
      json::Field("inputSchema", &AgentInteractionPayload::input_schema, json::kOmitEmpty),
      json::Field("redactValues", &AgentInteractionPayload::redact_values, json::kOmitEmpty),
      json::Field("url", &AgentInteractionPayload::url, json::kOmitEmpty));
};

// A form of the document MCP server; fields holds its field definitions as given.
struct AgentFormPayload {
  // Together with the session, run and project ids this is dropped when empty. A default form
  // therefore encodes as {"selectionId":"","title":"","fields":null}, its three unconditional
  // keys.
  std::string kind;
  std::string session_id;
  std::string run_id;
  std::string expires_at;
  std::string selection_id;  // always
  std::string project_id;
  std::string title;  // always
  std::string prompt;
  std::string submit_label;
  // The key is written unconditionally, so the member must hold valid JSON text even when nobody
  // assigns it; "null" provides that, giving "fields":null. Clearing it to an empty text would
  // leave the key without a value.
  json::Raw fields = json::Raw("null");  // always
  // Passed on as encoded JSON; with nothing assigned the key stays off the wire, so it needs no
  // default like the one of fields.
  json::Raw intent;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &AgentFormPayload::kind, json::kOmitEmpty),
                      json::Field("sessionId", &AgentFormPayload::session_id, json::kOmitEmpty),
                      json::Field("runId", &AgentFormPayload::run_id, json::kOmitEmpty),
                      json::Field("expiresAt", &AgentFormPayload::expires_at, json::kOmitEmpty),
                      json::Field("selectionId", &AgentFormPayload::selection_id),
                      json::Field("projectId", &AgentFormPayload::project_id, json::kOmitEmpty),
                      json::Field("title", &AgentFormPayload::title),
                      json::Field("prompt", &AgentFormPayload::prompt, json::kOmitEmpty),
                      json::Field("submitLabel", &AgentFormPayload::submit_label, json::kOmitEmpty),
                      json::Field("fields", &AgentFormPayload::fields),
                      json::Field("intent", &AgentFormPayload::intent, json::kOmitEmpty));
};

// The interactive card of an "agent.ui" event; kind says which of the parts it carries.
// The project part is the project management server's own summary record.
struct AgentCardPayload {
  // Version and kind lead the wire order and are the only unconditional keys. With kind "legacy"
  // and nothing else set, the record encodes as {"version":1,"kind":"legacy"}, the same text as
  // kLegacyCardJSON, so readers can decode that card with this record too.
  int64_t version = 1;  // always
  std::string kind;     // always
  // The optional parts are independent members: setting one does not set kind or clear the others.
  // A producer must keep them in step, for example kind "permission" with only the permission part
  // filled, and a reader should check has_value even after matching the kind.
  std::optional<AgentSelectionCardContext> selection;
  std::optional<AgentPermissionRequest> permission;
  // Kept as encoded JSON, so a change in that summary record needs no change here, and its
  // contents are not checked when the card is decoded.
  std::optional<json::Raw> project;
  std::string expires_at;  // UTC RFC 3339 with nanoseconds
  json::Raw intent;
  std::optional<AgentInteractionPayload> interaction;
  std::optional<AgentFormPayload> form;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &AgentCardPayload::version),
                      json::Field("kind", &AgentCardPayload::kind),
                      json::Field("selection", &AgentCardPayload::selection, json::kOmitEmpty),
                      json::Field("permission", &AgentCardPayload::permission, json::kOmitEmpty),
                      json::Field("project", &AgentCardPayload::project, json::kOmitEmpty),
                      json::Field("expiresAt", &AgentCardPayload::expires_at, json::kOmitEmpty),
                      json::Field("intent", &AgentCardPayload::intent, json::kOmitEmpty),
                      json::Field("interaction", &AgentCardPayload::interaction, json::kOmitEmpty),
                      json::Field("form", &AgentCardPayload::form, json::kOmitEmpty));
};

// A proposed document text. Only the document id is unconditional, so an empty content is dropped,
// and after decoding it looks the same as a proposal that gave no content.
struct AgentDocumentProposal {
  std::string document_id;  // always
  std::string title;
  std::string content;
  std::string summary;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &AgentDocumentProposal::document_id),
                      json::Field("title", &AgentDocumentProposal::title, json::kOmitEmpty),
                      json::Field("content", &AgentDocumentProposal::content, json::kOmitEmpty),
                      json::Field("summary", &AgentDocumentProposal::summary, json::kOmitEmpty));
};

// The payload of the document-edit event types.
struct AgentDocumentEditRange {
  // Both bounds are written even at 0, as in {"start":0,"end":0}, so a range on the wire is always
  // complete. The record does not check that start is at most end.
  int64_t start = 0;
  int64_t end = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("start", &AgentDocumentEditRange::start),
                      json::Field("end", &AgentDocumentEditRange::end));
};

// One record covers all stages of a document edit, so most members are empty in any given event.
// Only "documentId" is always written; each stage's reader must expect the other keys to be
// missing.
struct AgentDocumentEditEvent {
  std::string document_id;
  std::string stream_id;
  std::string title;
  std::string parent_id;
  // A sort order of 0 is omitted and reads back as 0 in a fresh record, so an explicit 0 and an
  // unset order cannot be told apart.
  int64_t sort_order = 0;
  std::string mode;
  std::string delta;
  std::string content;
  std::string anchor_text;
  std::string block_id;
  std::string op;
  // Optional because 0 to 0 is a value of its own: a plain range would make an edit without one
  // look like an edit at the start.
  std::optional<AgentDocumentEditRange> range;
  std::string summary;
  std::string status;
  std::string updated_at;
  // The enclosing AgentEvent has a run_id of its own; nothing in these records keeps the two
  // equal, so a producer has to set both.
  std::string run_id;
  std::string agent_tag;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &AgentDocumentEditEvent::document_id),
      json::Field("streamId", &AgentDocumentEditEvent::stream_id, json::kOmitEmpty),
      json::Field("title", &AgentDocumentEditEvent::title, json::kOmitEmpty),
      json::Field("parentId", &AgentDocumentEditEvent::parent_id, json::kOmitEmpty),
      json::Field("sortOrder", &AgentDocumentEditEvent::sort_order, json::kOmitEmpty),
      json::Field("mode", &AgentDocumentEditEvent::mode, json::kOmitEmpty),
      json::Field("delta", &AgentDocumentEditEvent::delta, json::kOmitEmpty),
      json::Field("content", &AgentDocumentEditEvent::content, json::kOmitEmpty),
      json::Field("anchorText", &AgentDocumentEditEvent::anchor_text, json::kOmitEmpty),
      json::Field("blockId", &AgentDocumentEditEvent::block_id, json::kOmitEmpty),
      json::Field("op", &AgentDocumentEditEvent::op, json::kOmitEmpty),
      json::Field("range", &AgentDocumentEditEvent::range, json::kOmitEmpty),
      json::Field("summary", &AgentDocumentEditEvent::summary, json::kOmitEmpty),
      json::Field("status", &AgentDocumentEditEvent::status, json::kOmitEmpty),
      json::Field("updatedAt", &AgentDocumentEditEvent::updated_at, json::kOmitEmpty),
      json::Field("runId", &AgentDocumentEditEvent::run_id, json::kOmitEmpty),
      json::Field("agentTag", &AgentDocumentEditEvent::agent_tag, json::kOmitEmpty));
};

// The payload of "agent.document.selection.set", raised by the document MCP server.
struct AgentDocumentSelectionEvent {
  // Document id and selection are both unconditional: an empty selection goes out as
  // "selection":"" instead of disappearing, so a reader sees that the text is empty without having
  // to interpret a missing key.
  std::string document_id;
  std::string selection;
  // The run id and the agent tag are dropped when empty, so an event without them encodes as
  // {"documentId":"d1","selection":"abc"}.
  std::string run_id;
  std::string agent_tag;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &AgentDocumentSelectionEvent::document_id),
      json::Field("selection", &AgentDocumentSelectionEvent::selection),
      json::Field("runId", &AgentDocumentSelectionEvent::run_id, json::kOmitEmpty),
      json::Field("agentTag", &AgentDocumentSelectionEvent::agent_tag, json::kOmitEmpty));
};

}  // namespace pluvo::service::agentcontracts
