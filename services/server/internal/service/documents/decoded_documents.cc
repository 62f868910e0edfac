#include "services/server/internal/service/documents/decoded_documents.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "packages/base/json.h"

namespace pluvo::service::documents {
namespace {

bool SameKeys(const DocumentContentRow& a, const DocumentContentRow& b) {
  return a.version == b.version && a.sort_order == b.sort_order && a.created_at == b.created_at &&
         a.updated_at == b.updated_at && a.project_id == b.project_id &&
         a.document_id == b.document_id;
}

bool SameRow(const DocumentContentRow& a, const DocumentContentRow& b) {
  return SameKeys(a, b) && a.snapshot_json == b.snapshot_json;
}

// About what a read holds: its blocks' texts and ids, and the strings' own size.
size_t ReadBytes(const mcp::documents::VersionedBlocks& read) {
  size_t bytes = 0;
  for (const mcp::documents::DocumentBlock& b : read.blocks) {
    bytes += sizeof(b) + b.markdown.size() + b.summary.size() + b.hash.size() + b.block_id.size() +
             b.parent_block_id.size() + b.kind.size();
    for (const std::string& child : b.child_block_ids) bytes += sizeof(child) + child.size();
  }
  for (const mcp::documents::MarkdownHeading& h : read.outline) bytes += sizeof(h) + h.text.size();
  return bytes;
}

}  // namespace

std::shared_ptr<const DecodedDocuments::Entry> DecodedDocuments::Find(
    const DocumentContentRow& row) const {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key(row.project_id, row.document_id));
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  return SameRow(entry->row, row) ? entry : nullptr;
}

void DecodedDocuments::Keep(Entry fresh) {
  if (fresh.Bytes() > budget_) return;
  std::lock_guard lock(mu_);
  Key key(fresh.row.project_id, fresh.row.document_id);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const Entry& old = *it->second;
    // Whatever the entry of the same row already knew stays known.
    if (SameRow(old.row, fresh.row)) {
      if (!fresh.document) fresh.document = old.document;
      if (!fresh.section_ids) fresh.section_ids = old.section_ids;
      if (!fresh.blocks) {
        fresh.blocks = old.blocks;
        fresh.blocks_bytes = old.blocks_bytes;
      }
    }
    if (fresh.Bytes() > budget_) return;
    held_bytes_ -= old.Bytes();
    entries_.erase(it);
  }
  auto entry = std::make_shared<const Entry>(std::move(fresh));
  held_bytes_ += entry->Bytes();
  entries_.emplace(std::move(key), entry);
  if (held_bytes_ > budget_) {
    entries_.clear();
    held_bytes_ = 0;
  }
}

std::vector<std::shared_ptr<const DecodedDocuments::Entry>> DecodedDocuments::Held(
    const std::vector<DocumentContentRow>& rows) const {
  std::vector<std::shared_ptr<const Entry>> held(rows.size());
  {
    std::lock_guard lock(mu_);
    // A listing is one project's: its entries are one run of the map, in document order,
    // where each row is found by its document id alone.
    const bool one_project =
        !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](const DocumentContentRow& r) {
          return r.project_id == rows.front().project_id;
        });
    if (one_project) {
      // Hashed: ids of one project mostly share a long prefix, which makes every compare
      // of a sorted search run through it.
      const std::string& project_id = rows.front().project_id;
      std::unordered_map<std::string_view, const std::shared_ptr<const Entry>*> project;
      project.reserve(rows.size());
      for (auto it = entries_.lower_bound(Key(project_id, std::string()));
           it != entries_.end() && it->first.first == project_id; ++it) {
        project.emplace(it->first.second, &it->second);
      }
      for (size_t i = 0; i < rows.size(); ++i) {
        auto found = project.find(rows[i].document_id);
        if (found != project.end()) held[i] = *found->second;
      }
    } else {
      for (size_t i = 0; i < rows.size(); ++i) {
        auto it = entries_.find(Key(rows[i].project_id, rows[i].document_id));
        if (it != entries_.end()) held[i] = it->second;
      }
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (held[i] && !SameKeys(held[i]->row, rows[i])) held[i] = nullptr;
  }
  return held;
}

std::vector<size_t> DecodedDocuments::FillSnapshots(std::vector<DocumentContentRow>& rows) const {
  const std::vector<std::shared_ptr<const Entry>> held = Held(rows);
  std::vector<size_t> unknown;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!held[i]) {
      unknown.push_back(i);
      continue;
    }
    rows[i].snapshot_json = held[i]->row.snapshot_json;
  }
  return unknown;
}

ListedRows DecodedDocuments::Fill(std::vector<DocumentContentRow> rows) const {
  ListedRows listed;
  listed.held_ = Held(rows);
  listed.rows_ = std::move(rows);
  for (size_t i = 0; i < listed.held_.size(); ++i) {
    if (!listed.held_[i]) listed.unknown_.push_back(i);
  }
  return listed;
}

Result<records::WorkspaceDocument> DecodedDocuments::Decode(const ListedRows& listed, size_t i) {
  const std::shared_ptr<const Entry>& entry = listed.held_[i];
  if (!entry || !entry->document) return Decode(listed.row(i));
  records::WorkspaceDocument doc = *entry->document->source;
  doc.kept_encoding = entry->document;
  return doc;
}

Result<std::shared_ptr<const std::vector<std::string>>> DecodedDocuments::SectionIDs(
    const ListedRows& listed, size_t i) {
  const std::shared_ptr<const Entry>& entry = listed.held_[i];
  if (entry && entry->section_ids) return entry->section_ids;
  return SectionIDs(listed.row(i));
}

Result<records::WorkspaceDocument> DecodedDocuments::Decode(const DocumentContentRow& row) {
  std::shared_ptr<const Entry> entry = Find(row);
  std::shared_ptr<const records::KeptDocumentEncoding> kept = entry ? entry->document : nullptr;
  if (!kept) {
    PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocument decoded, DecodeDatabaseDocument(row));
    return KeepDecoded(row, std::move(decoded));
  }
  records::WorkspaceDocument doc = *kept->source;
  doc.kept_encoding = std::move(kept);
  return doc;
}

Result<records::WorkspaceDocument> DecodedDocuments::KeepWritten(
    const DocumentContentRow& row, std::optional<records::WorkspaceDocument> stored,
    std::shared_ptr<const mcp::documents::VersionedBlocks> blocks) {
  if (!stored) {
    Result<records::WorkspaceDocument> decoded = Decode(row);
    if (decoded.ok() && blocks) KeepBlocks(row, std::move(blocks));
    return decoded;
  }
  // One entry for the document and the blocks: the row is copied and compared once.
  return KeepDecoded(row, std::move(stored).value(), std::move(blocks));
}

std::shared_ptr<const records::KeptDocumentEncoding> DecodedDocuments::KeepEncoded(
    const DocumentContentRow& row, records::WorkspaceDocument decoded,
    std::shared_ptr<const mcp::documents::VersionedBlocks> blocks) {
  auto source = std::make_shared<const records::WorkspaceDocument>(std::move(decoded));
  // Encoded once per stored row: every answer that holds the document splices this in.
  auto kept = std::make_shared<const records::KeptDocumentEncoding>(
      records::KeptDocumentEncoding{source, json::Marshal(*source)});
  const size_t blocks_bytes = blocks ? ReadBytes(*blocks) : 0;
  Keep(Entry{
      .row = row, .document = kept, .blocks = std::move(blocks), .blocks_bytes = blocks_bytes});
  return kept;
}

records::WorkspaceDocument DecodedDocuments::KeepDecoded(
    const DocumentContentRow& row, records::WorkspaceDocument decoded,
    std::shared_ptr<const mcp::documents::VersionedBlocks> blocks) {
  std::shared_ptr<const records::KeptDocumentEncoding> kept =
      KeepEncoded(row, std::move(decoded), std::move(blocks));
  records::WorkspaceDocument doc = *kept->source;
  doc.kept_encoding = std::move(kept);
  return doc;
}

Result<std::shared_ptr<const records::KeptDocumentEncoding>> DecodedDocuments::Kept(
    const ListedRows& listed, size_t i) {
  const std::shared_ptr<const Entry>& entry = listed.held_[i];
  if (entry && entry->document) return entry->document;
  const DocumentContentRow& row = listed.row(i);
  std::shared_ptr<const Entry> found = Find(row);
  if (found && found->document) return found->document;
  PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocument decoded, DecodeDatabaseDocument(row));
  return KeepEncoded(row, std::move(decoded));
}

Result<std::shared_ptr<const std::vector<std::string>>> DecodedDocuments::SectionIDs(
    const DocumentContentRow& row) {
  std::shared_ptr<const Entry> entry = Find(row);
  if (entry && entry->section_ids) return entry->section_ids;
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> read, DatabaseDocumentSectionIDs(row));
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(read));
  Keep(Entry{.row = row, .section_ids = ids});
  return ids;
}

void DecodedDocuments::KeepBlocks(const DocumentContentRow& row,
                                  std::shared_ptr<const mcp::documents::VersionedBlocks> blocks) {
  const size_t bytes = ReadBytes(*blocks);
  Keep(Entry{.row = row, .blocks = std::move(blocks), .blocks_bytes = bytes});
}

std::shared_ptr<const mcp::documents::VersionedBlocks> DecodedDocuments::Blocks(
    const DocumentContentRow& row) const {
  std::shared_ptr<const Entry> entry = Find(row);
  return entry ? entry->blocks : nullptr;
}

std::shared_ptr<records::KeptRuns> DecodedDocuments::Runs(const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(),
                         [&](const auto& slot) { return slot.first == project_id; });
  if (it == runs_.end()) {
    if (runs_.size() == kRunProjects) runs_.pop_back();
    runs_.insert(runs_.begin(), {project_id, std::make_shared<records::KeptRuns>()});
  } else {
    std::rotate(runs_.begin(), it, it + 1);
  }
  return runs_.front().second;
}

}  // namespace pluvo::service::documents
