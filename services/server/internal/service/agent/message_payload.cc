// The JSON form of a user message as its receipt keeps it.
#include <optional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/agent/application_internal.h"
#include "services/server/internal/service/agent/message_body.h"

namespace pluvo::service::agent::wire {
namespace {

// Converts a user message between the service's request and its JSON body, and encodes or decodes
// the payload a receipt keeps. EncodeMessagePayload goes through ToWireMessage and
// DecodeMessagePayload through FromWireMessage, with small ToWire and FromWire helpers for
// documents and config selections. The nested records are built by position, so a member added or
// moved in one struct has to be matched in both directions here.
WireDocument ToWire(const agentcontracts::AgentDocumentContext& d) {
  return {d.id, d.title, d.content, d.category, d.parent_id, d.sort_order, d.version};
}
agentcontracts::AgentDocumentContext FromWire(const WireDocument& d) {
  return {d.id, d.title, d.content, d.category, d.parent_id, d.sort_order, d.version};
}
WireSelection ToWire(const agentcontracts::AgentRuntimeConfigSelection& s) {
  return {s.config_id, s.source, s.value};
}
agentcontracts::AgentRuntimeConfigSelection FromWire(const WireSelection& s) {
  return {s.config_id, s.source, s.value};
}

}  // namespace

// Copies the plain fields first, then the optional records and the lists. Lists keep their order,
// and an empty list stays empty so that its key is omitted.
WireMessage ToWireMessage(const agentcontracts::AgentMessageRequest& r) {
  WireMessage w{.client_request_id = r.client_request_id,
                .session_id = r.session_id,
                .project_id = r.project_id,
                .prompt = r.prompt,
                .display_prompt = r.display_prompt,
                .anchor_text = r.anchor_text,
                .selection_text = r.selection_text,
                .model = ToWire(r.model),
                .reasoning = ToWire(r.reasoning),
                .permission = ToWire(r.permission)};
  // An empty metadata object counts as none and does not reach the JSON. FromWireMessage makes no
  // such check: metadata decoded as an empty object stays present in the request until it is
  // encoded again.
  if (r.display_metadata && !r.display_metadata->empty()) w.display_metadata = r.display_metadata;
  if (r.document) w.document = ToWire(*r.document);
  for (const auto& d : r.documents) w.documents.push_back(ToWire(d));
  for (const auto& a : r.attachments) w.attachments.push_back({a.id});
  for (const auto& x : r.references) {
    // Nine strings in declaration order; swapping two of them compiles and silently exchanges
    // their values.
    w.references.push_back({x.kind, x.document_id, x.asset_id, x.asset_kind, x.block_id,
                            x.mime_type, x.title, x.category, x.url});
  }
  for (const auto& e : r.prompt_pack_entries) {
    w.prompt_pack_entries.push_back({e.entry_id, e.kind, e.pack_id, e.slug, e.title});
  }
  // An unset target has to stay unset: a default-built one would turn a message without a target
  // into one with an empty target.
  if (r.target) {
    w.target = WireTarget{r.target->write_mode, r.target->document_id, r.target->section_id,
                          r.target->version};
  }
  return w;
}

// Mirrors ToWireMessage. A field added to only one of the two is lost when a message is stored in
// a receipt and read back.
agentcontracts::AgentMessageRequest FromWireMessage(const WireMessage& w) {
  agentcontracts::AgentMessageRequest r{.client_request_id = w.client_request_id,
                                        .session_id = w.session_id,
                                        .project_id = w.project_id,
                                        .prompt = w.prompt,
                                        .display_prompt = w.display_prompt,
                                        .display_metadata = w.display_metadata,
                                        .anchor_text = w.anchor_text,
                                        .selection_text = w.selection_text,
                                        .model = FromWire(w.model),
                                        .reasoning = FromWire(w.reasoning),
                                        .permission = FromWire(w.permission)};
  if (w.document) r.document = FromWire(*w.document);
  for (const auto& d : w.documents) r.documents.push_back(FromWire(d));
  for (const auto& a : w.attachments) r.attachments.push_back({a.id});
  for (const auto& x : w.references) {
    r.references.push_back({x.kind, x.document_id, x.asset_id, x.asset_kind, x.block_id,
                            x.mime_type, x.title, x.category, x.url});
  }
  for (const auto& e : w.prompt_pack_entries) {
    r.prompt_pack_entries.push_back({e.entry_id, e.kind, e.pack_id, e.slug, e.title});
  }
  if (w.target) {
    r.target = agentcontracts::AgentDocumentTarget{w.target->write_mode, w.target->document_id,
                                                   w.target->section_id, w.target->version};
  }
  return r;
}

}  // namespace pluvo::service::agent::wire

namespace pluvo::service::agent::internal {

using agentcontracts::AgentMessageRequest;

// A message that cannot be encoded comes back as an error in the Result, not as a partial payload.
Result<std::string> EncodeMessagePayload(const AgentMessageRequest& r) {
  return json::MarshalChecked(wire::ToWireMessage(r));
}

Result<AgentMessageRequest> DecodeMessagePayload(std::string_view payload) {
  wire::WireMessage w;
  // Decodes into a local body, so a failure returns its error before any request is built from
  // half-read data.
  PLUVO_TRY(json::UnmarshalComplete(payload, &w));
  return wire::FromWireMessage(w);
}

}  // namespace pluvo::service::agent::internal
