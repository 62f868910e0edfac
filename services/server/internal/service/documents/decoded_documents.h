// DecodedDocuments: the decoded form of stored document rows, kept so that a row read again
// unchanged is not parsed again, nor its document encoded again: each decoded document
// carries the JSON kept with it (documentrecords::KeptDocumentEncoding), which an answer holding
// it splices in. An entry answers only for a row equal to the one it was
// decoded from in every column, so it can never stand for a row that changed: a write, a
// delete and a re-create, or another process's write all give a different row and a fresh
// decode. Failures are not kept.
//
//   DecodedDocuments cache;
//   Result<documentrecords::WorkspaceDocument> doc = cache.Decode(row);      //
//   DecodeDatabaseDocument auto ids = cache.SectionIDs(row);   // DatabaseDocumentSectionIDs,
//   shared, not copied std::vector<size_t> unknown =
//   cache.FillSnapshots(rows_listed_without_snapshots); ListedRows listed =
//   cache.Fill(rows_listed_without_snapshots);  // the same, remembered auto doc =
//   cache.Decode(listed, i);  // no second lookup nor compare for a filled row auto kept =
//   cache.Kept(listed, i);   // the same document, shared: kept->source auto written =
//   cache.KeepWritten(row, std::move(stored));  // a write's own row cache.KeepBlocks(written_row,
//   blocks);  // the write's read of its own text auto read = cache.Blocks(row);          // null
//   unless kept for this very row answer.documents.SpliceRuns(cache.Runs(project_id));  // the
//   project's encoded runs ListedRows rows;                    // a listing from a scan of the
//   rows' keys: auto last = cache.TakeListing(project_id); contents.ScanKeys(ctx, project_id,
//   [&](const auto& keys) {
//     return cache.AddScanned(rows, last.get(), last.use_count() == 1, project_id, keys);
//   });
//   cache.FillScanned(rows);            // rows.unknown(): the rows to read whole
//   rows.ReadAfter(mark);               // the database's mark read before the scan
//   ...
//   cache.RememberListing(project_id, std::move(rows));  // once its rows were decoded or kept
//   // Later, when nothing was committed since that mark, no scan at all:
//   std::optional<ListedRows> same = cache.Unchanged(*cache.TakeListing(project_id), own, now);
//
// Thread-safe; rows are compared outside the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/base/result.h"
#include "packages/markdownblocks/versioned_blocks.h"
#include "packages/sqldb/data_mark.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/service/documentrecords/shared_documents.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/documents/document_snapshot.h"

namespace pluvo::service::documents {

class ListedRows;

// The section ids of the first rows of a project's listing, by the place of the row holding
// each; the listings that begin with those rows share it, and one that follows on extends it.
struct ListedSectionIndex {
  std::mutex mu;
  std::vector<std::shared_ptr<const std::vector<std::string>>> rows;  // of the places covered
  std::unordered_multimap<std::string_view, uint32_t> places;         // id -> place
};

class DecodedDocuments {
 public:
  // When what the entries take on the heap (the row, the decoded document and its JSON, the
  // section ids and the blocks of its text) passes the byte budget, the entries used least
  // recently are dropped until a quarter of the budget is free again, with the remembered
  // listings that hold one of them.
  explicit DecodedDocuments(size_t budget_bytes = kDefaultBudgetBytes) : budget_(budget_bytes) {}

  [[nodiscard]] Result<documentrecords::WorkspaceDocument> Decode(const DocumentContentRow& row);
  // Decode of a row just written, given the document its decode reads back when the write
  // could tell (EncodeDatabaseDocument's stored), so the row is not parsed again.
  // With blocks (which the caller vouches for as KeepBlocks says) the entry holds them too,
  // and with section_ids (which the caller vouches are the row's SectionIDs) those.
  [[nodiscard]] Result<documentrecords::WorkspaceDocument> KeepWritten(
      const DocumentContentRow& row, std::optional<documentrecords::WorkspaceDocument> stored,
      std::shared_ptr<const markdownblocks::VersionedBlocks> blocks = nullptr,
      std::shared_ptr<const std::vector<std::string>> section_ids = nullptr);
  [[nodiscard]] Result<std::shared_ptr<const std::vector<std::string>>> SectionIDs(
      const DocumentContentRow& row);

  // Gives each row listed without its snapshot the snapshot of the entry held for a row
  // equal to it in every other column; the positions of the rows left without one.
  [[nodiscard]] std::vector<size_t> FillSnapshots(std::vector<DocumentContentRow>& rows) const;
  // The same, keeping with each row it fills the entry it filled it from.
  [[nodiscard]] ListedRows Fill(std::vector<DocumentContentRow> rows) const;
  // Decode and SectionIDs of the listed row i. A row filled from an entry is answered from
  // that entry, which was made from that very row.
  [[nodiscard]] Result<documentrecords::WorkspaceDocument> Decode(const ListedRows& listed,
                                                                  size_t i);
  [[nodiscard]] Result<std::shared_ptr<const std::vector<std::string>>> SectionIDs(
      const ListedRows& listed, size_t i);
  // The decoded document of the listed row i with its JSON, shared rather than copied.
  [[nodiscard]] Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>> Kept(
      const ListedRows& listed, size_t i);
  // The decoded document of the row with its JSON, shared rather than copied; kept as
  // Decode keeps it.
  [[nodiscard]] Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>> Kept(
      const DocumentContentRow& row);
  // The decoded document held for a row with these very key columns (version, sort order,
  // times: keys is a row read without its snapshot), or null. A write of the row by anyone
  // changes its version and update time, so equal keys stand for the same row, as the
  // listings take them to.
  [[nodiscard]] std::shared_ptr<const documentrecords::KeptDocumentEncoding> KeptForKeys(
      const DocumentContentRow& keys) const;
  // Kept of every listed row, in order, pushed onto out. With runs (the project's, from
  // Runs), out is written through them; an empty out then takes the rows the runs were last
  // written for whole, when the listing only grew since, without looking at each.
  [[nodiscard]] Error PushKept(const ListedRows& listed, documentrecords::SharedDocuments& out,
                               std::shared_ptr<documentrecords::KeptRuns> runs = nullptr);

  // The versioned read of the row's document (its text with its saved ids) as the write that
  // stored the row made it, so the next write of the document need not read its text again.
  // The caller vouches that blocks is what ReadVersionedBlocks gives for the row's document.
  void KeepBlocks(const DocumentContentRow& row,
                  std::shared_ptr<const markdownblocks::VersionedBlocks> blocks);
  [[nodiscard]] std::shared_ptr<const markdownblocks::VersionedBlocks> Blocks(
      const DocumentContentRow& row) const;

  // Drops what is held for the document, whose row was deleted.
  void Forget(const std::string& project_id, const std::string& document_id);

  // The listing remembered for the project by RememberListing, or null; taken out, so that
  // the caller holding the only reference may give its entries over to the next listing.
  [[nodiscard]] std::shared_ptr<ListedRows> TakeListing(const std::string& project_id);
  // Adds the scanned row to rows. A row whose keys are, as stored text, those of the row at
  // the same place of last is that row's entry without a parse of its keys; any other row
  // is read from its keys and left for FillScanned.
  // When own, last is the caller's alone and gives its entries over.
  [[nodiscard]] Error AddScanned(ListedRows& rows, ListedRows* last, bool own,
                                 std::string_view project_id,
                                 const repository::documents::DocumentContentKeys& keys) const;
  // The rows of last when the database is still as it was at last's mark (now is the Same
  // mark) and last holds an entry for each; nullopt otherwise, when a scan must tell.
  // When own, last is the caller's alone and gives its entries over.
  [[nodiscard]] std::optional<ListedRows> Unchanged(ListedRows& last, bool own,
                                                    const sqldb::DataMark& now) const;
  // Gives each row AddScanned left unknown the entry held for a row equal to it in every
  // column but the snapshot, as Fill does; rows.unknown() then names those without one.
  void FillScanned(ListedRows& rows) const;
  // Whether a row of the listing other than the document's holds one of the section ids,
  // from their snapshots (SectionIDs). The ids of the rows are indexed once, and the index
  // goes on to the next listings of the project that begin with the same rows.
  [[nodiscard]] Result<bool> SectionIDsHeldElsewhere(const ListedRows& listed,
                                                     std::string_view document_id,
                                                     const std::vector<std::string>& ids);
  // Remembers the rows of the project's listing that hold an entry, with their key texts,
  // for the next scan of the project; rows is left empty.
  void RememberListing(const std::string& project_id, ListedRows&& rows);

  // The encoded runs of the project's last answer (documentrecords::KeptRuns), for the few projects
  // answered last; never null.
  [[nodiscard]] std::shared_ptr<documentrecords::KeptRuns> Runs(const std::string& project_id);
  static constexpr size_t kRunProjects = 4;

  static constexpr size_t kDefaultBudgetBytes = 64u << 20;

  // Drops the entries that nothing has used since the call before, with the remembered
  // listings and the runs of the last answers that hold one; the first call drops nothing.
  // Called now and then (Service::ReleaseUnusedDecoded), so that a server nobody uses gives
  // back what it decoded. Whether anything was dropped.
  bool ReleaseUnused();

  // What the entries held take on the heap as counted against the budget, and how many
  // there are.
  [[nodiscard]] size_t HeldBytes() const;
  [[nodiscard]] size_t EntryCount() const;

 private:
  // When an entry was last used, by the cache's clock; copies start afresh.
  struct LastUse {
    LastUse() = default;
    LastUse(const LastUse&) {}
    LastUse& operator=(const LastUse&) { return *this; }
    void Touch(uint64_t now) const {
      if (at.load(std::memory_order_relaxed) != now) at.store(now, std::memory_order_relaxed);
    }
    mutable std::atomic<uint64_t> at{0};
  };
  struct Entry {
    // First, together: an answer listing thousands of entries reads only these two, so
    // each entry costs it one line of memory.
    // The decoded document (its source) and its JSON.
    std::shared_ptr<const documentrecords::KeptDocumentEncoding> document;
    LastUse used;
    DocumentContentRow row;
    std::shared_ptr<const std::vector<std::string>> section_ids;
    std::shared_ptr<const markdownblocks::VersionedBlocks> blocks;
    // What each part takes on the heap, counted by Keep as the part comes in.
    size_t row_bytes = 0;
    size_t document_bytes = 0;
    size_t section_ids_bytes = 0;
    size_t blocks_bytes = 0;
    size_t Bytes() const { return row_bytes + document_bytes + section_ids_bytes + blocks_bytes; }
  };
  using Key = std::pair<std::string, std::string>;  // project, document
  // What an entry for the row takes on the heap beside its parts: the row's texts, its node
  // in entries_ with the key's texts, and the entry itself.
  static size_t OwnBytes(const DocumentContentRow& row);

  friend class ListedRows;

  // The entry held for the row's document when it was made from this very row.
  std::shared_ptr<const Entry> Find(const DocumentContentRow& row) const;
  // For each row, the entry held for a row equal to it in every column but the snapshot.
  std::vector<std::shared_ptr<const Entry>> Held(const std::vector<DocumentContentRow>& rows) const;
  // Parts left null are taken over from the entry held for the same row.
  void Keep(Entry entry);
  using RunUse = std::unordered_map<const documentrecords::KeptDocumentEncoding*, uint64_t>;
  // When each document of the last answers' runs was last used through them.
  RunUse RunUseLocked() const;
  // When the entry was last used, directly or through runs.
  static uint64_t LastUse(const Entry& entry, const RunUse& run_use);
  // Drops the entries used least recently, but not keep, until a quarter of the budget is
  // free; what it dropped, to be freed once the lock is released. Called with mu_ held.
  void EvictLocked(const Entry* keep, std::vector<std::shared_ptr<const Entry>>& dropped);
  uint64_t Now() const { return clock_.load(std::memory_order_relaxed); }
  // Points the listed row i at the entry now held for it, when there is one.
  void Refind(const ListedRows& listed, size_t i) const;
  // Keeps the decoded document of the row with its encoding and gives a copy holding both.
  documentrecords::WorkspaceDocument KeepDecoded(
      const DocumentContentRow& row, documentrecords::WorkspaceDocument decoded,
      std::shared_ptr<const markdownblocks::VersionedBlocks> blocks = nullptr,
      std::shared_ptr<const std::vector<std::string>> section_ids = nullptr);
  std::shared_ptr<const documentrecords::KeptDocumentEncoding> KeepEncoded(
      const DocumentContentRow& row, documentrecords::WorkspaceDocument decoded,
      std::shared_ptr<const markdownblocks::VersionedBlocks> blocks = nullptr,
      std::shared_ptr<const std::vector<std::string>> section_ids = nullptr);

  const size_t budget_;
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<const Entry>> entries_;
  size_t held_bytes_ = 0;
  // Advanced by each keep and each answer, so that the entries an answer holds count as
  // used then.
  mutable std::atomic<uint64_t> clock_{1};
  // The clock at the last ReleaseUnused.
  uint64_t released_at_ = 0;
  // The most recently asked first.
  std::vector<std::pair<std::string, std::shared_ptr<documentrecords::KeptRuns>>> runs_;
  // The same, for the listings remembered.
  std::vector<std::pair<std::string, std::shared_ptr<ListedRows>>> listings_;
};

// A project's rows as one listing gave them. A row the decoded rows filled is the entry's
// own row, not a copy; it stays that entry's until Replace or Append changes the listing.
class ListedRows {
 public:
  ListedRows() = default;
  explicit ListedRows(std::vector<DocumentContentRow> rows) { TakeAll(std::move(rows)); }

  size_t size() const { return slots_.size(); }
  const DocumentContentRow& row(size_t i) const {
    if (held_[i]) return held_[i]->row;
    return slots_[i] != kNoSlot ? own_[slots_[i]] : NoRow();
  }
  // The positions of the rows the fill left without a snapshot.
  const std::vector<size_t>& unknown() const { return unknown_; }

  // Where the row of document_id stands in the listing (at is nullopt when none does), and
  // when none does, the sort order a document added after every row takes: one past the
  // largest of the rows, and at least 0. The first call reads the key texts the scan left
  // (one text for all rows) wherever they still stand for their rows, and keeps each row's
  // id as a hash with the largest sort order; later writes keep those up, so that a create
  // in a project of thousands of documents visits no row's entry nor key text.
  struct Place {
    std::optional<size_t> at;
    int64_t next_sort_order = 0;
  };
  [[nodiscard]] Place Locate(std::string_view document_id) const;

  // The rows were read after a read of the database that saw it at mark.
  void ReadAfter(const sqldb::DataMark& mark) {
    mark_ = mark;
    free_.reset();
  }

  // The write of document_id just written into the listing (by Replace or Append) found ids
  // held by no other document's section row. Its own rows cannot make them another's, so
  // while the database stays at the listing's mark they stay free.
  void FoundFree(std::string document_id, std::vector<std::string> ids) {
    if (mark_.empty()) return;
    free_ = std::make_shared<const FreeSectionIDs>(
        FreeSectionIDs{.document_id = std::move(document_id), .ids = std::move(ids)});
  }
  // Whether ids are known free of other documents' rows for a write of document_id.
  bool KnownFree(std::string_view document_id, const std::vector<std::string>& ids) const {
    return !mark_.empty() && free_ && free_->document_id == document_id && free_->ids == ids;
  }

  // Another row for the place i, whose keys the scan did not read, as the write with the
  // marks stored it (that write changed no other row of the listing).
  void Replace(size_t i, DocumentContentRow row, const sqldb::TxMarks& write = {}) {
    if (places_) {
      const Keys old = KeysAt(i);
      if (row.sort_order >= places_->max_sort_order) {
        places_->max_sort_order = row.sort_order;
      } else if (old.sort_order == places_->max_sort_order) {
        places_.reset();  // the largest may be another row's now
      }
      if (places_) places_->id_hashes[i] = HashID(row.document_id);
    }
    Fetched(i, std::move(row));
    if (stale_.size() < size()) stale_.resize(size(), false);
    stale_[i] = true;
    Written(write);
  }
  // The whole row of the place i, of the very keys the scan read.
  void Fetched(size_t i, DocumentContentRow row) {
    OwnRow(i, std::move(row));
    held_.Mutable()[i] = nullptr;
  }
  // The place i gone, its row deleted by the write with the marks (as Replace).
  void Remove(size_t i, const sqldb::TxMarks& write = {});
  // A row the write with the marks added after every listed one (as Replace).
  void Append(DocumentContentRow row, const sqldb::TxMarks& write = {}) {
    if (places_) {
      places_->id_hashes.push_back(HashID(row.document_id));
      places_->max_sort_order = std::max(places_->max_sort_order, row.sort_order);
    }
    slots_.push_back(kNoSlot);
    OwnRow(size() - 1, std::move(row));
    held_.Appendable().push_back(nullptr);
    key_spans_.push_back(
        {static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(keys_.size())});
    Written(write);
  }

 private:
  friend class DecodedDocuments;

  // The rows stand for the database the write left only when the write began on it as
  // the rows were read; else no mark vouches for them.
  void Written(const sqldb::TxMarks& write) {
    mark_ = write.begin.Same(mark_) ? write.commit : sqldb::DataMark();
    free_.reset();
  }

  // The entries of the rows, by place (null where none is known). An answer may borrow
  // them (Lend) and point into their documents instead of counting a reference to each;
  // a change while one does copies them first, and a copy of the listing copies them.
  class HeldEntries {
   public:
    using Entries = std::vector<std::shared_ptr<const DecodedDocuments::Entry>>;

    HeldEntries() = default;
    explicit HeldEntries(Entries entries) : held_(std::make_shared<Held>()) {
      held_->entries = std::move(entries);
    }
    HeldEntries(const HeldEntries& other) : HeldEntries(other.All()) {}
    HeldEntries& operator=(const HeldEntries& other) {
      if (this != &other) *this = HeldEntries(other.All());
      return *this;
    }
    HeldEntries(HeldEntries&&) noexcept = default;
    HeldEntries& operator=(HeldEntries&&) noexcept = default;

    size_t size() const { return held_ ? held_->entries.size() : 0; }
    const std::shared_ptr<const DecodedDocuments::Entry>& operator[](size_t i) const {
      return held_->entries[i];
    }
    const Entries& All() const { return held_ ? held_->entries : None(); }
    Entries::const_iterator begin() const { return All().begin(); }
    Entries::const_iterator end() const { return All().end(); }

    // The entries to change, copied first while an answer borrows them.
    Entries& Mutable() {
      Own();
      held_->version = NextVersion();
      held_->removal.reset();
      return held_->entries;
    }
    // The same, to add entries after the last or make room for them: the version stays.
    Entries& Appendable() {
      Own();
      return held_->entries;
    }
    // Takes the entry at i out. The version is renewed, and the removal is kept with the
    // version before it until a next change (Removal).
    void Erase(size_t i) {
      const uint64_t before = Version();
      Entries& entries = Mutable();
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      held_->removal = Removal{.before = before, .at = i, .left = entries.size()};
    }
    // The entries of version before, the one at `at` taken out, were `left` entries; any
    // after those were added since.
    struct Removal {
      uint64_t before = 0;
      size_t at = 0;
      size_t left = 0;
    };
    std::optional<Removal> LastRemoval() const { return held_ ? held_->removal : std::nullopt; }
    // Names the entries as they are: any change but one after the last gives a version
    // never given before. One Held is changed through one HeldEntries alone (a copy of the
    // entries is another Held), so entries of one version agree as far as both reach.
    uint64_t Version() const { return held_ ? held_->version : 0; }
    // Whether no answer borrows them, so that they may be given over.
    bool Unborrowed() const { return !held_ || held_->lent.load(std::memory_order_acquire) == 0; }
    // While what this gives lives, the entries stay as they are now (null when none).
    std::shared_ptr<const void> Lend() const {
      if (!held_) return nullptr;
      return std::make_shared<const Lease>(held_);
    }

   private:
    struct Held {
      Entries entries;
      std::atomic<int> lent{0};
      uint64_t version = NextVersion();
      std::optional<Removal> removal;
    };
    static uint64_t NextVersion() {
      static std::atomic<uint64_t> next{1};
      return next.fetch_add(1, std::memory_order_relaxed);
    }
    void Own() {
      if (!held_) {
        held_ = std::make_shared<Held>();
      } else if (!Unborrowed()) {
        // The borrowed one is only read from now on: the copy goes on as its version.
        auto copy = std::make_shared<Held>();
        copy->entries = held_->entries;
        copy->version = held_->version;
        copy->removal = held_->removal;
        held_ = std::move(copy);
      }
    }
    // An answer's borrowing: its end orders the answer's reads before a later change.
    struct Lease {
      explicit Lease(std::shared_ptr<Held> h) : held(std::move(h)) {
        held->lent.fetch_add(1, std::memory_order_relaxed);
      }
      ~Lease() { held->lent.fetch_sub(1, std::memory_order_release); }
      Lease(const Lease&) = delete;
      Lease& operator=(const Lease&) = delete;
      std::shared_ptr<Held> held;
    };
    static const Entries& None() {
      static const Entries none;
      return none;
    }

    std::shared_ptr<Held> held_;
  };

  struct FreeSectionIDs {
    std::string document_id;
    std::vector<std::string> ids;
  };

  // What Locate reads of a row: from its key texts where they stand for it.
  struct Keys {
    std::string_view id;
    int64_t sort_order = 0;
  };
  Keys KeysAt(size_t i) const;
  static uint64_t HashID(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // Locate's own, made by its first call (see there).
  struct Places {
    std::vector<uint64_t> id_hashes;  // by place
    int64_t max_sort_order = -1;      // -1 for none, as the next order is at least 0
  };

  // The key texts of row i as a scan read them ("" when not read so).
  std::string_view KeyText(size_t i) const {
    if (i >= key_spans_.size() || (i < stale_.size() && stale_[i])) return std::string_view();
    const KeySpan span = key_spans_[i];
    return std::string_view(keys_).substr(span.begin, span.end - span.begin);
  }

  static constexpr uint32_t kNoSlot = UINT32_MAX;
  static const DocumentContentRow& NoRow() {
    static const DocumentContentRow none;
    return none;
  }
  // The whole rows, one by place.
  void TakeAll(std::vector<DocumentContentRow> rows) {
    const size_t n = rows.size();
    own_ = std::move(rows);
    slots_.resize(n);
    for (size_t i = 0; i < n; ++i) slots_[i] = static_cast<uint32_t>(i);
    held_ = HeldEntries(HeldEntries::Entries(n));
    key_spans_.assign(n, KeySpan{});
  }
  // The listing's own columns of the row at place i.
  void OwnRow(size_t i, DocumentContentRow row) {
    if (slots_[i] == kNoSlot) {
      slots_[i] = static_cast<uint32_t>(own_.size());
      own_.push_back(std::move(row));
    } else {
      own_[slots_[i]] = std::move(row);
    }
  }
  // Where the rows' columns of a place are held here, when they are (a filled row's
  // snapshot stays empty), or kNoSlot where the entry's row stands for it. The rows of own_
  // no place points at any more stay until the listing is made again.
  std::vector<DocumentContentRow> own_;
  std::vector<uint32_t> slots_;
  // A row's entry, once known (a decode or a keep of the row may find it after the fill).
  mutable HeldEntries held_;
  std::vector<size_t> unknown_;
  // The key texts of the rows one after another, and where each row's stand in it; a
  // removed row's stay until the next scan.
  std::string keys_;
  struct KeySpan {
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  std::vector<KeySpan> key_spans_;
  std::vector<bool> stale_;  // the rows whose key texts no longer stand for them
  // The index of the section ids of rows [0, index_rows_), which are its first rows.
  mutable std::shared_ptr<ListedSectionIndex> index_;
  mutable size_t index_rows_ = 0;
  mutable std::optional<Places> places_;
  // While the database is at this mark, these are its rows.
  sqldb::DataMark mark_;
  // Section ids found free at mark_ (see FoundFree).
  std::shared_ptr<const FreeSectionIDs> free_;
};

}  // namespace pluvo::service::documents
