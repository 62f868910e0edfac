#include "services/server/internal/service/documentrecords/shared_documents.h"

#include <string>
#include <unordered_map>

namespace pluvo::service::documentrecords {

void SharedDocuments::Write(json::Writer& w) const {
  if (runs_ && WriteRuns(w)) return;
  // As a vector of documents is written: the room for the kept texts is made first.
  std::vector<const std::string*> kept(items_.size());
  size_t bytes = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Element& e = items_[i];
    kept[i] = e.Kept() != nullptr ? &e.Kept()->json : e.doc->KeptEncoding();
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
    if (e.Kept() == nullptr) return false;
  }
  // Whether run holds the very documents of this list from at on.
  auto holds_from = [&](const KeptRuns::Run& run, size_t at) {
    if (at + run.docs.size() > items_.size()) return false;
    for (size_t j = 0; j < run.docs.size(); ++j) {
      if (run.docs[j].get() != items_[at + j].Kept()) return false;
    }
    return true;
  };
  const KeptRuns::Runs held = runs_->Get();
  // The held runs by their first document: a run is taken wherever the list now has its
  // documents, so a change to one document costs the text of its own run, not of every
  // run after it.
  std::unordered_map<const KeptDocumentEncoding*, size_t> starting;
  starting.reserve(held.size());
  for (size_t h = 0; h < held.size(); ++h) {
    if (!held[h]->docs.empty()) starting.emplace(held[h]->docs.front().get(), h);
  }
  // The list as pieces: held runs taken whole, and spans of documents between them. Each
  // text with its comma; a run's text is its documents' joined, so its size tells theirs
  // without reading each document.
  struct Piece {
    size_t begin = 0;
    size_t end = 0;
    const std::shared_ptr<const KeptRuns::Run>* held = nullptr;
  };
  std::vector<Piece> pieces;
  size_t bytes = 0;
  for (size_t next = 0; next < items_.size();) {
    auto found = starting.find(items_[next].Kept());
    if (found != starting.end() && holds_from(*held[found->second], next)) {
      const std::shared_ptr<const KeptRuns::Run>& run = held[found->second];
      pieces.push_back({next, next + run->docs.size(), &run});
      bytes += run->json->size() + 1;
      next += run->docs.size();
      continue;
    }
    if (pieces.empty() || pieces.back().held != nullptr) pieces.push_back({next, next, nullptr});
    bytes += items_[next].Kept()->json.size() + 1;
    pieces.back().end = ++next;
  }
  if (bytes > KeptRuns::kMaxBytes) {
    runs_->Set({});
    return false;
  }
  KeptRuns::Runs runs;
  for (const Piece& piece : pieces) {
    if (piece.held != nullptr) {
      runs.push_back(*piece.held);
      continue;
    }
    size_t next = piece.begin;
    while (next < piece.end) {
      auto run = std::make_shared<KeptRuns::Run>();
      std::string text;
      // A short run just before takes these documents in, so that appending one document
      // copies at most a run's worth of text.
      if (next == piece.begin && !runs.empty() && runs.back()->json->size() < KeptRuns::kRunBytes) {
        const KeptRuns::Run& old = *runs.back();
        text.reserve(KeptRuns::kRunBytes + (KeptRuns::kRunBytes >> 2));
        text = *old.json;
        run->docs = old.docs;
        runs.pop_back();
      }
      while (next < piece.end && text.size() < KeptRuns::kRunBytes) {
        const Element& e = items_[next];
        if (!text.empty()) text.push_back(',');
        text.append(e.Kept()->json);
        run->docs.push_back(e.SharedKept());
        ++next;
      }
      run->json = std::make_shared<const std::string>(std::move(text));
      runs.push_back(std::move(run));
    }
  }
  w.BeginArray();
  for (const std::shared_ptr<const KeptRuns::Run>& run : runs) w.SplicedJSON(run->json);
  w.EndArray();
  runs_->Set(std::move(runs));
  return true;
}

}  // namespace pluvo::service::documentrecords
