#include "services/server/internal/service/documents/records/shared_documents.h"

#include <string>

namespace pluvo::service::documents::records {

void SharedDocuments::Write(json::Writer& w) const {
  if (runs_ && WriteRuns(w)) return;
  // As a vector of documents is written: the room for the kept texts is made first.
  std::vector<const std::string*> kept(items_.size());
  size_t bytes = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Element& e = items_[i];
    kept[i] = e.kept ? &e.kept->json : e.doc->KeptEncoding();
    if (kept[i] != nullptr) bytes += kept[i]->size() + 1;
  }
  w.BeginArray();
  w.Reserve(bytes);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (kept[i] != nullptr) {
      w.EncodedJSON(*kept[i]);
    } else {
      json::internal::EncodeRecordFields(w, items_[i].Doc());
    }
  }
  w.EndArray();
}

bool SharedDocuments::WriteRuns(json::Writer& w) const {
  // Only the cache's own documents are in runs: they never change, so their identity
  // vouches for their text.
  for (const Element& e : items_) {
    if (!e.kept) return false;
  }
  // Whether run holds the very documents of this list from at on.
  auto holds_from = [&](const KeptRuns::Run& run, size_t at) {
    if (at + run.docs.size() > items_.size()) return false;
    for (size_t j = 0; j < run.docs.size(); ++j) {
      if (run.docs[j] != items_[at + j].kept) return false;
    }
    return true;
  };
  const KeptRuns::Runs held = runs_->Get();
  KeptRuns::Runs runs;
  size_t next = 0;  // the first document not in a run of runs
  // Each text with its comma; a run's text is its documents' joined, so its size tells
  // theirs without reading each document.
  size_t bytes = 0;
  for (const std::shared_ptr<const KeptRuns::Run>& run : held) {
    if (!holds_from(*run, next)) break;
    runs.push_back(run);
    next += run->docs.size();
    bytes += run->json->size() + 1;
  }
  for (size_t i = next; i < items_.size(); ++i) bytes += items_[i].kept->json.size() + 1;
  if (bytes > KeptRuns::kMaxBytes) {
    runs_->Set({});
    return false;
  }
  // A short last run takes the documents after it, so that appending one document copies
  // at most a run's worth of text.
  if (next < items_.size() && !runs.empty() && runs.back()->json->size() < KeptRuns::kRunBytes) {
    next -= runs.back()->docs.size();
    runs.pop_back();
  }
  while (next < items_.size()) {
    auto run = std::make_shared<KeptRuns::Run>();
    std::string text;
    // Starts from the short run it replaces when that one is a prefix of what follows.
    const size_t at = runs.size();
    if (at < held.size()) {
      const KeptRuns::Run& old = *held[at];
      if (old.json->size() < KeptRuns::kRunBytes && holds_from(old, next)) {
        text.reserve(KeptRuns::kRunBytes + (KeptRuns::kRunBytes >> 2));
        text = *old.json;
        run->docs = old.docs;
        next += old.docs.size();
      }
    }
    while (next < items_.size() && text.size() < KeptRuns::kRunBytes) {
      const std::shared_ptr<const KeptDocumentEncoding>& kept = items_[next].kept;
      if (!text.empty()) text.push_back(',');
      text.append(kept->json);
      run->docs.push_back(kept);
      ++next;
    }
    run->json = std::make_shared<const std::string>(std::move(text));
    runs.push_back(std::move(run));
  }
  w.BeginArray();
  for (const std::shared_ptr<const KeptRuns::Run>& run : runs) w.SplicedJSON(run->json);
  w.EndArray();
  runs_->Set(std::move(runs));
  return true;
}

}  // namespace pluvo::service::documents::records
