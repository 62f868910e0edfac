// The JSON form of a user message: the body the message endpoints take and the form a
// message receipt keeps, over the message request's own records where those carry their
// JSON form. Unknown keys are refused when it is decoded.
//
//   PLUVO_ASSIGN_OR_RETURN(wire::WireMessage body, request::DecodeJSON<wire::WireMessage>(req));
//   agentcontracts::AgentMessageRequest message = wire::FromWireMessage(body);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/agentcontracts/display_metadata.h"
#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::agentapp::wire {

// The optional members can tell an absent object from one that is present but empty; for the
// strings and lists, absent and empty look the same after decoding.
struct WireMessage {
  std::string client_request_id, session_id, project_id, prompt, display_prompt;
  std::optional<agentcontracts::DisplayMetadata> display_metadata;
  std::string anchor_text;
  std::optional<agentcontracts::AgentDocumentContext> document;
  std::vector<agentcontracts::AgentDocumentContext> documents;
  std::vector<agentcontracts::AgentAttachmentReference> attachments;
  std::vector<agentcontracts::AgentReference> references;
  std::vector<agentcontracts::AgentPromptPackEntryReference> prompt_pack_entries;
  std::optional<agentcontracts::AgentDocumentTarget> target;
  std::string selection_text;
  // All three share one type, so swapping two of them in the field table or in a conversion still
  // compiles.
  agentcontracts::AgentRuntimeConfigSelection model, reasoning, permission;

  // Ties each key to its member; a member without an entry is not written, and its key is refused
  // as unknown. Keys without kOmitEmpty are written even when empty, so a message with just the
  // prompt "hi" still carries sessionId, model, reasoning and permission. Renaming a key makes
  // receipts kept under the old one fail to decode.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("clientRequestId", &WireMessage::client_request_id, json::kOmitEmpty),
      json::Field("sessionId", &WireMessage::session_id),
      json::Field("projectId", &WireMessage::project_id, json::kOmitEmpty),
      json::Field("prompt", &WireMessage::prompt),
      json::Field("displayPrompt", &WireMessage::display_prompt, json::kOmitEmpty),
      json::Field("displayMetadata", &WireMessage::display_metadata,
                  json::kOmitEmpty | json::kSortKeys),
      json::Field("anchorText", &WireMessage::anchor_text, json::kOmitEmpty),
      json::Field("document", &WireMessage::document, json::kOmitEmpty),
      json::Field("documents", &WireMessage::documents, json::kOmitEmpty),
      json::Field("attachments", &WireMessage::attachments, json::kOmitEmpty),
      json::Field("references", &WireMessage::references, json::kOmitEmpty),
      json::Field("promptPackEntries", &WireMessage::prompt_pack_entries, json::kOmitEmpty),
      json::Field("target", &WireMessage::target, json::kOmitEmpty),
      json::Field("selectionText", &WireMessage::selection_text, json::kOmitEmpty),
      json::Field("model", &WireMessage::model), json::Field("reasoning", &WireMessage::reasoning),
      json::Field("permission", &WireMessage::permission));
};

// Leaves the decoded body unchanged and returns a separate request.
[[nodiscard]] agentcontracts::AgentMessageRequest FromWireMessage(const WireMessage& w);
// The opposite direction, used for what a receipt keeps. A new member has to be carried by both
// conversions, or its value is lost on the way through.
[[nodiscard]] WireMessage ToWireMessage(const agentcontracts::AgentMessageRequest& r);

}  // namespace pluvo::service::agentapp::wire
