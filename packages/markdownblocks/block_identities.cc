#include "packages/markdownblocks/block_identities.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/error.h"

namespace pluvo::markdownblocks {
namespace {

constexpr size_t kFreshIDBytes = 16;

bool Alike(const DocumentBlock& a, const DocumentBlock& b) {
  return a.kind == b.kind && a.hash == b.hash;
}

std::vector<size_t> TopLevel(const VersionedBlocks& v) {
  std::vector<size_t> top;
  for (size_t i = 0; i < v.blocks.size(); ++i) {
    if (v.blocks[i].parent_block_id.empty()) top.push_back(i);
  }
  return top;
}

struct Span {
  int64_t start = 0;
  int64_t end = 0;
  int64_t inserted = 0;
};

// Matches the blocks of the previous version to those of the next one and hands matched
// old ids to the next version's blocks (ids, indexed like the next block list).
class Matcher {
 public:
  Matcher(const VersionedBlocks& old_blocks, const VersionedBlocks& new_blocks,
          std::vector<std::string>& ids)
      : old_(old_blocks),
        new_(new_blocks),
        old_top_(TopLevel(old_blocks)),
        new_top_(TopLevel(new_blocks)),
        ids_(ids) {}

  Error Batch(const std::vector<DocumentBlockReplacement>& replacements) {
    const int64_t n_old = OldCount();
    const int64_t n_new = NewCount();
    int64_t o = 0;
    int64_t p = 0;
    for (const DocumentBlockReplacement& r : replacements) {
      if (r.start < o || r.start > r.end || r.end > n_old || r.inserted < 0) {
        return Error("invalid_changes: invalid original block span");
      }
      for (; o < r.start; ++o, ++p) {
        if (p >= n_new || !Alike(OldTop(o), NewTop(p))) {
          return Error("invalid_changes: content outside declared changes was modified");
        }
        Carry(o, p);
      }
      if (p + r.inserted > n_new) {
        return Error("invalid_changes: replacement merges or splits adjacent blocks");
      }
      if (!r.preserve_block_id.empty()) {
        if (r.end - r.start != 1 || r.inserted != 1 ||
            OldTop(r.start).block_id != r.preserve_block_id) {
          return Error("invalid_changes: invalid preserved block identity");
        }
        Inherit(r.start, p);
      }
      o = r.end;
      p += r.inserted;
    }
    for (; o < n_old; ++o, ++p) {
      if (p >= n_new || !Alike(OldTop(o), NewTop(p))) {
        return Error("invalid_changes: content outside declared changes was modified");
      }
      Carry(o, p);
    }
    if (p != n_new) return Error("invalid_changes: replacement merges or splits adjacent blocks");
    return Error();
  }

  Error Single(const DocumentBlockEdit& edit) {
    PLUVO_ASSIGN_OR_RETURN(Span span, EditSpan(edit));
    const int64_t n_old = OldCount();
    if (NewCount() != n_old - (span.end - span.start) + span.inserted) {
      return Error("invalid_block: edit merges or splits adjacent blocks");
    }
    for (int64_t k = 0; k < span.start; ++k) {
      if (!Alike(OldTop(k), NewTop(k)))
        return Error("invalid_block: edit changes preceding blocks");
      Carry(k, k);
    }
    for (int64_t k = span.end; k < n_old; ++k) {
      int64_t moved = k - span.end + span.start + span.inserted;
      if (!Alike(OldTop(k), NewTop(moved))) {
        return Error("invalid_block: edit changes following blocks");
      }
      Carry(k, moved);
    }
    if (edit.operation == "update") Inherit(span.start, span.start);
    return Error();
  }

  // Same text: every group keeps its place.
  void Unchanged() {
    for (int64_t k = 0; k < std::min(OldCount(), NewCount()); ++k) Carry(k, k);
  }

  // Changed text without a description: only top-level blocks whose kind and hash occur
  // once on each side can be told apart, wherever they moved.
  void ByUniqueContent() {
    struct Seen {
      int count = 0;
      int64_t position = 0;
    };
    // Kind and hash as one key without building it: the pair of views into the blocks.
    using Key = std::pair<std::string_view, std::string_view>;
    struct KeyHash {
      size_t operator()(const Key& k) const {
        const size_t h = std::hash<std::string_view>()(k.second);
        return h ^ (std::hash<std::string_view>()(k.first) + 0x9e3779b97f4a7c15ull + (h << 6) +
                    (h >> 2));
      }
    };
    auto key = [](const DocumentBlock& b) { return Key(b.kind, b.hash); };
    std::unordered_map<Key, Seen, KeyHash> old_keys;
    std::unordered_map<Key, Seen, KeyHash> new_keys;
    old_keys.reserve(static_cast<size_t>(OldCount()));
    new_keys.reserve(static_cast<size_t>(NewCount()));
    for (int64_t k = 0; k < OldCount(); ++k) {
      Seen& seen = old_keys[key(OldTop(k))];
      ++seen.count;
      seen.position = k;
    }
    for (int64_t k = 0; k < NewCount(); ++k) {
      Seen& seen = new_keys[key(NewTop(k))];
      ++seen.count;
      seen.position = k;
    }
    for (int64_t k = 0; k < NewCount(); ++k) {
      const Seen& mine = new_keys[key(NewTop(k))];
      auto old = old_keys.find(key(NewTop(k)));
      if (mine.count == 1 && old != old_keys.end() && old->second.count == 1) {
        Carry(old->second.position, k);
      }
    }
  }

 private:
  int64_t OldCount() const { return static_cast<int64_t>(old_top_.size()); }
  int64_t NewCount() const { return static_cast<int64_t>(new_top_.size()); }
  const DocumentBlock& OldTop(int64_t k) const {
    return old_.blocks[old_top_[static_cast<size_t>(k)]];
  }
  const DocumentBlock& NewTop(int64_t k) const {
    return new_.blocks[new_top_[static_cast<size_t>(k)]];
  }
  static size_t GroupEnd(const VersionedBlocks& v, const std::vector<size_t>& top, int64_t k) {
    size_t next = static_cast<size_t>(k) + 1;
    return next < top.size() ? top[next] : v.blocks.size();
  }

  // A group passes its ids on only when it is alike block by block, so nested blocks of a
  // changed list or quote keep their fresh ids.
  void Carry(int64_t a, int64_t b) {
    size_t old_first = old_top_[static_cast<size_t>(a)];
    size_t old_end = GroupEnd(old_, old_top_, a);
    size_t new_first = new_top_[static_cast<size_t>(b)];
    size_t new_end = GroupEnd(new_, new_top_, b);
    if (old_end - old_first != new_end - new_first) return;
    for (size_t i = 0; i < old_end - old_first; ++i) {
      if (!Alike(old_.blocks[old_first + i], new_.blocks[new_first + i])) return;
    }
    for (size_t i = 0; i < old_end - old_first; ++i) {
      const DocumentBlock& was = old_.blocks[old_first + i];
      if (was.section_id.empty() && new_.blocks[new_first + i].section_id.empty()) {
        ids_[new_first + i] = was.block_id;
      }
    }
  }

  // The edited block keeps its id whatever its new content; its nested blocks only when
  // nothing in it changed.
  void Inherit(int64_t a, int64_t b) {
    const DocumentBlock& was = OldTop(a);
    const DocumentBlock& now = NewTop(b);
    if (!was.section_id.empty() || !now.section_id.empty()) return;
    ids_[new_top_[static_cast<size_t>(b)]] = was.block_id;
    if (Alike(was, now)) Carry(a, b);
  }

  Result<Span> EditSpan(const DocumentBlockEdit& edit) const {
    if (edit.operation == "insert" && edit.block_id.empty() && old_top_.empty()) {
      return Span{0, 0, 1};
    }
    for (int64_t k = 0; k < OldCount() && !edit.block_id.empty(); ++k) {
      const DocumentBlock& target = OldTop(k);
      if (target.block_id != edit.block_id) continue;
      if (edit.operation == "delete") {
        int64_t end = k + 1;
        if (!target.section_id.empty() && edit.scope == "section") {
          auto section_end = old_.section_end_by_section.find(target.section_id);
          if (section_end != old_.section_end_by_section.end()) {
            while (end < OldCount() && OldTop(end).range.end_line <= section_end->second) ++end;
          }
        }
        return Span{k, end, 0};
      }
      if (edit.operation == "insert" && edit.position == "after") return Span{k + 1, k + 1, 1};
      if (edit.operation == "insert" && edit.position == "before") return Span{k, k, 1};
      if (edit.operation == "update") return Span{k, k + 1, 1};
      break;
    }
    return Error("invalid_block: missing operation target");
  }

  const VersionedBlocks& old_;
  const VersionedBlocks& new_;
  std::vector<size_t> old_top_;
  std::vector<size_t> new_top_;
  std::vector<std::string>& ids_;
};

// In reading order: nested blocks that share kind, lines and hash are told apart only by
// their order in the list.
std::vector<DocumentBlockIdentity> IdentitiesOf(const VersionedBlocks& read,
                                                const std::vector<std::string>* ids) {
  std::vector<DocumentBlockIdentity> out;
  out.reserve(read.blocks.size());
  for (size_t i = 0; i < read.blocks.size(); ++i) {
    const DocumentBlock& b = read.blocks[i];
    if (!b.section_id.empty()) continue;
    out.push_back({ids != nullptr ? (*ids)[i] : b.block_id, b.kind, b.range, b.hash});
  }
  return out;
}

// Fresh ids for the blocks without a section id that the match left without one, drawn
// from the random source at once: after a small edit of a large document only the few
// changed blocks need one.
Error FillFreshIDs(const VersionedBlocks& read, std::vector<std::string>& ids) {
  size_t wanted = 0;
  for (size_t i = 0; i < read.blocks.size(); ++i) {
    wanted += read.blocks[i].section_id.empty() && ids[i].empty() ? 1 : 0;
  }
  if (wanted == 0) return Error();
  PLUVO_ASSIGN_OR_RETURN(std::string hex, crypto::RandomHex(kFreshIDBytes * wanted));
  size_t used = 0;
  for (size_t i = 0; i < read.blocks.size(); ++i) {
    if (!read.blocks[i].section_id.empty() || !ids[i].empty()) continue;
    ids[i] = "block_" + hex.substr(used, 2 * kFreshIDBytes);
    used += 2 * kFreshIDBytes;
  }
  return Error();
}

// Gives the blocks the ids they were handed, and their parents' and children's references
// with them; section blocks keep theirs.
void TakeIDs(VersionedBlocks& read, const std::vector<std::string>& ids) {
  auto renamed = [&](size_t i) {
    return read.blocks[i].section_id.empty() && read.blocks[i].block_id != ids[i];
  };
  size_t first = 0;
  while (first < read.blocks.size() && !renamed(first)) ++first;
  if (first == read.blocks.size()) return;
  // The ids of a read name one block each, so its index finds the block a reference names
  // (while the blocks still hold the ids it points into).
  auto rename = [&](std::string& id) {
    auto it = read.index_by_id.find(id);
    if (it != read.index_by_id.end() && renamed(it->second)) id = ids[it->second];
  };
  for (DocumentBlock& b : read.blocks) {
    if (!b.parent_block_id.empty()) rename(b.parent_block_id);
    for (std::string& child : b.child_block_ids) rename(child);
  }
  for (size_t i = first; i < read.blocks.size(); ++i) {
    if (renamed(i)) read.blocks[i].block_id = ids[i];
  }
  read.index_by_id.clear();
  for (size_t i = 0; i < read.blocks.size(); ++i) {
    read.index_by_id.insert_or_assign(std::string_view(read.blocks[i].block_id), i);
  }
}

}  // namespace

Result<std::vector<DocumentBlockIdentity>> ReconcileBlockIdentities(const VersionedBlocks* previous,
                                                                    VersionedBlocks& next,
                                                                    bool same_text,
                                                                    const DocumentBlockEdit* edit) {
  // The ids the match keeps; FillFreshIDs gives the rest theirs.
  std::vector<std::string> ids(next.blocks.size());
  if (previous != nullptr) {
    Matcher matcher(*previous, next, ids);
    if (edit != nullptr && edit->operation == "batch") {
      PLUVO_TRY(matcher.Batch(edit->replacements));
    } else if (edit != nullptr) {
      PLUVO_TRY(matcher.Single(*edit));
    } else if (same_text) {
      matcher.Unchanged();
    } else {
      matcher.ByUniqueContent();
    }
  }
  PLUVO_TRY(FillFreshIDs(next, ids));
  std::vector<DocumentBlockIdentity> out = IdentitiesOf(next, &ids);
  TakeIDs(next, ids);
  return out;
}

Result<std::vector<DocumentBlockIdentity>> ReconcileBlockIdentities(
    const VersionedDocument& previous, const VersionedDocument& next,
    const DocumentBlockEdit* edit) {
  VersionedDocument bare = next;
  bare.block_identities = nullptr;  // the next version's own list says nothing
  PLUVO_ASSIGN_OR_RETURN(VersionedBlocks fresh, ReadVersionedBlocks(bare));
  std::optional<VersionedBlocks> old;
  if (!previous.id.empty()) {
    Result<VersionedBlocks> read = ReadVersionedBlocks(previous);
    if (read.ok()) {
      old = std::move(read).value();
    } else if (previous.block_identities != nullptr || edit != nullptr) {
      return read.error();
    }
    // An unreadable version that never had saved ids has nothing worth keeping.
  }
  return ReconcileBlockIdentities(old ? &*old : nullptr, fresh, previous.content == next.content,
                                  edit);
}

Result<std::vector<DocumentBlockIdentity>> SnapshotBlockIdentities(
    const VersionedDocument& document) {
  PLUVO_ASSIGN_OR_RETURN(VersionedBlocks read, ReadVersionedBlocks(document));
  return IdentitiesOf(read, nullptr);
}

}  // namespace pluvo::markdownblocks
