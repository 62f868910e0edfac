// AgentMessageRequest: one user message for one agent session, with the records it names
// (open documents, uploaded attachments, workspace references, prompt-pack entries, the
// document node to write and the model, reasoning and permission choices). Most records it
// names carry their JSON form, which the message body and its receipt write.
//
//   agentcontracts::AgentMessageRequest request{.session_id = "s1", .prompt = "写一个开场"};
//   if (!agentcontracts::HasAgentMessageWork(request)) return Errorf("nothing to do");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/service/agentcontracts/display_metadata.h"

namespace pluvo::service::agentcontracts {

struct AgentDocumentContext {
  std::string id;
  std::string title;
  std::string content;
  std::string category;
  std::string parent_id;
  int64_t sort_order = 0;
  int64_t version = 0;

  using D = AgentDocumentContext;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &D::id), json::Field("title", &D::title),
      json::Field("content", &D::content), json::Field("category", &D::category, json::kOmitEmpty),
      json::Field("parentId", &D::parent_id, json::kOmitEmpty),
      json::Field("sortOrder", &D::sort_order, json::kOmitEmpty),
      json::Field("version", &D::version, json::kOmitEmpty));
};

// An attachment stored earlier through the attachment endpoints, by id.
struct AgentAttachmentReference {
  std::string id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &AgentAttachmentReference::id));
};

// A workspace item the message points at: a document, a section or an asset.
struct AgentReference {
  std::string kind;
  std::string document_id;
  std::string asset_id;
  std::string asset_kind;
  std::string block_id;
  std::string mime_type;
  std::string title;
  std::string category;
  std::string url;

  using R = AgentReference;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &R::kind), json::Field("documentId", &R::document_id),
      json::Field("assetId", &R::asset_id, json::kOmitEmpty),
      json::Field("assetKind", &R::asset_kind, json::kOmitEmpty),
      json::Field("blockId", &R::block_id, json::kOmitEmpty),
      json::Field("mimeType", &R::mime_type, json::kOmitEmpty), json::Field("title", &R::title),
      json::Field("category", &R::category, json::kOmitEmpty),
      json::Field("url", &R::url, json::kOmitEmpty));
};

struct AgentPromptPackEntryReference {
  std::string entry_id;
  std::string kind;
  std::string pack_id;
  std::string slug;
  std::string title;

  using E = AgentPromptPackEntryReference;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("entryId", &E::entry_id), json::Field("kind", &E::kind),
                      json::Field("packId", &E::pack_id), json::Field("slug", &E::slug),
                      json::Field("title", &E::title));
};

// The document node the agent is to write.
struct AgentDocumentTarget {
  std::string write_mode;
  std::string document_id;
  std::string section_id;
  int64_t version = 0;

  using T = AgentDocumentTarget;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("writeMode", &T::write_mode), json::Field("documentId", &T::document_id),
      json::Field("sectionId", &T::section_id, json::kOmitEmpty),
      json::Field("version", &T::version, json::kOmitEmpty));
};

struct AgentRuntimeConfigSelection {
  std::string config_id;
  std::string source;
  std::string value;

  using S = AgentRuntimeConfigSelection;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("configId", &S::config_id, json::kOmitEmpty),
                      json::Field("source", &S::source, json::kOmitEmpty),
                      json::Field("value", &S::value, json::kOmitEmpty));
};

// An attachment of a message as the attachment store answers it. The release function,
// when set, frees a temporary copy of the file; whoever holds the list calls it once. Its
// JSON form is what the attachment endpoints answer: the flag, path and release stay on
// the server.
struct AgentAttachment {
  std::string asset_id;
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string kind;
  std::string url;
  std::string sha256;
  bool referenced = false;
  std::string file_path;
  std::function<void()> release;

  using A = AgentAttachment;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("assetId", &A::asset_id, json::kOmitEmpty), json::Field("id", &A::id),
      json::Field("name", &A::name), json::Field("mimeType", &A::mime_type),
      json::Field("sizeBytes", &A::size_bytes), json::Field("kind", &A::kind),
      json::Field("url", &A::url), json::Field("sha256", &A::sha256, json::kOmitEmpty));
};

struct AgentMessageRequest {
  std::string client_request_id;
  std::string message_id;
  std::string session_id;
  std::string project_id;
  std::string prompt;
  std::string display_prompt;
  std::optional<DisplayMetadata> display_metadata;
  std::string agent_tag;
  std::vector<AgentAttachment> resolved_attachments;
  std::string anchor_text;
  std::optional<AgentDocumentContext> document;
  std::vector<AgentDocumentContext> documents;
  std::vector<AgentAttachmentReference> attachments;
  std::vector<AgentReference> references;
  std::vector<AgentPromptPackEntryReference> prompt_pack_entries;
  std::optional<AgentDocumentTarget> target;
  std::string selection_text;
  AgentRuntimeConfigSelection model;
  AgentRuntimeConfigSelection reasoning;
  AgentRuntimeConfigSelection permission;
};

// True when the message gives the agent something to do: a prompt, selection or anchor
// text that is not blank, or at least one attachment or reference.
[[nodiscard]] bool HasAgentMessageWork(const AgentMessageRequest& request);

}  // namespace pluvo::service::agentcontracts
