// The JSON form of a user message as its receipt keeps it.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/agent/application_internal.h"

namespace pluvo::service::agent::internal {
namespace {

using contracts::AgentMessageRequest;

struct WireDocument {
  std::string id;
  std::string title;
  std::string content;
  std::string category;
  std::string parent_id;
  int64_t sort_order = 0;
  int64_t version = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &WireDocument::id), json::Field("title", &WireDocument::title),
      json::Field("content", &WireDocument::content),
      json::Field("category", &WireDocument::category, json::kOmitEmpty),
      json::Field("parentId", &WireDocument::parent_id, json::kOmitEmpty),
      json::Field("sortOrder", &WireDocument::sort_order, json::kOmitEmpty),
      json::Field("version", &WireDocument::version, json::kOmitEmpty));
};

struct WireAttachment {
  std::string id;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("id", &WireAttachment::id));
};

struct WireReference {
  std::string kind, document_id, asset_id, asset_kind, block_id, mime_type, title, category, url;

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

struct WirePromptPackEntry {
  std::string entry_id, kind, pack_id, slug, title;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entryId", &WirePromptPackEntry::entry_id),
                      json::Field("kind", &WirePromptPackEntry::kind),
                      json::Field("packId", &WirePromptPackEntry::pack_id),
                      json::Field("slug", &WirePromptPackEntry::slug),
                      json::Field("title", &WirePromptPackEntry::title));
};

struct WireTarget {
  std::string write_mode, document_id, section_id;
  int64_t version = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("writeMode", &WireTarget::write_mode),
                      json::Field("documentId", &WireTarget::document_id),
                      json::Field("sectionId", &WireTarget::section_id, json::kOmitEmpty),
                      json::Field("version", &WireTarget::version, json::kOmitEmpty));
};

struct WireSelection {
  std::string config_id, source, value;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("configId", &WireSelection::config_id, json::kOmitEmpty),
                      json::Field("source", &WireSelection::source, json::kOmitEmpty),
                      json::Field("value", &WireSelection::value, json::kOmitEmpty));
};

struct WireMessage {
  std::string client_request_id, session_id, project_id, prompt, display_prompt;
  std::optional<contracts::DisplayMetadata> display_metadata;
  std::string anchor_text;
  std::optional<WireDocument> document;
  std::vector<WireDocument> documents;
  std::vector<WireAttachment> attachments;
  std::vector<WireReference> references;
  std::vector<WirePromptPackEntry> prompt_pack_entries;
  std::optional<WireTarget> target;
  std::string selection_text;
  WireSelection model, reasoning, permission;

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

WireDocument ToWire(const contracts::AgentDocumentContext& d) {
  return {d.id, d.title, d.content, d.category, d.parent_id, d.sort_order, d.version};
}
contracts::AgentDocumentContext FromWire(const WireDocument& d) {
  return {d.id, d.title, d.content, d.category, d.parent_id, d.sort_order, d.version};
}
WireSelection ToWire(const contracts::AgentRuntimeConfigSelection& s) {
  return {s.config_id, s.source, s.value};
}
contracts::AgentRuntimeConfigSelection FromWire(const WireSelection& s) {
  return {s.config_id, s.source, s.value};
}

}  // namespace

Result<std::string> EncodeMessagePayload(const AgentMessageRequest& r) {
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
  if (r.display_metadata && !r.display_metadata->empty()) w.display_metadata = r.display_metadata;
  if (r.document) w.document = ToWire(*r.document);
  for (const auto& d : r.documents) w.documents.push_back(ToWire(d));
  for (const auto& a : r.attachments) w.attachments.push_back({a.id});
  for (const auto& x : r.references) {
    w.references.push_back({x.kind, x.document_id, x.asset_id, x.asset_kind, x.block_id,
                            x.mime_type, x.title, x.category, x.url});
  }
  for (const auto& e : r.prompt_pack_entries) {
    w.prompt_pack_entries.push_back({e.entry_id, e.kind, e.pack_id, e.slug, e.title});
  }
  if (r.target) {
    w.target = WireTarget{r.target->write_mode, r.target->document_id, r.target->section_id,
                          r.target->version};
  }
  return json::MarshalChecked(w);
}

Result<AgentMessageRequest> DecodeMessagePayload(std::string_view payload) {
  WireMessage w;
  PLUVO_TRY(json::UnmarshalComplete(payload, &w));
  AgentMessageRequest r{.client_request_id = w.client_request_id,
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
    r.target = contracts::AgentDocumentTarget{w.target->write_mode, w.target->document_id,
                                              w.target->section_id, w.target->version};
  }
  return r;
}

}  // namespace pluvo::service::agent::internal
