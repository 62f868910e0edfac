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

namespace pluvo::service::agent::wire {

// Describes a user message as JSON through plain structs whose static field tables tie each key to
// a member. WireMessage is the outer object; the element types of its references and prompt pack
// entries stand beside it, and its other records come from agentcontracts. FromWireMessage turns a
// decoded body into the service's request, and ToWireMessage goes the other way before encoding.
// The converters fill the element structs by position, so the member order matters as much as the
// keys.
struct WireReference {
  std::string kind, document_id, asset_id, asset_kind, block_id, mime_type, title, category, url;

  // Kind, document id and title are written even when empty; each other key is left out when its
  // string is empty. A reference with only those three set encodes as three keys.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kind", &WireReference::kind),
                      json::Field("documentId", &WireReference::document_id),
                      json::Field("assetId", &WireReference::asset_id, json::kOmitEmpty),
                      json::Field("assetKind", &WireReference::asset_kind, json::kOmitEmpty),
                      json::Field("blockId", &WireReference::block_id, json::kOmitEmpty),
                      json::Field("mimeType", &WireReference::mime_type, json::kOmitEmpty),
                      json::Field("title", &WireReference::title),
                      json::Field("category", &WireReference::category, json::kOmitEmpty),
                      json::Field("url", &WireReference::url, json::kOmitEmpty));
};

// Filled by position from entry_id to title. All five members are strings, so reordering them
// still compiles but puts values under the wrong keys.
struct WirePromptPackEntry {
  std::string entry_id, kind, pack_id, slug, title;

  // No key is optional here: an entry with an empty slug still carries its slug key.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entryId", &WirePromptPackEntry::entry_id),
                      json::Field("kind", &WirePromptPackEntry::kind),
                      json::Field("packId", &WirePromptPackEntry::pack_id),
                      json::Field("slug", &WirePromptPackEntry::slug),
                      json::Field("title", &WirePromptPackEntry::title));
};

// The designated initializers in ToWireMessage must follow this declaration order, as C++
// requires, so moving a member means moving its initializer too.
struct WireMessage {
  std::string client_request_id, session_id, project_id, prompt, display_prompt;
  std::optional<agentcontracts::DisplayMetadata> display_metadata;
  std::string anchor_text;
  std::optional<agentcontracts::AgentDocumentContext> document;
  std::vector<agentcontracts::AgentDocumentContext> documents;
  std::vector<agentcontracts::AgentAttachmentReference> attachments;
  std::vector<WireReference> references;
  std::vector<WirePromptPackEntry> prompt_pack_entries;
  std::optional<agentcontracts::AgentDocumentTarget> target;
  std::string selection_text;
  agentcontracts::AgentRuntimeConfigSelection model, reasoning, permission;

  // Only sessionId, prompt, model, reasoning and permission are written whatever they hold.
  // Display metadata is the one field that also asks for sorted keys.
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

// Copies field by field and checks nothing, so a blank session id or prompt passes through for the
// caller to judge.
[[nodiscard]] agentcontracts::AgentMessageRequest FromWireMessage(const WireMessage& w);
[[nodiscard]] WireMessage ToWireMessage(const agentcontracts::AgentMessageRequest& r);

}  // namespace pluvo::service::agent::wire
