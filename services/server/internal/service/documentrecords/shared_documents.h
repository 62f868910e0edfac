// SharedDocuments: a list of documents whose elements are shared, not copied, with the
// decoded rows that hold them. An answer after a write holds every document of a project,
// so copying each would cost more than the write; here an unchanged cached document is a
// pointer, and it encodes as the very JSON the cache wrote from it.
//
//   documentrecords::SharedDocuments docs;
//   docs.PushKept(kept);                  // a cached document, encoded as kept->json
//   docs.PushLent(kept); docs.HoldLender(owner);  // the same, kept alive by owner
//   docs.push_back(std::move(document));  // any other, encoded by its fields
//   for (const documentrecords::WorkspaceDocument& doc : docs) ...
//   docs.Mutable(0).title = "新标题";     // copies the element first when it is shared
//   docs.SpliceRuns(project_runs);        // encodes through the project's kept runs
//   docs.PushRuns(project_runs->Get().runs);  // the documents of the runs, not looked at
//
// Reads are const; a write goes through Mutable, which gives an element of this list's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documentrecords {

// A project's documents as its last answer encoded them: runs of kept document texts joined
// by commas, each run shared and never changed once made. An answer whose documents begin
// with the same kept encodings (the very objects, not equal ones) splices those runs in
// instead of copying every text again; a create, whose document comes last, makes only a
// new last run. Thread-safe.
class KeptRuns {
 public:
  struct Run {
    std::vector<std::shared_ptr<const KeptDocumentEncoding>> docs;
    std::shared_ptr<const std::string> json;  // the docs' texts joined by commas
  };
  using Runs = std::vector<std::shared_ptr<const Run>>;

  // The runs, and what they were written for: when source is not 0, the answer written
  // through them held the documents of what source names (SharedDocuments::FromSource), in
  // its order, and nothing else; docs counts them.
  struct Held {
    Runs runs;
    uint64_t source = 0;
    size_t docs = 0;
  };

  // A run grows until its text passes this size; an answer holds no more than the cap.
  static constexpr size_t kRunBytes = 256u << 10;
  static constexpr size_t kMaxBytes = 16u << 20;

  [[nodiscard]] Held Get() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Set(Runs runs, uint64_t source = 0) {
    size_t docs = 0;
    for (const std::shared_ptr<const Run>& run : runs) docs += run->docs.size();
    std::lock_guard lock(mu_);
    held_ = Held{.runs = std::move(runs), .source = source, .docs = docs};
  }

  // The runs without their document at `at` (counted over all of them): only the run that
  // held it is made again.
  [[nodiscard]] static Runs Without(const Runs& runs, size_t at);

  // When an answer last took the runs' documents whole, without looking at each, by the
  // clock of whoever keeps them.
  void Use(uint64_t now) { used_.store(now, std::memory_order_relaxed); }
  [[nodiscard]] uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  Held held_;
  std::atomic<uint64_t> used_{0};
};

class SharedDocuments {
  struct Element {
    std::shared_ptr<const WorkspaceDocument> doc;  // null for a kept one
    // Set only for kept->source, held through kept alone: the document is then the cache's
    // own, which never changes, so kept->json is its encoding without any compare.
    std::shared_ptr<const KeptDocumentEncoding> kept;
    // A kept one lent (PushLent): the encoding, and the pointer that holds it, both kept as
    // they are by one of the list's lenders.
    const KeptDocumentEncoding* lent = nullptr;
    const std::shared_ptr<const KeptDocumentEncoding>* lent_by = nullptr;
    bool owned = false;  // doc was made by this list, not const, and may be written
    const KeptDocumentEncoding* Kept() const { return kept ? kept.get() : lent; }
    std::shared_ptr<const KeptDocumentEncoding> SharedKept() const {
      return kept ? kept : lent_by != nullptr ? *lent_by : nullptr;
    }
    const WorkspaceDocument& Doc() const { return doc ? *doc : *Kept()->source; }
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = WorkspaceDocument;
    using difference_type = std::ptrdiff_t;
    using pointer = const WorkspaceDocument*;
    using reference = const WorkspaceDocument&;

    const_iterator() = default;
    reference operator*() const { return it_->Doc(); }
    pointer operator->() const { return &it_->Doc(); }
    reference operator[](difference_type n) const { return it_[n].Doc(); }
    const_iterator& operator++() { return ++it_, *this; }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() { return --it_, *this; }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) { return it_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return it_ -= n, *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.it_ - b.it_;
    }
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class SharedDocuments;
    explicit const_iterator(std::vector<Element>::const_iterator it) : it_(it) {}
    std::vector<Element>::const_iterator it_;
  };
  using iterator = const_iterator;
  using value_type = WorkspaceDocument;
  using size_type = size_t;

  SharedDocuments() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): stands where a vector of values stood
  SharedDocuments(std::vector<WorkspaceDocument> docs) {
    items_.reserve(docs.size());
    for (WorkspaceDocument& doc : docs) push_back(std::move(doc));
  }
  SharedDocuments& operator=(std::vector<WorkspaceDocument> docs) {
    return *this = SharedDocuments(std::move(docs));
  }
  SharedDocuments(const SharedDocuments& other) {
    std::lock_guard lock(other.whole_mu_);
    items_ = other.items_;
    lenders_ = other.lenders_;
    runs_ = other.runs_;
    prefix_ = other.prefix_;
    source_ = other.source_;
    partial_.store(prefix_ != nullptr, std::memory_order_relaxed);
  }
  SharedDocuments(SharedDocuments&& other) noexcept { *this = std::move(other); }
  SharedDocuments& operator=(const SharedDocuments& other) {
    if (this != &other) *this = SharedDocuments(other);
    return *this;
  }
  SharedDocuments& operator=(SharedDocuments&& other) noexcept {
    items_ = std::move(other.items_);
    lenders_ = std::move(other.lenders_);
    runs_ = std::move(other.runs_);
    prefix_ = std::move(other.prefix_);
    source_ = std::exchange(other.source_, 0);
    partial_.store(prefix_ != nullptr, std::memory_order_relaxed);
    other.partial_.store(false, std::memory_order_relaxed);
    return *this;
  }

  [[nodiscard]] size_t size() const {
    if (partial_.load(std::memory_order_acquire)) {
      std::lock_guard lock(whole_mu_);
      return (prefix_ ? prefix_->size : 0) + items_.size();
    }
    return items_.size();
  }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Room for n in all.
  void reserve(size_t n) {
    std::lock_guard lock(whole_mu_);
    const size_t before = prefix_ ? prefix_->size : 0;
    if (n > before) items_.reserve(n - before);
  }
  void clear() {
    Whole();
    items_.clear();
    lenders_.clear();
    source_ = 0;
  }
  const_iterator begin() const { return Whole(), const_iterator(items_.begin()); }
  const_iterator end() const { return Whole(), const_iterator(items_.end()); }
  const WorkspaceDocument& operator[](size_t i) const { return Whole(), items_[i].Doc(); }
  const WorkspaceDocument& front() const { return Whole(), items_.front().Doc(); }
  const WorkspaceDocument& back() const { return Whole(), items_.back().Doc(); }

  void push_back(WorkspaceDocument doc) {
    source_ = 0;
    items_.push_back(
        {std::make_shared<WorkspaceDocument>(std::move(doc)), nullptr, nullptr, nullptr, true});
  }
  // The cached document kept->source, encoded as kept->json.
  void PushKept(std::shared_ptr<const KeptDocumentEncoding> kept) {
    source_ = 0;
    items_.push_back({nullptr, std::move(kept), nullptr, nullptr, false});
  }
  // The same, lent: *kept and the encoding it holds stay as they are while a lender given to
  // HoldLender lives, so the list counts no reference of its own to each. The pusher gives
  // that lender before the list is read, copied or handed on.
  void PushLent(const std::shared_ptr<const KeptDocumentEncoding>& kept) {
    source_ = 0;
    items_.push_back({nullptr, nullptr, kept.get(), &kept, false});
  }
  void HoldLender(std::shared_ptr<const void> lender) {
    if (lender) lenders_.push_back(std::move(lender));
  }
  // The documents of runs, all of them in order. On an empty list, Write splices the runs
  // whole without looking at their documents, and any other read makes them elements first.
  void PushRuns(KeptRuns::Runs runs) {
    size_t docs = 0;
    for (const auto& run : runs) docs += run->docs.size();
    if (docs == 0) return;
    if (!empty()) {
      for (const auto& run : runs) {
        for (const auto& kept : run->docs) PushKept(kept);
      }
      return;
    }
    std::lock_guard lock(whole_mu_);
    prefix_ = std::make_shared<const Prefix>(Prefix{.runs = std::move(runs), .size = docs});
    partial_.store(true, std::memory_order_release);
    source_ = 0;
  }
  // The list, as it stands and while it is not changed, holds the documents of what source
  // names, in its order: the runs it is written through are kept as written for source.
  void FromSource(uint64_t source) { source_ = source; }

  // Element i as this list's own to write: a shared one is copied first, and the copy
  // keeps the cached JSON only as far as KeptEncoding's compare still vouches for it.
  WorkspaceDocument& Mutable(size_t i) {
    Whole();
    source_ = 0;
    Element& e = items_[i];
    if (!e.owned || e.doc.use_count() != 1) {
      auto copy = std::make_shared<WorkspaceDocument>(e.Doc());
      if (e.Kept() != nullptr) copy->kept_encoding = e.SharedKept();
      e = {std::move(copy), nullptr, nullptr, nullptr, true};
    }
    // Made by make_shared<WorkspaceDocument> above or in push_back, and held only here.
    return const_cast<WorkspaceDocument&>(*e.doc);
  }
  // Moves the documents out, as values.
  [[nodiscard]] std::vector<WorkspaceDocument> TakeAll() && {
    Whole();
    std::vector<WorkspaceDocument> out;
    out.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) out.push_back(std::move(Mutable(i)));
    items_.clear();
    return out;
  }
  // A copy as values, for code written against a vector of documents.
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator std::vector<WorkspaceDocument>() const { return ToVector(); }
  [[nodiscard]] std::vector<WorkspaceDocument> ToVector() const {
    Whole();
    std::vector<WorkspaceDocument> out;
    out.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
      out.push_back(items_[i].Doc());
      if (items_[i].Kept() != nullptr) out.back().kept_encoding = items_[i].SharedKept();
    }
    return out;
  }
  // Keeps the elements for which keep(doc) holds, in order.
  template <typename Pred>
  void KeepIf(Pred keep) {
    Whole();
    source_ = 0;
    std::vector<Element> kept;
    for (Element& e : items_) {
      if (keep(e.Doc())) kept.push_back(std::move(e));
    }
    items_ = std::move(kept);
  }

  // Writes go through these runs: the kept documents they hold are spliced in, and the
  // runs are brought up to this list's documents.
  void SpliceRuns(std::shared_ptr<KeptRuns> runs) { runs_ = std::move(runs); }

  // The JSON array of the documents.
  void Write(json::Writer& w) const;

 private:
  // The documents PushRuns gave, not yet elements.
  struct Prefix {
    KeptRuns::Runs runs;
    size_t size = 0;
  };

  // Makes the prefix's documents the first elements; a const read may do it, so it is
  // guarded (partial_ tells, without the lock, that it is done).
  void Whole() const;
  // Write through runs_; false, having written nothing, when a document is not a kept one.
  bool WriteRuns(json::Writer& w) const;

  // Past the prefix while there is one: an element pushed then goes after it.
  mutable std::vector<Element> items_;
  // What keeps the lent elements' documents (see PushLent).
  std::vector<std::shared_ptr<const void>> lenders_;
  std::shared_ptr<KeptRuns> runs_;
  mutable std::shared_ptr<const Prefix> prefix_;
  mutable std::mutex whole_mu_;
  mutable std::atomic<bool> partial_{false};
  uint64_t source_ = 0;
};

}  // namespace pluvo::service::documentrecords

namespace pluvo::json {

template <>
struct Codec<service::documentrecords::SharedDocuments> {
  static void Write(Writer& w, const service::documentrecords::SharedDocuments& v) { v.Write(w); }
  static void Read(Reader& r, service::documentrecords::SharedDocuments* v) {
    std::vector<service::documentrecords::WorkspaceDocument> docs;
    internal::Decode(r, &docs);
    *v = std::move(docs);
  }
  static bool IsEmpty(const service::documentrecords::SharedDocuments& v) { return v.empty(); }
};

}  // namespace pluvo::json
