// The JSON form of a user message as its receipt keeps it.
#include <optional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/agentapp/message_body.h"

namespace pluvo::service::agentapp::wire {

// Copies the request field by field into the wire form, so a request field not named here never
// reaches the stored JSON. message_id, agent_tag and resolved_attachments are left out this way. A
// new field that a receipt must keep has to be added here and in FromWireMessage, or it is lost on
// the round trip.
WireMessage ToWireMessage(const agentcontracts::AgentMessageRequest& r) {
  WireMessage w{.client_request_id = r.client_request_id,
                .session_id = r.session_id,
                .project_id = r.project_id,
                .prompt = r.prompt,
                .display_prompt = r.display_prompt,
                .anchor_text = r.anchor_text,
                .document = r.document,
                .documents = r.documents,
                .attachments = r.attachments,
                .references = r.references,
                .prompt_pack_entries = r.prompt_pack_entries,
                .target = r.target,
                .selection_text = r.selection_text,
                .model = r.model,
                .reasoning = r.reasoning,
                .permission = r.permission};
  // An empty display_metadata is left unset, so it encodes the same as a request that had none.
  if (r.display_metadata && !r.display_metadata->empty()) w.display_metadata = r.display_metadata;
  return w;
}

// The reverse copy. Request fields with no wire counterpart keep their defaults, so a decoded
// request has an empty message_id whatever the original held.
agentcontracts::AgentMessageRequest FromWireMessage(const WireMessage& w) {
  agentcontracts::AgentMessageRequest r{.client_request_id = w.client_request_id,
                                        .session_id = w.session_id,
                                        .project_id = w.project_id,
                                        .prompt = w.prompt,
                                        .display_prompt = w.display_prompt,
                                        .display_metadata = w.display_metadata,
                                        .anchor_text = w.anchor_text,
                                        .document = w.document,
                                        .documents = w.documents,
                                        .attachments = w.attachments,
                                        .references = w.references,
                                        .prompt_pack_entries = w.prompt_pack_entries,
                                        .target = w.target,
                                        .selection_text = w.selection_text,
                                        .model = w.model,
                                        .reasoning = w.reasoning,
                                        .permission = w.permission};
  return r;
}

}  // namespace pluvo::service::agentapp::wire

namespace pluvo::service::agentapp::internal {

using agentcontracts::AgentMessageRequest;

// MarshalChecked reports a failed encoding through the Result, so the caller must check it before
// storing the text.
Result<std::string> EncodeMessagePayload(const AgentMessageRequest& r) {
  return json::MarshalChecked(wire::ToWireMessage(r));
}

// Decoding is strict: a key the wire form does not know fails the whole payload, at the top level
// or inside a nested object. The request is built only after the parse succeeds, so a failure
// yields no half-filled message.
Result<AgentMessageRequest> DecodeMessagePayload(std::string_view payload) {
  wire::WireMessage w;
  PLUVO_TRY(json::UnmarshalComplete(payload, &w));
  return wire::FromWireMessage(w);
}

}  // namespace pluvo::service::agentapp::internal
