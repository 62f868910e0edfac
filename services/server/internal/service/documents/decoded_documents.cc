#include "services/server/internal/service/documents/decoded_documents.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "packages/base/json.h"

namespace pluvo::service::documents {
namespace {

bool SameKeys(const DocumentContentRow& a, const DocumentContentRow& b) {
  return a.version == b.version && a.sort_order == b.sort_order && a.created_at == b.created_at &&
         a.updated_at == b.updated_at && a.project_id == b.project_id &&
         a.document_id == b.document_id;
}

bool SameRow(const DocumentContentRow& a, const DocumentContentRow& b) {
  // A listed row is often the entry's own: the snapshot is then not compared with itself.
  return SameKeys(a, b) &&
         (a.snapshot_json.data() == b.snapshot_json.data() || a.snapshot_json == b.snapshot_json);
}

// What the parts of an entry take on the heap, as the C library's allocator hands out
// blocks: each allocation takes its size with a word of header, in steps of 16 bytes, and at
// least 32. Strings within the short-string room take nothing beside themselves. A count that
// missed the decoded document, the ids and the allocator's share of thousands of small
// strings made the cache hold about twice its budget.
constexpr size_t Chunk(size_t n) {
  return std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t{15});
}
constexpr size_t kShortString = sizeof(std::string) - 1 - sizeof(size_t);  // 15 in libstdc++

size_t Heap(const std::string& s) {
  return s.capacity() > kShortString ? Chunk(s.capacity() + 1) : 0;
}

template <typename T>
size_t VectorHeap(const std::vector<T>& v) {
  return v.capacity() == 0 ? 0 : Chunk(v.capacity() * sizeof(T));
}

size_t StringsHeap(const std::vector<std::string>& v) {
  size_t bytes = VectorHeap(v);
  for (const std::string& s : v) bytes += Heap(s);
  return bytes;
}

// An object made by make_shared: the object beside its counts.
template <typename T>
constexpr size_t Shared() {
  return Chunk(sizeof(T) + 2 * sizeof(long));
}

// A node of a std::map: its links beside the key and the value.
template <typename Key, typename Value>
constexpr size_t MapNode() {
  return Chunk(4 * sizeof(void*) + sizeof(std::pair<const Key, Value>));
}

size_t DocumentBytes(const documentrecords::KeptDocumentEncoding& kept) {
  size_t bytes = Shared<documentrecords::KeptDocumentEncoding>() + Heap(kept.json);
  if (!kept.source) return bytes;
  // The decoded document's texts are those its JSON holds, with the field names besides.
  bytes += Shared<documentrecords::WorkspaceDocument>() + kept.json.size();
  if (kept.source->block_identities) {
    const auto& identities = *kept.source->block_identities;
    bytes += VectorHeap(identities);
    for (const markdownblocks::DocumentBlockIdentity& identity : identities) {
      bytes += Heap(identity.block_id) + Heap(identity.kind) + Heap(identity.hash);
    }
  }
  return bytes;
}

size_t SectionIDsBytes(const std::vector<std::string>& ids) {
  return Shared<std::vector<std::string>>() + StringsHeap(ids);
}

size_t BlocksBytes(const markdownblocks::VersionedBlocks& read) {
  size_t bytes = Shared<markdownblocks::VersionedBlocks>() + VectorHeap(read.blocks);
  for (const markdownblocks::DocumentBlock& b : read.blocks) {
    bytes += Heap(b.block_id) + Heap(b.kind) + Heap(b.section_id) + Heap(b.parent_section_id) +
             Heap(b.owner_section_id) + Heap(b.parent_block_id) + StringsHeap(b.child_block_ids) +
             Heap(b.hash) + Heap(b.summary) + Heap(b.markdown);
  }
  // The index's buckets and nodes (a link, the key and value, and the key's hash).
  bytes += Chunk(read.index_by_id.bucket_count() * sizeof(void*)) +
           read.index_by_id.size() *
               Chunk(2 * sizeof(void*) + sizeof(std::string_view) + sizeof(size_t));
  for (const auto* lines : {&read.marker_line_by_section, &read.section_end_by_section}) {
    for (const auto& [section, line] : *lines) bytes += MapNode<std::string, int>() + Heap(section);
  }
  bytes += VectorHeap(read.outline);
  for (const markdownblocks::MarkdownHeading& h : read.outline) bytes += Heap(h.text);
  return bytes;
}

// The section ids of a write, found by their last bytes: fresh ids end in random
// characters, so a probe mostly settles on one load and no compare at all.
class IDProbe {
 public:
  explicit IDProbe(const std::vector<std::string>& ids) {
    size_t size = 8;
    while (size < ids.size() * 2) size *= 2;
    slots_.assign(size, nullptr);
    mask_ = size - 1;
    for (const std::string& id : ids) {
      size_t at = Hash(id) & mask_;
      while (slots_[at] && *slots_[at] != id) at = (at + 1) & mask_;
      slots_[at] = &id;
    }
  }

  bool Contains(std::string_view id) const {
    for (size_t at = Hash(id) & mask_; slots_[at]; at = (at + 1) & mask_) {
      if (*slots_[at] == id) return true;
    }
    return false;
  }

 private:
  static size_t Hash(std::string_view id) {
    uint64_t tail = 0;
    const size_t n = std::min<size_t>(id.size(), sizeof(tail));
    std::memcpy(&tail, id.data() + id.size() - n, n);
    return static_cast<size_t>(((tail ^ id.size()) * 0x9E3779B97F4A7C15ull) >> 17);
  }

  std::vector<const std::string*> slots_;
  size_t mask_ = 0;
};

// Grows v's room by half again when it is full, so that listings passing the same buffers on
// and each appending a row reallocate now and then, not each time.
template <typename T>
void RoomForOneMore(std::vector<T>& v) {
  if (v.capacity() > v.size()) return;
  v.reserve(v.size() + v.size() / 2 + 1);
}

// Past this many rows beyond what a listing shares with its index, a fresh index pays.
constexpr size_t kUnindexedRows = 32;

// The keys of a scanned row as ListedRows keeps them, in one text: the version and the sort
// order, then the document id after its length, then the two times: as the database's text,
// the created time after its length, or, read as times, each one's nanoseconds, after a
// mark that tells the two forms apart. So equal texts are equal keys. Numbers are written
// least significant byte first; where the sort order, the id's length and the id stand:
constexpr size_t kKeySortOrderAt = 8;
constexpr size_t kKeyIDLengthAt = 16;
constexpr size_t kKeyIDAt = 20;

void AppendKeyText(std::string& out, const repository::documents::DocumentContentKeys& keys) {
  auto put = [&](uint64_t v, int bytes) {
    char b[8];
    for (int k = 0; k < bytes; ++k) b[k] = static_cast<char>(v >> (8 * k));
    out.append(b, static_cast<size_t>(bytes));
  };
  put(static_cast<uint64_t>(keys.version), 8);
  put(static_cast<uint64_t>(keys.sort_order), 8);
  put(keys.document_id.size(), 4);
  out.append(keys.document_id);
  out.push_back(keys.times_text ? 't' : 'n');
  if (keys.times_text) {
    put(keys.created_text.size(), 4);
    out.append(keys.created_text);
    out.append(keys.updated_text);
  } else {
    put(static_cast<uint64_t>(keys.created_at.UnixNano()), 8);
    put(static_cast<uint64_t>(keys.updated_at.UnixNano()), 8);
  }
}

// The number of `bytes` bytes AppendKeyText wrote at `at` of text.
uint64_t KeyNumber(std::string_view text, size_t at, size_t bytes) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, text.data() + at, bytes);
  } else {
    for (size_t k = 0; k < bytes; ++k) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(text[at + k])) << (8 * k);
    }
  }
  return v;
}

}  // namespace

size_t DecodedDocuments::OwnBytes(const DocumentContentRow& row) {
  const size_t ids = Heap(row.project_id) + Heap(row.document_id);
  return ids + Heap(row.snapshot_json) + MapNode<Key, std::shared_ptr<const Entry>>() + ids +
         Shared<Entry>();
}

std::shared_ptr<const DecodedDocuments::Entry> DecodedDocuments::Find(
    const DocumentContentRow& row) const {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key(row.project_id, row.document_id));
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  if (!SameRow(entry->row, row)) return nullptr;
  entry->used.Touch(Now());
  return entry;
}

void DecodedDocuments::Keep(Entry fresh) {
  // Counted before the lock: a long document's blocks are many.
  fresh.row_bytes = OwnBytes(fresh.row);
  fresh.document_bytes = fresh.document ? DocumentBytes(*fresh.document) : 0;
  fresh.section_ids_bytes = fresh.section_ids ? SectionIDsBytes(*fresh.section_ids) : 0;
  fresh.blocks_bytes = fresh.blocks ? BlocksBytes(*fresh.blocks) : 0;
  if (fresh.Bytes() > budget_) return;
  std::vector<std::shared_ptr<const Entry>> dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  Key key(fresh.row.project_id, fresh.row.document_id);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const Entry& old = *it->second;
    // Whatever the entry of the same row already knew stays known.
    if (SameRow(old.row, fresh.row)) {
      if (!fresh.document) {
        fresh.document = old.document;
        fresh.document_bytes = old.document_bytes;
      }
      if (!fresh.section_ids) {
        fresh.section_ids = old.section_ids;
        fresh.section_ids_bytes = old.section_ids_bytes;
      }
      if (!fresh.blocks) {
        fresh.blocks = old.blocks;
        fresh.blocks_bytes = old.blocks_bytes;
      }
    }
    if (fresh.Bytes() > budget_) return;
    held_bytes_ -= old.Bytes();
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
  }
  auto entry = std::make_shared<const Entry>(std::move(fresh));
  // After the move: a copied stamp starts afresh.
  entry->used.Touch(clock_.fetch_add(1, std::memory_order_relaxed));
  held_bytes_ += entry->Bytes();
  entries_.emplace(std::move(key), entry);
  if (held_bytes_ > budget_) EvictLocked(entry.get(), dropped);
}

DecodedDocuments::RunUse DecodedDocuments::RunUseLocked() const {
  // An answer that took a project's runs whole used their documents without touching
  // their entries: those count as used when the runs were.
  RunUse run_use;
  for (const auto& [project, runs] : runs_) {
    const uint64_t used = runs->Used();
    if (used == 0) continue;
    for (const auto& run : runs->Get().runs) {
      for (const auto& doc : run->docs) {
        uint64_t& at = run_use[doc.get()];
        at = std::max(at, used);
      }
    }
  }
  return run_use;
}

uint64_t DecodedDocuments::LastUse(const Entry& entry, const RunUse& run_use) {
  uint64_t used = entry.used.at.load(std::memory_order_relaxed);
  if (!run_use.empty() && entry.document) {
    auto found = run_use.find(entry.document.get());
    if (found != run_use.end()) used = std::max(used, found->second);
  }
  return used;
}

void DecodedDocuments::EvictLocked(const Entry* keep,
                                   std::vector<std::shared_ptr<const Entry>>& dropped) {
  const RunUse run_use = RunUseLocked();
  std::vector<std::pair<uint64_t, std::map<Key, std::shared_ptr<const Entry>>::iterator>> order;
  order.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.get() != keep) order.emplace_back(LastUse(*it->second, run_use), it);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Down to three quarters, so that passing the budget is rare rather than every keep.
  const size_t target = budget_ - budget_ / 4;
  std::unordered_set<const Entry*> gone;
  for (auto& [used, it] : order) {
    if (held_bytes_ <= target) break;
    held_bytes_ -= it->second->Bytes();
    gone.insert(it->second.get());
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
  }
  // A remembered listing holding a dropped entry would keep it past the budget.
  std::erase_if(listings_, [&](const auto& slot) {
    for (const std::shared_ptr<const Entry>& held : slot.second->held_) {
      if (held && gone.count(held.get()) != 0) return true;
    }
    return false;
  });
}

bool DecodedDocuments::ReleaseUnused() {
  // Freed after the lock.
  std::vector<std::shared_ptr<const Entry>> dropped;
  std::vector<std::pair<std::string, std::shared_ptr<documentrecords::KeptRuns>>> dropped_runs;
  std::vector<std::pair<std::string, std::shared_ptr<ListedRows>>> dropped_listings;
  std::lock_guard lock(mu_);
  // A use stamps the clock as it is, so every use after this call stamps past its mark.
  const uint64_t since = released_at_;
  released_at_ = clock_.fetch_add(1, std::memory_order_relaxed);
  const RunUse run_use = RunUseLocked();
  std::unordered_set<const Entry*> gone;
  std::unordered_set<const documentrecords::KeptDocumentEncoding*> gone_documents;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (LastUse(*it->second, run_use) > since) {
      ++it;
      continue;
    }
    held_bytes_ -= it->second->Bytes();
    gone.insert(it->second.get());
    if (it->second->document) gone_documents.insert(it->second->document.get());
    dropped.push_back(std::move(it->second));
    it = entries_.erase(it);
  }
  if (dropped.empty()) return false;
  // The remembered listings and the runs of the last answers would keep what went alive.
  for (auto it = listings_.begin(); it != listings_.end();) {
    const bool holds = std::any_of(
        it->second->held_.begin(), it->second->held_.end(),
        [&](const std::shared_ptr<const Entry>& held) { return held && gone.count(held.get()); });
    if (!holds) {
      ++it;
      continue;
    }
    dropped_listings.push_back(std::move(*it));
    it = listings_.erase(it);
  }
  for (auto it = runs_.begin(); it != runs_.end();) {
    bool holds = false;
    for (const auto& run : it->second->Get().runs) {
      holds = holds || std::any_of(run->docs.begin(), run->docs.end(), [&](const auto& doc) {
                return gone_documents.count(doc.get()) != 0;
              });
    }
    if (!holds) {
      ++it;
      continue;
    }
    dropped_runs.push_back(std::move(*it));
    it = runs_.erase(it);
  }
  return true;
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
  ListedRows::HeldEntries held(Held(rows));
  listed.TakeAll(std::move(rows));
  listed.held_ = std::move(held);
  for (size_t i = 0; i < listed.held_.size(); ++i) {
    if (!listed.held_[i]) listed.unknown_.push_back(i);
  }
  return listed;
}

Result<documentrecords::WorkspaceDocument> DecodedDocuments::Decode(const ListedRows& listed,
                                                                    size_t i) {
  const std::shared_ptr<const Entry>& entry = listed.held_[i];
  if (!entry || !entry->document) {
    Result<documentrecords::WorkspaceDocument> doc = Decode(listed.row(i));
    if (doc.ok()) Refind(listed, i);
    return doc;
  }
  documentrecords::WorkspaceDocument doc = *entry->document->source;
  doc.kept_encoding = entry->document;
  return doc;
}

Result<std::shared_ptr<const std::vector<std::string>>> DecodedDocuments::SectionIDs(
    const ListedRows& listed, size_t i) {
  const std::shared_ptr<const Entry>& entry = listed.held_[i];
  if (entry && entry->section_ids) return entry->section_ids;
  Result<std::shared_ptr<const std::vector<std::string>>> ids = SectionIDs(listed.row(i));
  if (ids.ok()) Refind(listed, i);
  return ids;
}

Result<documentrecords::WorkspaceDocument> DecodedDocuments::Decode(const DocumentContentRow& row) {
  std::shared_ptr<const Entry> entry = Find(row);
  std::shared_ptr<const documentrecords::KeptDocumentEncoding> kept =
      entry ? entry->document : nullptr;
  if (!kept) {
    PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument decoded, DecodeDatabaseDocument(row));
    return KeepDecoded(row, std::move(decoded));
  }
  documentrecords::WorkspaceDocument doc = *kept->source;
  doc.kept_encoding = std::move(kept);
  return doc;
}

Result<documentrecords::WorkspaceDocument> DecodedDocuments::KeepWritten(
    const DocumentContentRow& row, std::optional<documentrecords::WorkspaceDocument> stored,
    std::shared_ptr<const markdownblocks::VersionedBlocks> blocks,
    std::shared_ptr<const std::vector<std::string>> section_ids) {
  if (!stored) {
    Result<documentrecords::WorkspaceDocument> decoded = Decode(row);
    if (decoded.ok() && (blocks || section_ids)) {
      Keep(Entry{.row = row, .section_ids = std::move(section_ids), .blocks = std::move(blocks)});
    }
    return decoded;
  }
  // One entry for the document, the blocks and the ids: the row is copied and compared once.
  return KeepDecoded(row, std::move(stored).value(), std::move(blocks), std::move(section_ids));
}

std::shared_ptr<const documentrecords::KeptDocumentEncoding> DecodedDocuments::KeepEncoded(
    const DocumentContentRow& row, documentrecords::WorkspaceDocument decoded,
    std::shared_ptr<const markdownblocks::VersionedBlocks> blocks,
    std::shared_ptr<const std::vector<std::string>> section_ids) {
  auto source = std::make_shared<const documentrecords::WorkspaceDocument>(std::move(decoded));
  // Encoded once per stored row: every answer that holds the document splices this in.
  auto kept = std::make_shared<const documentrecords::KeptDocumentEncoding>(
      documentrecords::KeptDocumentEncoding{source, json::Marshal(*source)});
  Keep(Entry{.document = kept,
             .row = row,
             .section_ids = std::move(section_ids),
             .blocks = std::move(blocks)});
  return kept;
}

documentrecords::WorkspaceDocument DecodedDocuments::KeepDecoded(
    const DocumentContentRow& row, documentrecords::WorkspaceDocument decoded,
    std::shared_ptr<const markdownblocks::VersionedBlocks> blocks,
    std::shared_ptr<const std::vector<std::string>> section_ids) {
  std::shared_ptr<const documentrecords::KeptDocumentEncoding> kept =
      KeepEncoded(row, std::move(decoded), std::move(blocks), std::move(section_ids));
  documentrecords::WorkspaceDocument doc = *kept->source;
  doc.kept_encoding = std::move(kept);
  return doc;
}

Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>> DecodedDocuments::Kept(
    const ListedRows& listed, size_t i) {
  const std::shared_ptr<const Entry>& entry = listed.held_[i];
  if (entry && entry->document) return entry->document;
  const DocumentContentRow& row = listed.row(i);
  std::shared_ptr<const Entry> found = Find(row);
  if (found && found->document) {
    listed.held_.Mutable()[i] = found;
    return found->document;
  }
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument decoded, DecodeDatabaseDocument(row));
  std::shared_ptr<const documentrecords::KeptDocumentEncoding> kept =
      KeepEncoded(row, std::move(decoded));
  Refind(listed, i);
  return kept;
}

Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>> DecodedDocuments::Kept(
    const DocumentContentRow& row) {
  std::shared_ptr<const Entry> found = Find(row);
  if (found && found->document) return found->document;
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument decoded, DecodeDatabaseDocument(row));
  return KeepEncoded(row, std::move(decoded));
}

std::shared_ptr<const documentrecords::KeptDocumentEncoding> DecodedDocuments::KeptForKeys(
    const DocumentContentRow& keys) const {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key(keys.project_id, keys.document_id));
    if (it == entries_.end()) return nullptr;
    entry = it->second;
  }
  if (!entry->document || !SameKeys(entry->row, keys)) return nullptr;
  entry->used.Touch(Now());
  return entry->document;
}

Error DecodedDocuments::PushKept(const ListedRows& listed, documentrecords::SharedDocuments& out,
                                 std::shared_ptr<documentrecords::KeptRuns> runs) {
  const size_t n = listed.size();
  const uint64_t now = clock_.fetch_add(1, std::memory_order_relaxed);
  const bool fresh = out.empty();
  size_t from = 0;
  if (runs && fresh) {
    // The last answer was these very entries, as far as it reached: a create's answer
    // then costs the rows added since, not every row of the project. The runs stand for
    // their documents' last use (see EvictLocked).
    documentrecords::KeptRuns::Held last = runs->Get();
    const std::optional<ListedRows::HeldEntries::Removal> removal = listed.held_.LastRemoval();
    if (last.source != 0 && last.source == listed.held_.Version() && last.docs <= n) {
      from = last.docs;
    } else if (last.source != 0 && removal && last.source == removal->before &&
               last.docs == removal->left + 1 && removal->left <= n) {
      // A delete's: the same, less the one run the row was in.
      last.runs = documentrecords::KeptRuns::Without(last.runs, removal->at);
      from = removal->left;
    }
    if (from > 0) {
      out.PushRuns(std::move(last.runs));
      runs->Use(now);
    }
  }
  out.reserve(out.size() + n - from);
  bool lent = false;
  Error err;
  for (size_t i = from; i < n; ++i) {
    // The entries lie apart in memory: those a few rows on are fetched while this one is
    // taken. Only their first line is read (the documents are lent, not looked into).
    if (i + 8 < n) __builtin_prefetch(listed.held_[i + 8].get());
    const std::shared_ptr<const Entry>& entry = listed.held_[i];
    if (entry && entry->document) {
      entry->used.Touch(now);
      // Borrowed with the listing's entries below: no count of this document's references.
      out.PushLent(entry->document);
      lent = true;
      continue;
    }
    // Only this place of the listing changes: what was lent before stays its entries'.
    Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>> kept = Kept(listed, i);
    if (!kept.ok()) {
      err = kept.error();
      break;
    }
    out.PushKept(std::move(kept).value());
  }
  // Also when a decode failed: out holds what was lent so far.
  if (lent) out.HoldLender(listed.held_.Lend());
  if (runs) out.SpliceRuns(std::move(runs));
  // After the loop: a decode may have given a row its entry, which is a new version.
  if (fresh && !err) out.FromSource(listed.held_.Version());
  return err;
}

void DecodedDocuments::Refind(const ListedRows& listed, size_t i) const {
  std::shared_ptr<const Entry> found = Find(listed.row(i));
  // A row not kept (past the budget) stays as it was listed.
  if (found) listed.held_.Mutable()[i] = std::move(found);
}

void DecodedDocuments::Forget(const std::string& project_id, const std::string& document_id) {
  std::shared_ptr<const Entry> dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(project_id, document_id));
  if (it == entries_.end()) return;
  held_bytes_ -= it->second->Bytes();
  dropped = std::move(it->second);
  entries_.erase(it);
}

ListedRows::Keys ListedRows::KeysAt(size_t i) const {
  const std::string_view text = KeyText(i);
  const uint64_t id_bytes = text.size() >= kKeyIDAt ? KeyNumber(text, kKeyIDLengthAt, 4) : 0;
  if (text.size() >= kKeyIDAt && text.size() - kKeyIDAt >= id_bytes) {
    return Keys{.id = text.substr(kKeyIDAt, id_bytes),
                .sort_order = static_cast<int64_t>(KeyNumber(text, kKeySortOrderAt, 8))};
  }
  const DocumentContentRow& r = row(i);
  return Keys{.id = r.document_id, .sort_order = r.sort_order};
}

ListedRows::Place ListedRows::Locate(std::string_view document_id) const {
  if (!places_) {
    Places made;
    made.id_hashes.reserve(size() + 1);
    for (size_t i = 0; i < size(); ++i) {
      const Keys keys = KeysAt(i);
      made.id_hashes.push_back(HashID(keys.id));
      made.max_sort_order = std::max(made.max_sort_order, keys.sort_order);
    }
    places_ = std::move(made);
  }
  const uint64_t wanted = HashID(document_id);
  const std::vector<uint64_t>& hashes = places_->id_hashes;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == wanted && KeysAt(i).id == document_id) return Place{.at = i};
  }
  return Place{.next_sort_order = std::max<int64_t>(0, places_->max_sort_order + 1)};
}

void ListedRows::Remove(size_t i, const sqldb::TxMarks& write) {
  const int64_t removed_sort_order = places_ ? KeysAt(i).sort_order : 0;
  // Places, not rows, move up: a row is not moved, nor the key texts.
  key_spans_.erase(key_spans_.begin() + static_cast<std::ptrdiff_t>(i));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
  held_.Erase(i);
  if (i < stale_.size()) stale_.erase(stale_.begin() + static_cast<std::ptrdiff_t>(i));
  // The places after i move up by one.
  std::erase(unknown_, i);
  for (size_t& place : unknown_) {
    if (place > i) --place;
  }
  if (places_) {
    places_->id_hashes.erase(places_->id_hashes.begin() + static_cast<std::ptrdiff_t>(i));
    // The largest may have been this row's.
    if (removed_sort_order == places_->max_sort_order) places_.reset();
  }
  // The index knows the rows by their places: it stands only for the rows before i now.
  if (index_rows_ > i) index_rows_ = i;
  Written(write);
}

std::shared_ptr<ListedRows> DecodedDocuments::TakeListing(const std::string& project_id) {
  std::lock_guard lock(mu_);
  for (auto it = listings_.begin(); it != listings_.end(); ++it) {
    if (it->first == project_id) {
      std::shared_ptr<ListedRows> listing = std::move(it->second);
      listings_.erase(it);
      return listing;
    }
  }
  return nullptr;
}

Error DecodedDocuments::AddScanned(ListedRows& rows, ListedRows* last, bool own,
                                   std::string_view project_id,
                                   const repository::documents::DocumentContentKeys& keys) const {
  const size_t i = rows.size();
  if (i == 0 && last) {
    // Mostly the rows of the last listing, and one more after a create.
    rows.slots_.reserve(last->held_.size() + 1);
    rows.held_.Appendable().reserve(last->held_.size() + 1);
    rows.key_spans_.reserve(last->held_.size() + 1);
    rows.keys_.reserve(last->keys_.size() + 64);
  }
  if (i == 0 && last) rows.index_ = last->index_;
  const size_t begin = rows.keys_.size();
  AppendKeyText(rows.keys_, keys);
  rows.key_spans_.push_back(
      {static_cast<uint32_t>(begin), static_cast<uint32_t>(rows.keys_.size())});
  const std::string_view text = std::string_view(rows.keys_).substr(begin);
  // Only the kept texts are read: the entries of unchanged rows are not touched.
  if (last && i < last->held_.size() && last->held_[i] && !text.empty() &&
      text == last->KeyText(i)) {
    rows.slots_.push_back(ListedRows::kNoSlot);
    // Moved when it can be: no count of the entry's references is touched.
    // Not while an answer borrows them.
    if (own && last->held_.Unborrowed()) {
      rows.held_.Appendable().push_back(std::move(last->held_.Mutable()[i]));
    } else {
      rows.held_.Appendable().push_back(last->held_[i]);
    }
    // The same row at the same place, as every one before it: still the index's.
    if (rows.index_rows_ == i && i < last->index_rows_) ++rows.index_rows_;
    return Error();
  }
  PLUVO_ASSIGN_OR_RETURN(
      DocumentContentRow row,
      repository::documents::DocumentContentRepository::RowOfKeys(project_id, keys));
  rows.slots_.push_back(ListedRows::kNoSlot);
  rows.OwnRow(i, std::move(row));
  rows.held_.Appendable().push_back(nullptr);
  rows.unknown_.push_back(i);
  return Error();
}

std::optional<ListedRows> DecodedDocuments::Unchanged(ListedRows& last, bool own,
                                                      const sqldb::DataMark& now) const {
  if (!now.Same(last.mark_)) return std::nullopt;
  // A row without an entry was remembered without its columns.
  for (const std::shared_ptr<const Entry>& held : last.held_) {
    if (!held) return std::nullopt;
  }
  ListedRows rows;
  const size_t n = last.held_.size();
  if (own) {
    // The buffers go from listing to listing: no row is made or freed, and a create's
    // append mostly finds room.
    rows.own_ = std::move(last.own_);
    rows.slots_ = std::move(last.slots_);
    rows.held_ = std::move(last.held_);
    rows.keys_ = std::move(last.keys_);
    rows.key_spans_ = std::move(last.key_spans_);
    rows.stale_ = std::move(last.stale_);
    rows.places_ = std::move(last.places_);
  } else {
    rows.held_ = last.held_;
    rows.keys_ = last.keys_;
    rows.key_spans_ = last.key_spans_;
    rows.stale_ = last.stale_;
    rows.places_ = last.places_;
  }
  // Every row is its entry's.
  rows.own_.clear();
  rows.slots_.assign(n, ListedRows::kNoSlot);
  RoomForOneMore(rows.slots_);
  RoomForOneMore(rows.held_.Appendable());
  RoomForOneMore(rows.key_spans_);
  rows.index_ = last.index_;
  rows.index_rows_ = last.index_rows_;
  rows.mark_ = now;
  rows.free_ = last.free_;
  return rows;
}

void DecodedDocuments::FillScanned(ListedRows& rows) const {
  if (rows.unknown_.empty()) return;
  std::vector<size_t> unknown;
  {
    std::lock_guard lock(mu_);
    for (size_t i : rows.unknown_) {
      const DocumentContentRow& row = rows.own_[rows.slots_[i]];
      auto it = entries_.find(Key(row.project_id, row.document_id));
      if (it != entries_.end() && SameKeys(it->second->row, row)) {
        rows.held_.Mutable()[i] = it->second;
      } else {
        unknown.push_back(i);
      }
    }
  }
  rows.unknown_ = std::move(unknown);
}

Result<bool> DecodedDocuments::SectionIDsHeldElsewhere(const ListedRows& listed,
                                                       std::string_view document_id,
                                                       const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  const size_t n = listed.size();
  if (!listed.index_ || (listed.index_rows_ + kUnindexedRows < n && [&] {
        std::lock_guard lock(listed.index_->mu);
        return listed.index_->rows.size() != listed.index_rows_;
      }())) {
    // None yet, or one that went on with other rows than these.
    listed.index_ = std::make_shared<ListedSectionIndex>();
    listed.index_rows_ = 0;
  }
  ListedSectionIndex& index = *listed.index_;
  std::lock_guard lock(index.mu);
  if (index.rows.size() == listed.index_rows_) {
    // These rows follow on from the index's: it takes them in.
    for (size_t i = listed.index_rows_; i < n; ++i) {
      PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<std::string>> held,
                             SectionIDs(listed, i));
      for (const std::string& id : *held) index.places.emplace(id, static_cast<uint32_t>(i));
      index.rows.push_back(std::move(held));
    }
    listed.index_rows_ = n;
  }
  for (const std::string& id : ids) {
    auto [begin, end] = index.places.equal_range(id);
    for (auto it = begin; it != end; ++it) {
      if (it->second < listed.index_rows_ && listed.row(it->second).document_id != document_id) {
        return true;
      }
    }
  }
  const IDProbe wanted(ids);
  for (size_t i = listed.index_rows_; i < n; ++i) {
    if (listed.row(i).document_id == document_id) continue;
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<std::string>> held,
                           SectionIDs(listed, i));
    for (const std::string& id : *held) {
      if (wanted.Contains(id)) return true;
    }
  }
  return false;
}

void DecodedDocuments::RememberListing(const std::string& project_id, ListedRows&& rows) {
  auto kept = std::make_shared<ListedRows>();
  // The rows' own columns go (their entries hold them); the buffers stay for the next
  // listing to take over.
  rows.own_.clear();
  std::fill(rows.slots_.begin(), rows.slots_.end(), ListedRows::kNoSlot);
  kept->own_ = std::move(rows.own_);
  kept->slots_ = std::move(rows.slots_);
  kept->held_ = std::move(rows.held_);
  kept->keys_ = std::move(rows.keys_);
  kept->key_spans_ = std::move(rows.key_spans_);
  kept->stale_ = std::move(rows.stale_);
  kept->places_ = std::move(rows.places_);
  kept->index_ = std::move(rows.index_);
  kept->index_rows_ = rows.index_rows_;
  kept->mark_ = rows.mark_;
  kept->free_ = std::move(rows.free_);
  rows = ListedRows();
  std::lock_guard lock(mu_);
  auto it = std::find_if(listings_.begin(), listings_.end(),
                         [&](const auto& slot) { return slot.first == project_id; });
  if (it == listings_.end()) {
    if (listings_.size() == kRunProjects) listings_.pop_back();
    listings_.insert(listings_.begin(), {project_id, std::move(kept)});
  } else {
    it->second = std::move(kept);
    std::rotate(listings_.begin(), it, it + 1);
  }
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
                                  std::shared_ptr<const markdownblocks::VersionedBlocks> blocks) {
  Keep(Entry{.row = row, .blocks = std::move(blocks)});
}

std::shared_ptr<const markdownblocks::VersionedBlocks> DecodedDocuments::Blocks(
    const DocumentContentRow& row) const {
  std::shared_ptr<const Entry> entry = Find(row);
  return entry ? entry->blocks : nullptr;
}

std::shared_ptr<documentrecords::KeptRuns> DecodedDocuments::Runs(const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(),
                         [&](const auto& slot) { return slot.first == project_id; });
  if (it == runs_.end()) {
    if (runs_.size() == kRunProjects) runs_.pop_back();
    runs_.insert(runs_.begin(), {project_id, std::make_shared<documentrecords::KeptRuns>()});
  } else {
    std::rotate(runs_.begin(), it, it + 1);
  }
  return runs_.front().second;
}

size_t DecodedDocuments::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

size_t DecodedDocuments::EntryCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pluvo::service::documents
