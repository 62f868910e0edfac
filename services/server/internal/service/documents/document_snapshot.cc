#include "services/server/internal/service/documents/document_snapshot.h"

#include <set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/utf8.h"
#include "packages/markdownblocks/versioned_blocks.h"
#include "services/server/internal/service/documentrecords/document_media_ids.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents {
namespace {

constexpr std::string_view kMarkdownFormat = "markdown";

// Every media reference holds a '/', written as itself or as a character reference to it
// ("&sol;", or a numeric one): a block with none of these holds no reference, and is not
// parsed again for one. Prose with a bare '&' is common, so '&' alone does not count.
bool MayHoldMediaReference(std::string_view block_text) {
  return block_text.find('/') != std::string_view::npos ||
         block_text.find("&#") != std::string_view::npos ||
         block_text.find("&sol;") != std::string_view::npos;
}

Result<std::string> SectionedMarkdown(const std::vector<DocumentRawBlock>& body) {
  if (body.empty()) return Error("unsupported document body version");
  std::set<std::string_view> seen;
  std::string out;
  size_t size = 0;
  for (const DocumentRawBlock& block : body) {
    size += block.text.size() + block.id.size() + 32;  // a marker line is about 22 bytes more
  }
  out.reserve(size);
  for (size_t i = 0; i < body.size(); ++i) {
    const DocumentRawBlock& block = body[i];
    if (block.format != kMarkdownFormat) return Error("unsupported document block format");
    if (i > 0) out += '\n';
    if (block.type == "raw") {
      if (!block.id.empty()) return Error("raw block cannot own a section ID");
      out += block.text;
    } else if (block.type == "section") {
      if (!sections::IsCanonicalID(block.id) || !seen.insert(block.id).second) {
        return Error("invalid or repeated section ID");
      }
      out += sections::FormatSectionMarker(block.id);
      out += '\n';
      out += block.text;
    } else {
      return Errorf("unsupported document block type %q", block.type);
    }
  }
  return out;
}

// Every text of the snapshot reads back from its JSON unchanged when it is valid UTF-8:
// the encoder replaces only bytes that are not.
// Block texts are pieces of the document's text cut at line ends, so when that text is valid
// (text_valid) so is each of them.
bool ReadsBackUnchanged(const DocumentContentSnapshotData& data, bool text_valid) {
  if (!utf8::Valid(data.id) || !utf8::Valid(data.title) || !utf8::Valid(data.category) ||
      !utf8::Valid(data.parent_id) || !utf8::Valid(data.folder_id)) {
    return false;
  }
  for (const std::string& tag : data.tags) {
    if (!utf8::Valid(tag)) return false;
  }
  for (const DocumentRawBlock& block : data.body) {
    if (!utf8::Valid(block.id) || !utf8::Valid(block.type) || !utf8::Valid(block.format) ||
        (!text_valid && !utf8::Valid(block.text))) {
      return false;
    }
  }
  for (const markdownblocks::DocumentBlockIdentity& identity : data.block_identities) {
    if (!utf8::Valid(identity.block_id) || !utf8::Valid(identity.kind) ||
        !utf8::Valid(identity.hash)) {
      return false;
    }
  }
  return true;
}

// The document DecodeDatabaseDocument reads from the snapshot just encoded, less the row's
// columns; empty when that needs the JSON itself.
// The snapshot was encoded already: its identities and tags are taken, not copied.
std::optional<documentrecords::WorkspaceDocument> StoredDocument(DocumentContentSnapshot& snapshot,
                                                                 bool text_valid) {
  DocumentContentSnapshotData& data = snapshot.document;
  if (!ReadsBackUnchanged(data, text_valid)) return std::nullopt;
  Result<std::string> markdown = DatabaseDocumentMarkdown(snapshot);
  if (!markdown.ok()) return std::nullopt;
  documentrecords::WorkspaceDocument doc;
  doc.id = data.id;
  doc.title = data.title;
  doc.category = data.category;
  doc.parent_id = data.parent_id;
  doc.folder_id = data.folder_id;
  doc.tags = std::move(data.tags);
  doc.content = std::move(markdown).value();
  doc.version = data.version;
  if (snapshot.schema_version == 3) doc.block_identities = std::move(data.block_identities);
  return doc;
}

}  // namespace

std::vector<DocumentRawBlock> DatabaseDocumentBlocks(std::string_view markdown) {
  std::vector<DocumentRawBlock> out;
  // The lines of a block follow one another in the text, so its text is one piece of it,
  // [text_begin, text_end): no line is held on its own.
  bool gathered = false;
  size_t text_begin = 0;
  size_t text_end = 0;
  std::string current;
  auto emit = [&] {
    if (!gathered && current.empty()) return;
    out.push_back({current, current.empty() ? "raw" : "section", std::string(kMarkdownFormat),
                   gathered ? std::string(markdown.substr(text_begin, text_end - text_begin))
                            : std::string()});
    gathered = false;
  };
  sections::FenceState fence;
  size_t start = 0;
  while (true) {
    size_t newline = markdown.find('\n', start);
    std::string_view line = markdown.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    // A marker counts only when no fence is open before the line is read; the fence state
    // sees every line, marker lines included.
    bool outside = !fence.open;
    fence.Update(line);
    std::string id = outside ? sections::CanonicalIDFromLine(line) : "";
    if (!id.empty()) {
      emit();
      current = std::move(id);
    } else {
      if (!gathered) text_begin = start;
      gathered = true;
      text_end = start + line.size();
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  emit();
  if (out.empty()) {
    out.push_back({"", "raw", std::string(kMarkdownFormat), std::string(markdown)});
  }
  return out;
}

Result<std::string> DatabaseDocumentMarkdown(const DocumentContentSnapshot& snapshot) {
  const std::vector<DocumentRawBlock>& body = snapshot.document.body;
  switch (snapshot.schema_version) {
    case 1:
      if (body.size() != 1 || body[0].type != "raw" || body[0].format != kMarkdownFormat) {
        return Error("invalid version 1 document body");
      }
      return body[0].text;
    case 2:
    case 3:
      return SectionedMarkdown(body);
    default:
      return Error("unsupported document body version");
  }
}

Result<std::string> EncodeDatabaseDocument(const documentrecords::WorkspaceDocument& doc,
                                           IdentityCheck check) {
  return EncodeDatabaseDocument(doc, check, nullptr);
}

Result<std::string> EncodeDatabaseDocument(
    const documentrecords::WorkspaceDocument& doc, IdentityCheck check,
    repository::documents::SnapshotMedia* media,
    std::optional<documentrecords::WorkspaceDocument>* stored) {
  DocumentContentSnapshot snapshot;
  snapshot.format = std::string(kDocumentSnapshotFormat);
  snapshot.schema_version = 2;
  if (doc.block_identities.has_value()) {
    // Identities that no longer fit the text would make the stored row unreadable.
    if (check == IdentityCheck::kMadeFromText) {
      PLUVO_TRY(markdownblocks::CheckSavedIdentities(*doc.block_identities));
    } else {
      Result<markdownblocks::VersionedBlocks> read =
          markdownblocks::ReadVersionedBlocks({.id = doc.id,
                                               .version = doc.version,
                                               .content = doc.content,
                                               .block_identities = &*doc.block_identities});
      if (!read.ok()) return read.error();
    }
    snapshot.schema_version = 3;
    snapshot.document.block_identities = *doc.block_identities;
  }
  DocumentContentSnapshotData& data = snapshot.document;
  data.asset_ids = documentrecords::DocumentMediaIDs(doc.content);
  data.folder_id = doc.folder_id;
  data.parent_id = doc.parent_id;
  data.id = doc.id;
  data.version = doc.version;
  data.title = doc.title;
  data.category = doc.category;
  data.tags = documentrecords::NormalizeDocumentTags(doc.tags);
  data.body = DatabaseDocumentBlocks(doc.content);
  // Sized up front for the text and about 160 bytes an identity: a snapshot of a large
  // document grown as it is written was copied a dozen times on the way, and its discarded
  // buffers left holes for the next write to fault in again.
  const size_t size_hint = doc.content.size() + doc.content.size() / 8 +
                           (doc.block_identities ? doc.block_identities->size() * 160 : 0) + 1024;
  PLUVO_ASSIGN_OR_RETURN(std::string json, json::MarshalCheckedSized(snapshot, size_hint));
  const bool text_valid = utf8::Valid(doc.content);
  if (stored) *stored = StoredDocument(snapshot, text_valid);
  if (media && !text_valid) {
    // The encoding replaced what is not UTF-8, so only the stored text tells.
    PLUVO_ASSIGN_OR_RETURN(*media, repository::documents::ReadSnapshotMedia(json));
  } else if (media) {
    // Texts of valid UTF-8 read back from the snapshot unchanged.
    media->asset_ids = data.asset_ids;
    media->blocks.clear();
    media->blocks.reserve(data.body.size());
    for (const DocumentRawBlock& block : data.body) {
      media->blocks.push_back({.block_id = block.id,
                               .media_ids = MayHoldMediaReference(block.text)
                                                ? domain::documents::BlockMediaIDs(block.text)
                                                : std::vector<std::string>()});
    }
  }
  return json;
}

Result<documentrecords::WorkspaceDocument> DecodeDatabaseDocument(const DocumentContentRow& row) {
  DocumentContentSnapshot snapshot;
  // Rows written by a later build may carry keys this one does not know.
  if (Error err =
          json::UnmarshalComplete(row.snapshot_json, &snapshot, {.allow_unknown_fields = true})) {
    return Errorf("reading document %s: %w", row.document_id, err);
  }
  if (snapshot.format != kDocumentSnapshotFormat || snapshot.document.id != row.document_id ||
      snapshot.document.version != row.version) {
    return Errorf("unsupported stored document format: %s", row.document_id);
  }
  Result<std::string> markdown = DatabaseDocumentMarkdown(snapshot);
  if (!markdown.ok()) return Errorf("reading document %s: %w", row.document_id, markdown.error());
  DocumentContentSnapshotData& data = snapshot.document;
  documentrecords::WorkspaceDocument doc;
  doc.id = std::move(data.id);
  doc.title = std::move(data.title);
  doc.category = std::move(data.category);
  doc.parent_id = std::move(data.parent_id);
  doc.folder_id = std::move(data.folder_id);
  doc.tags = std::move(data.tags);
  doc.content = std::move(markdown).value();
  doc.sort_order = row.sort_order;
  doc.version = row.version;
  doc.updated_at = FormatRFC3339Nano(row.updated_at);
  if (snapshot.schema_version == 3) doc.block_identities = std::move(data.block_identities);
  return doc;
}

Result<std::vector<std::string>> DatabaseDocumentSectionIDs(const DocumentContentRow& row) {
  DocumentContentSnapshot snapshot;
  if (Error err =
          json::UnmarshalComplete(row.snapshot_json, &snapshot, {.allow_unknown_fields = true})) {
    return Errorf("reading document %s: %w", row.document_id, err);
  }
  if (snapshot.format != kDocumentSnapshotFormat || snapshot.document.id != row.document_id ||
      snapshot.document.version != row.version) {
    return Errorf("unsupported stored document format: %s", row.document_id);
  }
  std::vector<DocumentRawBlock> blocks;
  if (snapshot.schema_version == 1) {
    // The whole text is one raw block: its markers were never split out.
    Result<std::string> markdown = DatabaseDocumentMarkdown(snapshot);
    if (!markdown.ok()) return Errorf("reading document %s: %w", row.document_id, markdown.error());
    blocks = DatabaseDocumentBlocks(*markdown);
  } else if (snapshot.schema_version != 2 && snapshot.schema_version != 3) {
    return Errorf("reading document %s: unsupported document body version", row.document_id);
  } else {
    blocks = std::move(snapshot.document.body);
  }
  std::vector<std::string> ids;
  for (DocumentRawBlock& block : blocks) {
    if (!block.id.empty()) ids.push_back(std::move(block.id));
  }
  return ids;
}

std::vector<std::string> SnapshotSectionIDs(const repository::documents::SnapshotMedia& media) {
  // The media names every block of the body in order, the raw ones with an empty id.
  std::vector<std::string> ids;
  for (const repository::documents::SnapshotBlockMedia& block : media.blocks) {
    if (!block.block_id.empty()) ids.push_back(block.block_id);
  }
  return ids;
}

std::string DocumentContentHash(std::string_view text) { return crypto::Sha256Hex(text); }

}  // namespace pluvo::service::documents
