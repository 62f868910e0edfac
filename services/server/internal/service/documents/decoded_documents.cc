#include "services/server/internal/service/documents/decoded_documents.h"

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

void DecodedDocuments::Keep(const DocumentContentRow& row,
                            std::shared_ptr<const records::KeptDocumentEncoding> doc,
                            std::shared_ptr<const std::vector<std::string>> ids) {
  auto entry = std::make_shared<const Entry>(Entry{row, std::move(doc), std::move(ids)});
  if (entry->Bytes() > budget_) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(Key(row.project_id, row.document_id), entry);
  if (!inserted) {
    const Entry& old = *it->second;
    // Whatever the entry of the same row already knew stays known.
    if (SameRow(old.row, row) && (!entry->document || !entry->section_ids)) {
      entry = std::make_shared<const Entry>(
          Entry{row, entry->document ? entry->document : old.document,
                entry->section_ids ? entry->section_ids : old.section_ids});
    }
    held_bytes_ -= old.Bytes();
    it->second = entry;
  }
  held_bytes_ += entry->Bytes();
  if (held_bytes_ > budget_) {
    entries_.clear();
    held_bytes_ = 0;
  }
}

std::vector<size_t> DecodedDocuments::FillSnapshots(std::vector<DocumentContentRow>& rows) const {
  std::vector<std::shared_ptr<const Entry>> held(rows.size());
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < rows.size(); ++i) {
      auto it = entries_.find(Key(rows[i].project_id, rows[i].document_id));
      if (it != entries_.end()) held[i] = it->second;
    }
  }
  std::vector<size_t> unknown;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!held[i] || !SameKeys(held[i]->row, rows[i])) {
      unknown.push_back(i);
      continue;
    }
    rows[i].snapshot_json = held[i]->row.snapshot_json;
  }
  return unknown;
}

Result<records::WorkspaceDocument> DecodedDocuments::Decode(const DocumentContentRow& row) {
  std::shared_ptr<const Entry> entry = Find(row);
  std::shared_ptr<const records::KeptDocumentEncoding> kept = entry ? entry->document : nullptr;
  if (!kept) {
    PLUVO_ASSIGN_OR_RETURN(records::WorkspaceDocument decoded, DecodeDatabaseDocument(row));
    auto source = std::make_shared<const records::WorkspaceDocument>(std::move(decoded));
    // Encoded once per stored row: every answer that holds the document splices this in.
    kept = std::make_shared<const records::KeptDocumentEncoding>(
        records::KeptDocumentEncoding{source, json::Marshal(*source)});
    Keep(row, kept, entry ? entry->section_ids : nullptr);
  }
  records::WorkspaceDocument doc = *kept->source;
  doc.kept_encoding = std::move(kept);
  return doc;
}

Result<std::shared_ptr<const std::vector<std::string>>> DecodedDocuments::SectionIDs(
    const DocumentContentRow& row) {
  std::shared_ptr<const Entry> entry = Find(row);
  if (entry && entry->section_ids) return entry->section_ids;
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> read, DatabaseDocumentSectionIDs(row));
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(read));
  Keep(row, entry ? entry->document : nullptr, ids);
  return ids;
}

}  // namespace pluvo::service::documents
