#include "services/server/internal/service/documentrecords/shared_documents.h"

#include <string>
#include <unordered_map>

namespace pluvo::service::documentrecords {

namespace {

// Joins the last runs into one where the later ones together hold at least half the text
// of the one before them and all fit in a run: like the digits of a count going up, a run
// filled document by document copies each text again only a few times, an answer copies
// at most a run's worth, and a project's answer stays a few runs.
void JoinShortRuns(KeptRuns::Runs& runs) {
  if (runs.size() < 2) return;
  size_t from = runs.size() - 1;
  size_t bytes = runs.back()->json->size();
  while (from > 0) {
    const size_t before = runs[from - 1]->json->size();
    if (2 * bytes < before || before + 1 + bytes > KeptRuns::kRunBytes) break;
    bytes += before + 1;
    --from;
  }
  if (from + 1 == runs.size()) return;
  auto joined = std::make_shared<KeptRuns::Run>();
  std::string text;
  text.reserve(bytes);
  for (size_t r = from; r < runs.size(); ++r) {
    if (r > from) text.push_back(',');
    text.append(*runs[r]->json);
    joined->docs.insert(joined->docs.end(), runs[r]->docs.begin(), runs[r]->docs.end());
  }
  joined->json = std::make_shared<const std::string>(std::move(text));
  runs.resize(from);
  runs.push_back(std::move(joined));
}

}  // namespace

KeptRuns::Runs KeptRuns::Without(const Runs& runs, size_t at) {
  Runs out;
  out.reserve(runs.size());
  size_t first = 0;  // of the run looked at
  for (const std::shared_ptr<const Run>& run : runs) {
    const size_t docs = run->docs.size();
    if (at < first || at >= first + docs) {
      out.push_back(run);
      first += docs;
      continue;
    }
    const size_t gone = at - first;
    first += docs;
    if (docs == 1) continue;
    auto less = std::make_shared<Run>();
    less->docs.reserve(docs - 1);
    std::string text;
    text.reserve(run->json->size());
    for (size_t j = 0; j < docs; ++j) {
      if (j == gone) continue;
      if (!less->docs.empty()) text.push_back(',');
      text.append(run->docs[j]->json);
      less->docs.push_back(run->docs[j]);
    }
    less->json = std::make_shared<const std::string>(std::move(text));
    out.push_back(std::move(less));
  }
  return out;
}

void SharedDocuments::Whole() const {
  if (!partial_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(whole_mu_);
  if (!prefix_) return;
  std::vector<Element> whole;
  whole.reserve(prefix_->size + items_.size());
  for (const std::shared_ptr<const KeptRuns::Run>& run : prefix_->runs) {
    for (const std::shared_ptr<const KeptDocumentEncoding>& kept : run->docs) {
      whole.push_back({nullptr, kept, nullptr, nullptr, false});
    }
  }
  for (Element& e : items_) whole.push_back(std::move(e));
  items_ = std::move(whole);
  prefix_.reset();
  partial_.store(false, std::memory_order_release);
}

void SharedDocuments::Write(json::Writer& w) const {
  if (runs_ && WriteRuns(w)) return;
  Whole();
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
  // Held throughout: a read elsewhere that makes the prefix elements waits.
  std::lock_guard lock(whole_mu_);
  const Prefix* prefix = prefix_.get();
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
  const KeptRuns::Held held = runs_->Get();
  // The held runs by their first document: a run is taken wherever the list now has its
  // documents, so a change to one document costs the text of its own run, not of every
  // run after it.
  std::unordered_map<const KeptDocumentEncoding*, size_t> starting;
  if (!items_.empty()) {
    starting.reserve(held.runs.size());
    for (size_t h = 0; h < held.runs.size(); ++h) {
      if (!held.runs[h]->docs.empty()) starting.emplace(held.runs[h]->docs.front().get(), h);
    }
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
  if (prefix) {
    for (const std::shared_ptr<const KeptRuns::Run>& run : prefix->runs) {
      bytes += run->json->size() + 1;
    }
  }
  for (size_t next = 0; next < items_.size();) {
    auto found = starting.find(items_[next].Kept());
    if (found != starting.end() && holds_from(*held.runs[found->second], next)) {
      const std::shared_ptr<const KeptRuns::Run>& run = held.runs[found->second];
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
  if (prefix) runs = prefix->runs;
  for (const Piece& piece : pieces) {
    if (piece.held != nullptr) {
      runs.push_back(*piece.held);
      continue;
    }
    for (size_t next = piece.begin; next < piece.end;) {
      auto run = std::make_shared<KeptRuns::Run>();
      std::string text;
      while (next < piece.end && text.size() < KeptRuns::kRunBytes) {
        const Element& e = items_[next];
        if (!text.empty()) text.push_back(',');
        text.append(e.Kept()->json);
        run->docs.push_back(e.SharedKept());
        ++next;
      }
      run->json = std::make_shared<const std::string>(std::move(text));
      runs.push_back(std::move(run));
      JoinShortRuns(runs);
    }
  }
  w.BeginArray();
  for (const std::shared_ptr<const KeptRuns::Run>& run : runs) w.SplicedJSON(run->json);
  w.EndArray();
  runs_->Set(std::move(runs), source_);
  return true;
}

}  // namespace pluvo::service::documentrecords
