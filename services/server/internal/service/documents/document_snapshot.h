// The stored form of a database document: a versioned JSON snapshot with the format word
// "quorvel-document", kept in document_contents.snapshot_json. The body splits the
// Markdown at its section-id markers, so a section's text is one stored block; schema 3
// adds the saved block identities. Later readers of stored rows depend on these bytes.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string json, EncodeDatabaseDocument(doc));
//   row.snapshot_json = json;
//   PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument back, DecodeDatabaseDocument(row));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/markdownblocks/block_records.h"
#include "services/server/internal/repository/documents/models.h"
#include "services/server/internal/repository/documents/snapshot_media.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documents {

inline constexpr std::string_view kDocumentSnapshotFormat = "quorvel-document";

// One stored block: the text before the first marker ("raw"), or the text under one
// marker ("section", with the marker's id); the marker line itself is not stored.
struct DocumentRawBlock {
  std::string id;
  std::string type;
  std::string format;
  std::string text;
  bool operator==(const DocumentRawBlock&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &DocumentRawBlock::id, json::kOmitEmpty),
                      json::Field("type", &DocumentRawBlock::type),
                      json::Field("format", &DocumentRawBlock::format),
                      json::Field("text", &DocumentRawBlock::text));
};

struct DocumentContentSnapshotData {
  std::vector<markdownblocks::DocumentBlockIdentity> block_identities;
  std::vector<std::string> asset_ids;
  std::string folder_id;
  std::string parent_id;
  std::string id;
  int64_t version = 0;
  std::string title;
  std::string category;
  std::vector<std::string> tags;
  std::vector<DocumentRawBlock> body;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("blockIdentities", &DocumentContentSnapshotData::block_identities,
                  json::kOmitEmpty),
      json::Field("assetIds", &DocumentContentSnapshotData::asset_ids, json::kOmitEmpty),
      json::Field("folderId", &DocumentContentSnapshotData::folder_id, json::kOmitEmpty),
      json::Field("parentId", &DocumentContentSnapshotData::parent_id, json::kOmitEmpty),
      json::Field("id", &DocumentContentSnapshotData::id),
      json::Field("version", &DocumentContentSnapshotData::version),
      json::Field("title", &DocumentContentSnapshotData::title),
      json::Field("category", &DocumentContentSnapshotData::category),
      json::Field("tags", &DocumentContentSnapshotData::tags),
      json::Field("body", &DocumentContentSnapshotData::body));
};

struct DocumentContentSnapshot {
  std::string format;
  int64_t schema_version = 0;  // 1 is read only; 2 without identities, 3 with them
  DocumentContentSnapshotData document;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("format", &DocumentContentSnapshot::format),
                      json::Field("schemaVersion", &DocumentContentSnapshot::schema_version),
                      json::Field("document", &DocumentContentSnapshot::document));
};

// The document_contents row a document is read from.
using DocumentContentRow = repository::documents::DocumentContentModel;

// The stored blocks of a Markdown text, split at the canonical markers outside code
// fences; never empty (an empty text is one raw block with empty text).
[[nodiscard]] std::vector<DocumentRawBlock> DatabaseDocumentBlocks(std::string_view markdown);

// The Markdown of a parsed snapshot, with canonical marker lines written back.
[[nodiscard]] Result<std::string> DatabaseDocumentMarkdown(const DocumentContentSnapshot& snapshot);

// How EncodeDatabaseDocument makes sure an identity list fits its text: by reading the text
// with it, or, for a list ReconcileBlockIdentities has just made from this very text, by
// checking the list alone, which spares parsing the Markdown once more.
enum class IdentityCheck { kReadBack, kMadeFromText };

// The snapshot JSON of a document: schema 3 when it carries an identity list (which must
// fit its text), else schema 2. The writer escapes < > & as \u003c \u003e \u0026.
[[nodiscard]] Result<std::string> EncodeDatabaseDocument(
    const documentrecords::WorkspaceDocument& doc, IdentityCheck check = IdentityCheck::kReadBack);
// The same, also giving what ReadSnapshotMedia reads from the snapshot, without reading it,
// and, when stored is given, the document DecodeDatabaseDocument reads back from it but for
// the columns of its row (sort order and time): left empty when only reading the snapshot
// tells (a text not in UTF-8, whose bytes the encoding replaced, or a body the decode
// refuses).
[[nodiscard]] Result<std::string> EncodeDatabaseDocument(
    const documentrecords::WorkspaceDocument& doc, IdentityCheck check,
    repository::documents::SnapshotMedia* media,
    std::optional<documentrecords::WorkspaceDocument>* stored = nullptr);

// The document of a stored row; the row's own id and version must match the snapshot's.
[[nodiscard]] Result<documentrecords::WorkspaceDocument> DecodeDatabaseDocument(
    const DocumentContentRow& row);

// The ids of the section blocks of a stored row, the ones DatabaseDocumentBlocks gives for
// its Markdown, read from the snapshot without assembling the Markdown. Fails as
// DecodeDatabaseDocument does.
[[nodiscard]] Result<std::vector<std::string>> DatabaseDocumentSectionIDs(
    const DocumentContentRow& row);

// The same ids from what EncodeDatabaseDocument (or ReadSnapshotMedia) gave for the row's
// snapshot, so that a write need not read back the row it has just encoded.
[[nodiscard]] std::vector<std::string> SnapshotSectionIDs(
    const repository::documents::SnapshotMedia& media);

// Lowercase hex SHA-256 of the Markdown content, as stored in documents.content_hash.
[[nodiscard]] std::string DocumentContentHash(std::string_view text);

}  // namespace pluvo::service::documents
