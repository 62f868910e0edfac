// The document records of a project as the document service stores and the web client
// and agents see them: WorkspaceDocument with its comments, workbench draft, generation
// artifact and derivation sources, and the folder record.
//
//   documentrecords::WorkspaceDocument doc;
//   doc.id = "ep-01";
//   doc.title = "第一集";
//   std::string body = json::Marshal(doc);   // {"id":"ep-01","title":"第一集","content":"",...}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/markdownblocks/block_records.h"

namespace pluvo::service::documentrecords {

struct DocumentTextRange {
  int64_t start = 0;
  int64_t end = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("start", &DocumentTextRange::start), json::Field("end", &DocumentTextRange::end));
};

struct TextAnchor {
  std::string quote;
  std::string context_before;
  std::string context_after;
  std::optional<DocumentTextRange> range;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("quote", &TextAnchor::quote),
                      json::Field("contextBefore", &TextAnchor::context_before),
                      json::Field("contextAfter", &TextAnchor::context_after),
                      json::Field("range", &TextAnchor::range, json::kOmitEmpty));
};

struct DocumentComment {
  std::string id;
  std::string document_id;
  std::string block_id;
  std::string anchor_text;
  TextAnchor anchor;
  std::string body;
  std::string author_id;
  std::string parent_comment_id;
  std::string created_at;
  std::string updated_at;
  bool resolved = false;
  std::string resolved_by;
  std::string resolved_at;
  std::string deleted_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentComment::id),
      json::Field("documentId", &DocumentComment::document_id, json::kOmitEmpty),
      json::Field("blockId", &DocumentComment::block_id, json::kOmitEmpty),
      json::Field("anchorText", &DocumentComment::anchor_text),
      json::Field("anchor", &DocumentComment::anchor), json::Field("body", &DocumentComment::body),
      json::Field("authorId", &DocumentComment::author_id, json::kOmitEmpty),
      json::Field("parentCommentId", &DocumentComment::parent_comment_id, json::kOmitEmpty),
      json::Field("createdAt", &DocumentComment::created_at),
      json::Field("updatedAt", &DocumentComment::updated_at, json::kOmitEmpty),
      json::Field("resolved", &DocumentComment::resolved),
      json::Field("resolvedBy", &DocumentComment::resolved_by, json::kOmitEmpty),
      json::Field("resolvedAt", &DocumentComment::resolved_at, json::kOmitEmpty),
      json::Field("deletedAt", &DocumentComment::deleted_at, json::kOmitEmpty));
};

// The editing draft an episode document links to.
struct DocumentWorkbenchDraft {
  std::string id;
  std::string document_id;
  std::string title;
  std::string kind;
  std::string created_at;
  std::string updated_at;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &DocumentWorkbenchDraft::id),
                      json::Field("documentId", &DocumentWorkbenchDraft::document_id),
                      json::Field("title", &DocumentWorkbenchDraft::title),
                      json::Field("kind", &DocumentWorkbenchDraft::kind),
                      json::Field("createdAt", &DocumentWorkbenchDraft::created_at),
                      json::Field("updatedAt", &DocumentWorkbenchDraft::updated_at));
};

struct WorkspaceDocumentArtifactSelection {
  std::string task_id;
  int64_t slot_index = 0;
  std::string asset_id;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("taskId", &WorkspaceDocumentArtifactSelection::task_id),
      json::Field("slotIndex", &WorkspaceDocumentArtifactSelection::slot_index),
      json::Field("assetId", &WorkspaceDocumentArtifactSelection::asset_id, json::kOmitEmpty));
};

// What a generation document produces: its type ("image", "video" or "prompt"), the model
// aimed at, the generation tasks run for it and the result chosen.
struct WorkspaceDocumentArtifact {
  std::string type;
  std::string target_model;
  std::vector<std::string> task_ids;
  std::optional<WorkspaceDocumentArtifactSelection> selected;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &WorkspaceDocumentArtifact::type),
      json::Field("targetModel", &WorkspaceDocumentArtifact::target_model, json::kOmitEmpty),
      json::Field("taskIds", &WorkspaceDocumentArtifact::task_ids, json::kOmitEmpty),
      json::Field("selected", &WorkspaceDocumentArtifact::selected, json::kOmitEmpty));
};

// One source of a derived document: a document, optionally one of its sections.
struct WorkspaceDocumentDerivedFrom {
  std::string document_id;
  std::string section_id;
  std::string content_hash;
  std::string usage;
  int64_t version = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &WorkspaceDocumentDerivedFrom::document_id),
      json::Field("sectionId", &WorkspaceDocumentDerivedFrom::section_id, json::kOmitEmpty),
      json::Field("contentHash", &WorkspaceDocumentDerivedFrom::content_hash, json::kOmitEmpty),
      json::Field("usage", &WorkspaceDocumentDerivedFrom::usage, json::kOmitEmpty),
      json::Field("version", &WorkspaceDocumentDerivedFrom::version, json::kOmitEmpty));
};

struct WorkspaceDocument;

// The JSON the encoder wrote for a document, kept with the document it was written from.
struct KeptDocumentEncoding {
  std::shared_ptr<const WorkspaceDocument> source;  // holds no kept encoding itself
  std::string json;
};

struct WorkspaceDocument {
  std::string id;
  std::string title;
  std::string filename;  // only documents read from an older Markdown tree have one
  std::string content;
  std::string category;
  std::string parent_id;
  std::string folder_id;
  int64_t sort_order = 0;
  std::vector<std::string> tags;
  std::string updated_at;
  bool is_dirty = false;
  int64_t version = 0;
  std::vector<DocumentComment> comments;  // always written, [] when empty
  std::optional<DocumentWorkbenchDraft> workbench_draft;
  std::optional<WorkspaceDocumentArtifact> artifact;
  std::vector<WorkspaceDocumentDerivedFrom> derived_from;
  // The saved identities of the blocks other than top-level headings. Never part of the
  // JSON; absent and present-but-empty differ: a present list, even an empty one, makes
  // every block account for its identity and the next stored snapshot carry identities.
  std::optional<std::vector<markdownblocks::DocumentBlockIdentity>> block_identities;
  // The bytes of the stored row's document as the decoded rows keep them, never part of
  // the JSON: they are written in place of encoding this document again only while it
  // still encodes like the one they were written from, so a changed copy is encoded anew.
  std::shared_ptr<const KeptDocumentEncoding> kept_encoding;
  [[nodiscard]] const std::string* KeptEncoding() const;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &WorkspaceDocument::id), json::Field("title", &WorkspaceDocument::title),
      json::Field("filename", &WorkspaceDocument::filename, json::kOmitEmpty),
      json::Field("content", &WorkspaceDocument::content),
      json::Field("category", &WorkspaceDocument::category, json::kOmitEmpty),
      json::Field("parentId", &WorkspaceDocument::parent_id, json::kOmitEmpty),
      json::Field("folderId", &WorkspaceDocument::folder_id, json::kOmitEmpty),
      json::Field("sortOrder", &WorkspaceDocument::sort_order),
      json::Field("tags", &WorkspaceDocument::tags, json::kOmitEmpty),
      json::Field("updatedAt", &WorkspaceDocument::updated_at),
      json::Field("isDirty", &WorkspaceDocument::is_dirty),
      json::Field("version", &WorkspaceDocument::version),
      json::Field("comments", &WorkspaceDocument::comments),
      json::Field("workbenchDraft", &WorkspaceDocument::workbench_draft, json::kOmitEmpty),
      json::Field("artifact", &WorkspaceDocument::artifact, json::kOmitEmpty),
      json::Field("derivedFrom", &WorkspaceDocument::derived_from, json::kOmitEmpty));
};

inline const std::string* WorkspaceDocument::KeptEncoding() const {
  if (!kept_encoding || !kept_encoding->source) return nullptr;
  return json::SameEncoding(*kept_encoding->source, *this) ? &kept_encoding->json : nullptr;
}

// A folder of a project's document tree.
struct DocumentFolder {
  std::string id;
  std::string name;
  std::string parent_id;  // empty at the root
  int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &DocumentFolder::id), json::Field("name", &DocumentFolder::name),
      json::Field("parentId", &DocumentFolder::parent_id, json::kOmitEmpty),
      json::Field("sortOrder", &DocumentFolder::sort_order),
      json::Field("createdAt", &DocumentFolder::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &DocumentFolder::updated_at, json::kOmitEmpty));
};

}  // namespace pluvo::service::documentrecords
