// The history of documents and sections: past versions, one version, a diff and the
// restore of a version. No history is kept in this build, so every read fails with
// ErrDocumentHistoryUnavailable and every restore with ErrDocumentsReadOnly, after the
// service's initialisation error; the answer shapes stay those a kept history would give.
//
//   Result<DocumentHistoryResponse> items = ListDocumentHistory(*docs, ctx, project, doc, 50);
//   if (Is(items.error(), ErrDocumentHistoryUnavailable)) ...   // answered 503
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/documentrecords/workspace_state.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

// One entry of a document's history list. It describes a change without carrying the document
// text; the text belongs to DocumentVersion, which is asked for by hash.
struct HistoryItem {
  std::string hash;
  std::string summary;
  std::string message;
  std::string project_id;
  std::string source;
  std::string operation;
  // A list, since one change may touch several documents. Unlike the project id, source and
  // operation, this key and paths are not marked kOmitEmpty, so clients can count on finding them
  // even when the lists are empty.
  std::vector<std::string> document_ids;
  std::vector<std::string> paths;
  Time created_at;
  // The strings here are the names clients see, kept apart from the member names: project_id
  // travels as projectId. A new member needs its own entry to reach the JSON, and renaming a
  // member leaves the wire name alone as long as the string stays.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("hash", &HistoryItem::hash), json::Field("summary", &HistoryItem::summary),
      json::Field("message", &HistoryItem::message),
      json::Field("projectId", &HistoryItem::project_id, json::kOmitEmpty),
      json::Field("source", &HistoryItem::source, json::kOmitEmpty),
      json::Field("operation", &HistoryItem::operation, json::kOmitEmpty),
      json::Field("documentIds", &HistoryItem::document_ids),
      json::Field("paths", &HistoryItem::paths),
      json::Field("createdAt", &HistoryItem::created_at));
};

// Repeats the project and document it belongs to, so a client can match the answer to its request
// even when items is empty.
struct DocumentHistoryResponse {
  std::string project_id;
  std::string document_id;
  std::vector<HistoryItem> items;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &DocumentHistoryResponse::project_id),
                      json::Field("documentId", &DocumentHistoryResponse::document_id),
                      json::Field("items", &DocumentHistoryResponse::items));
};

// A document as it stood at one version, with its full content as well as its title, category and
// tags. It serves both as the single version answer and as the two sides of a diff.
struct DocumentVersion {
  std::string hash;
  // Left out of the JSON when empty, so a version without a parent has no parentHash key rather
  // than an empty one.
  std::string parent_hash;
  std::string document_id;
  std::string title;
  std::string category;
  std::vector<std::string> tags;
  std::string content;
  std::string path;
  Time created_at;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("hash", &DocumentVersion::hash),
                      json::Field("parentHash", &DocumentVersion::parent_hash, json::kOmitEmpty),
                      json::Field("documentId", &DocumentVersion::document_id),
                      json::Field("title", &DocumentVersion::title),
                      json::Field("category", &DocumentVersion::category, json::kOmitEmpty),
                      json::Field("tags", &DocumentVersion::tags),
                      json::Field("content", &DocumentVersion::content),
                      json::Field("path", &DocumentVersion::path),
                      json::Field("createdAt", &DocumentVersion::created_at));
};

struct DocumentHistoryVersionResponse {
  std::string project_id;
  std::string document_id;
  DocumentVersion version;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &DocumentHistoryVersionResponse::project_id),
                      json::Field("documentId", &DocumentHistoryVersionResponse::document_id),
                      json::Field("version", &DocumentHistoryVersionResponse::version));
};

// One line of a diff, with its place on the old side, the new side or both.
struct DiffLine {
  std::string type;
  // Zero stands for no line on that side, and the key is then dropped: old_line 0 with new_line 12
  // gives newLine 12 and no oldLine. Real line numbers must therefore start at 1, or the first
  // line would lose its number.
  int64_t old_line = 0;
  int64_t new_line = 0;
  std::string text;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &DiffLine::type),
                      json::Field("oldLine", &DiffLine::old_line, json::kOmitEmpty),
                      json::Field("newLine", &DiffLine::new_line, json::kOmitEmpty),
                      json::Field("text", &DiffLine::text));
};

// Holds both whole versions beside the compared lines, so a client can show either side without
// asking for it separately.
struct DocumentDiff {
  std::string document_id;
  // Optional because there may be no earlier version to compare with; the from key is then absent,
  // while to is always filled in.
  std::optional<DocumentVersion> from;
  DocumentVersion to;
  std::vector<DiffLine> lines;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &DocumentDiff::document_id),
      json::Field("from", &DocumentDiff::from, json::kOmitEmpty),
      json::Field("to", &DocumentDiff::to), json::Field("lines", &DocumentDiff::lines));
};

// The document id appears here, in the diff and in each version inside it. Nothing in these types
// keeps the copies equal, so code that fills them must set them all from the same document.
struct DocumentHistoryDiffResponse {
  std::string project_id;
  std::string document_id;
  DocumentDiff diff;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &DocumentHistoryDiffResponse::project_id),
                      json::Field("documentId", &DocumentHistoryDiffResponse::document_id),
                      json::Field("diff", &DocumentHistoryDiffResponse::diff));
};

// One past state of a section. Unlike HistoryItem it carries the content itself, which matters
// because no call here fetches a single section version.
struct DocumentSectionHistoryItem {
  std::string hash;
  std::string summary;
  std::string source;
  std::string operation;
  std::string title;
  std::string content;
  // Separate from hash: this one belongs to the content, while hash names the history entry.
  std::string content_hash;
  Time created_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("hash", &DocumentSectionHistoryItem::hash),
      json::Field("summary", &DocumentSectionHistoryItem::summary),
      json::Field("source", &DocumentSectionHistoryItem::source, json::kOmitEmpty),
      json::Field("operation", &DocumentSectionHistoryItem::operation, json::kOmitEmpty),
      json::Field("title", &DocumentSectionHistoryItem::title),
      json::Field("content", &DocumentSectionHistoryItem::content),
      json::Field("contentHash", &DocumentSectionHistoryItem::content_hash),
      json::Field("createdAt", &DocumentSectionHistoryItem::created_at));
};

// The section id is repeated next to the document id, since a section is addressed through its
// document.
struct DocumentSectionHistoryResponse {
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::vector<DocumentSectionHistoryItem> items;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &DocumentSectionHistoryResponse::project_id),
                      json::Field("documentId", &DocumentSectionHistoryResponse::document_id),
                      json::Field("sectionId", &DocumentSectionHistoryResponse::section_id),
                      json::Field("items", &DocumentSectionHistoryResponse::items));
};

// Shared by document and section restores. It pairs the restored document with the state of the
// workspace documents, so a client can refresh both from one answer.
struct DocumentHistoryRestoreResponse {
  documentrecords::WorkspaceDocument document;
  documentrecords::WorkspaceDocumentsResponse state;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("document", &DocumentHistoryRestoreResponse::document),
                      json::Field("state", &DocumentHistoryRestoreResponse::state));
};

// The body of both restores.
struct RestoreDocumentHistoryRequest {
  // The version the caller believes is current, as in the ordinary document writes. It starts at 0
  // and is encoded even then, because the field has no omit option.
  int64_t expected_version = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("expectedVersion", &RestoreDocumentHistoryRequest::expected_version));
};
using RestoreDocumentSectionHistoryRequest = RestoreDocumentHistoryRequest;

// The Result must be looked at, as nodiscard asks, because failure is reported only through it.
[[nodiscard]] Result<DocumentHistoryResponse> ListDocumentHistory(const Service& documents,
                                                                  const Context& ctx,
                                                                  std::string_view project_id,
                                                                  std::string_view document_id,
                                                                  int64_t limit);
[[nodiscard]] Result<DocumentHistoryVersionResponse> GetDocumentHistoryVersion(
    const Service& documents, const Context& ctx, std::string_view project_id,
    std::string_view document_id, std::string_view commit_hash);
// Both hashes are string views, so swapping them compiles without complaint: commit_hash comes
// first and from_hash, the side compared against, comes last.
[[nodiscard]] Result<DocumentHistoryDiffResponse> GetDocumentHistoryDiff(
    const Service& documents, const Context& ctx, std::string_view project_id,
    std::string_view document_id, std::string_view commit_hash, std::string_view from_hash);
// Takes the service as const, like the reads, so this signature alone does not show that a restore
// is meant as a write.
[[nodiscard]] Result<DocumentHistoryRestoreResponse> RestoreDocumentHistoryVersion(
    const Service& documents, const Context& ctx, std::string_view project_id,
    std::string_view document_id, std::string_view commit_hash,
    const RestoreDocumentHistoryRequest& request);
[[nodiscard]] Result<DocumentSectionHistoryResponse> ListDocumentSectionHistory(
    const Service& documents, const Context& ctx, std::string_view project_id,
    std::string_view document_id, std::string_view section_id, int64_t limit);
// The section id comes before the commit hash. All the ids share one type, so the compiler cannot
// catch a wrong order.
[[nodiscard]] Result<DocumentHistoryRestoreResponse> RestoreDocumentSectionHistoryVersion(
    const Service& documents, const Context& ctx, std::string_view project_id,
    std::string_view document_id, std::string_view section_id, std::string_view commit_hash,
    const RestoreDocumentSectionHistoryRequest& request);

}  // namespace pluvo::service::documents
