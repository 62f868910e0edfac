#include "packages/markdownblocks/versioned_blocks.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "packages/markdownblocks/block_patterns.h"
#include "packages/markdownblocks/digests.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

bool IsBlankLine(std::string_view line) { return strings::TrimSpace(line).empty(); }

// SavedBlockIDPattern without the engine: a list is checked id by id on every write.
bool IsSavedBlockID(std::string_view id) {
  constexpr std::string_view kPrefix = "block_";
  if (id.size() < kPrefix.size() + 20 || id.size() > kPrefix.size() + 32 ||
      id.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  for (char c : id.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string IdentityKey(std::string_view kind, int start, int end, std::string_view hash) {
  return fmt::format("{}:{}:{}:{}", kind, start, end, hash);
}

struct Bounds {
  int first = -1;  // 0-based first line, -1 without a source position
  int end = 0;     // exclusive
};

// The saved identities of one location in list order. Nested blocks that share their
// lines with their parent or siblings, such as the cells of a table row or a list opening
// with another list, can share kind, lines and hash: the list holds them in reading order,
// so the n-th such block takes the n-th identity.
struct SavedAtLocation {
  std::vector<const DocumentBlockIdentity*> identities;
  size_t next = 0;  // the first not yet taken
};

struct Recorded {
  int node = 0;
  int start = 0;
  int end = 0;
};

class VersionedReader {
 public:
  VersionedReader(const VersionedDocument& document, const MarkdownTree& tree)
      : document_(document),
        tree_(tree),
        lines_(SplitLines(document.content)),
        n_(static_cast<int>(lines_.size())) {}

  Result<VersionedBlocks> Read() {
    PLUVO_TRY(IndexIdentities());
    ComputeBounds();
    PLUVO_TRY(ReadSections());
    std::vector<Recorded> recorded = Segment();
    std::string owner;
    for (const Recorded& r : recorded) {
      if (int entry = OutlineEntryAt(r.start); entry >= 0) {
        owner = section_ids_[static_cast<size_t>(entry)];
      }
      AddBlock(r.node, r.start, r.end, "", owner, true);
    }
    if (missing_line_ > 0) {
      return Errorf("block_identity: missing saved identity at line %d", missing_line_);
    }
    if (document_.block_identities != nullptr &&
        used_.size() != document_.block_identities->size()) {
      // Identities left over at a location that more than one names: the list repeats a
      // location the text has fewer blocks at.
      for (const auto& [key, saved] : identities_) {
        if (saved.next < saved.identities.size() && saved.identities.size() > 1) {
          return Error("block_identity: repeated block location");
        }
      }
      return Error("block_identity: saved identities do not match content");
    }
    // Indexed once the list stops growing, so the keys can point into it; a later block
    // with the same id wins.
    out_.index_by_id.reserve(out_.blocks.size());
    for (size_t i = 0; i < out_.blocks.size(); ++i) {
      out_.index_by_id.insert_or_assign(std::string_view(out_.blocks[i].block_id), i);
    }
    out_.outline = std::move(outline_);
    return std::move(out_);
  }

 private:
  Error IndexIdentities() {
    if (document_.block_identities == nullptr) return Error();
    PLUVO_TRY(CheckSavedIdentities(*document_.block_identities));
    for (const DocumentBlockIdentity& identity : *document_.block_identities) {
      std::string key = IdentityKey(identity.kind, identity.range.start_line,
                                    identity.range.end_line, identity.hash);
      identities_[std::move(key)].identities.push_back(&identity);
    }
    return Error();
  }

  // Source bounds of every node with its descendants, children before parents.
  void ComputeBounds() {
    bounds_.assign(tree_.size(), Bounds{});
    for (size_t i = tree_.size(); i-- > 0;) {
      const MarkdownNode& node = tree_.node(static_cast<int>(i));
      if (!node.block) continue;  // inline text lies within its block's own lines
      Bounds b;
      DocumentLineRange range = NodeLineRange(tree_, node);
      b.first = range.start_line - 1;
      b.end = range.end_line;
      for (int child : tree_.Children(node)) {
        const Bounds& c = bounds_[static_cast<size_t>(child)];
        if (c.first >= 0 && (b.first < 0 || c.first < b.first)) b.first = c.first;
        b.end = std::max(b.end, c.end);
      }
      bounds_[i] = b;
    }
  }

  // The marker id directly above line i (blank lines allowed) and its line.
  std::pair<std::string, int> SavedHeadingID(int i) const {
    for (int j = i - 1; j >= 0; --j) {
      std::string_view line = lines_[static_cast<size_t>(j)];
      if (IsBlankLine(line)) continue;
      std::string id;
      if (MatchEngineMarker(line, &id)) return {id, j};
      return {"", -1};
    }
    return {"", -1};
  }

  // The outline entry of the heading that starts on line, or -1.
  int OutlineEntryAt(int line) const {
    return line >= 0 && line < n_ ? outline_by_start_[static_cast<size_t>(line)] : -1;
  }

  Error ReadSections() {
    outline_ = HeadingOutline(tree_, lines_);
    outline_by_start_.assign(static_cast<size_t>(n_), -1);
    for (size_t i = 0; i < outline_.size(); ++i) {
      const MarkdownHeading& heading = outline_[i];
      auto [id, marker_line] = SavedHeadingID(heading.start_line);
      if (id.empty() || out_.marker_line_by_section.count(id) != 0) {
        return Errorf("heading_identity: missing or duplicate saved heading ID at line %d",
                      heading.start_line + 1);
      }
      out_.marker_line_by_section[id] = marker_line;
      if (heading.start_line >= 0 && heading.start_line < n_) {
        outline_by_start_[static_cast<size_t>(heading.start_line)] = static_cast<int>(i);
      }
      int end = heading.end_line;
      if (end < n_) {
        auto [next_id, next_marker] = SavedHeadingID(end);
        if (!next_id.empty()) end = next_marker;
      }
      out_.section_end_by_section[id] = end;
      section_ids_.push_back(std::move(id));
    }
    return Error();
  }

  int FirstNonBlank(int from) const {
    int i = std::max(from, 0);
    while (i < n_ && IsBlankLine(lines_[static_cast<size_t>(i)])) ++i;
    return i;
  }

  int FirstMatching(int from, const RE2& pattern) const {
    int i = FirstNonBlank(from);
    while (i < n_ && !RE2::PartialMatch(lines_[static_cast<size_t>(i)], pattern)) ++i;
    return i;
  }

  int FencedEnd(int i) const {
    if (i >= n_) return i;
    std::string run;
    if (!RE2::PartialMatch(lines_[static_cast<size_t>(i)], OpeningFencePattern(), &run)) {
      return i + 1;
    }
    for (int j = i + 1; j < n_; ++j) {
      std::string_view line = strings::TrimSpace(lines_[static_cast<size_t>(j)]);
      if (line.size() >= run.size() && line.find_first_not_of(run[0]) == std::string_view::npos) {
        return j + 1;
      }
    }
    return n_;
  }

  std::vector<Recorded> Segment() const {
    std::vector<Recorded> recorded;
    int next = 0;
    for (int index : tree_.Children(tree_.root())) {
      const MarkdownNode& node = tree_.node(index);
      Bounds b = bounds_[static_cast<size_t>(index)];
      int m = b.first;
      int d = b.end;
      if (m < 0) m = FirstNonBlank(next);
      if (node.type == NodeType::kFencedCodeBlock) {
        m = FirstMatching(next, OpeningFencePattern());
        d = FencedEnd(m);
      } else if (node.type == NodeType::kThematicBreak) {
        m = FirstMatching(next, ThematicBreakPattern());
        d = m + 1;
      }
      if (m >= n_) continue;
      recorded.push_back({index, m, 0});
      next = std::max(m + 1, d);
    }
    for (size_t i = 0; i < recorded.size(); ++i) {
      int end = i + 1 < recorded.size() ? recorded[i + 1].start : n_;
      while (end > recorded[i].start && IsBlankLine(lines_[static_cast<size_t>(end - 1)])) --end;
      recorded[i].end = end;
    }
    return recorded;
  }

  std::optional<std::string> AddBlock(int index, int a, int b, const std::string& parent,
                                      const std::string& owner, bool top) {
    if (a < 0 || a >= b || b > n_) return std::nullopt;
    const MarkdownNode& node = tree_.node(index);
    std::string markdown;
    size_t size = 0;
    for (int i = a; i < b; ++i) size += lines_[static_cast<size_t>(i)].size() + 1;
    markdown.reserve(size);
    for (int i = a; i < b; ++i) {
      if (i > a) markdown += '\n';
      markdown.append(lines_[static_cast<size_t>(i)]);
    }
    if (top && node.type == NodeType::kHTMLBlock &&
        RE2::FullMatch(markdown, EngineMarkerPattern())) {
      return std::nullopt;  // a section-id marker
    }
    DocumentBlock block;
    block.kind = IsImageParagraph(tree_, node) ? "image" : MarkdownBlockKind(node);
    const std::string& kind = block.kind;
    const int heading = top ? OutlineEntryAt(a) : -1;
    // A heading's id is its section's, so it needs no provisional one.
    if (heading < 0) {
      block.block_id =
          ProvisionalBlockID(document_.id, document_.version, a, kind, out_.blocks.size());
    }
    block.hash = Sha256Hex(markdown);
    block.summary = ShortBlockText(NodeText(tree_, node));
    block.read_only = !top || node.type == NodeType::kHTMLBlock;
    if (node.type == NodeType::kHeading) block.level = node.level;
    block.range = {a + 1, b};
    block.parent_block_id = parent;
    block.owner_section_id = owner;
    if (heading >= 0) {
      const MarkdownHeading& entry = outline_[static_cast<size_t>(heading)];
      block.block_id = section_ids_[static_cast<size_t>(heading)];
      block.section_id = block.block_id;
      block.owner_section_id = block.block_id;
      block.level = entry.level;
      if (entry.parent_index >= 0) {
        block.parent_section_id = section_ids_[static_cast<size_t>(entry.parent_index)];
      }
    } else if (document_.block_identities != nullptr) {
      auto it = identities_.find(IdentityKey(kind, a + 1, b, block.hash));
      if (it != identities_.end() && it->second.next < it->second.identities.size()) {
        const DocumentBlockIdentity* identity = it->second.identities[it->second.next++];
        block.block_id = identity->block_id;
        used_.insert(identity);
      } else {
        missing_line_ = a + 1;
      }
    }
    block.markdown = std::move(markdown);
    size_t position = out_.blocks.size();
    bool nests = !top || node.type == NodeType::kList || node.type == NodeType::kBlockquote ||
                 node.type == NodeType::kTable;
    // Only a nested block's caller and a parent's children take the id.
    std::string id = nests ? block.block_id : std::string();
    out_.blocks.push_back(std::move(block));
    if (!nests) return id;
    for (int child : tree_.Children(node)) {
      if (!IsMarkdownBlock(tree_.node(child))) continue;
      const Bounds& c = bounds_[static_cast<size_t>(child)];
      if (c.first < a || c.end > b || c.first >= c.end) continue;
      // The owner passed down is the one in effect for this block, which a nested block
      // shares.
      std::optional<std::string> added = AddBlock(child, c.first, c.end, id, owner, false);
      if (added) out_.blocks[position].child_block_ids.push_back(std::move(*added));
    }
    return id;
  }

  const VersionedDocument& document_;
  const MarkdownTree& tree_;
  std::vector<std::string_view> lines_;
  int n_;
  std::vector<Bounds> bounds_;
  std::unordered_map<std::string, SavedAtLocation> identities_;
  std::set<const DocumentBlockIdentity*> used_;
  int missing_line_ = 0;
  std::vector<MarkdownHeading> outline_;
  std::vector<int> outline_by_start_;
  std::vector<std::string> section_ids_;
  VersionedBlocks out_;
};

}  // namespace

std::string ProvisionalBlockID(std::string_view document_id, int64_t version, int start_line,
                               std::string_view kind, size_t position) {
  // Every block of a read gets one: the key is built in place and only the digits used are
  // written out.
  char digits[24];
  std::string key;
  key.reserve(document_id.size() + kind.size() + 3 * sizeof(digits));
  auto number = [&](auto n) {
    key.append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
  };
  key.append(document_id);
  key += '\0';
  number(version);
  key += '\0';
  number(start_line);
  key += '\0';
  key.append(kind);
  key += '\0';
  number(position);
  std::string id = "block_";
  id += Sha256HexPrefix(key, 20);
  return id;
}

std::string ShortBlockText(std::string_view text) {
  constexpr size_t kMaxRunes = 160;
  std::string out;
  out.reserve(std::min(text.size(), kMaxRunes * 4) + 3);
  size_t runes = 0;
  bool pending_space = false;
  // Adds one rune, after the space pending before it; false once the text is full.
  auto add = [&](std::string_view bytes) {
    if (pending_space) {
      if (runes == kMaxRunes) return false;
      out += ' ';
      ++runes;
      pending_space = false;
    }
    if (runes == kMaxRunes) return false;
    out.append(bytes);
    ++runes;
    return true;
  };
  auto visible_ascii = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  };
  // A three-byte rune past U+3FFF that is no surrogate (most text of East Asian scripts):
  // well formed and no space, so it needs no decoding.
  auto wide = [](std::string_view t, size_t i) {
    if (i + 3 > t.size()) return false;
    const auto lead = static_cast<unsigned char>(t[i]);
    return lead >= 0xe4 && lead <= 0xef && lead != 0xed &&
           (static_cast<unsigned char>(t[i + 1]) & 0xc0) == 0x80 &&
           (static_cast<unsigned char>(t[i + 2]) & 0xc0) == 0x80;
  };
  while (!text.empty()) {
    // A run of such runes goes out in one append.
    if (wide(text, 0)) {
      if (!add(text.substr(0, 3))) return out + "…";
      size_t run = 3;
      while (runes < kMaxRunes && wide(text, run)) {
        run += 3;
        ++runes;
      }
      out.append(text.substr(3, run - 3));
      text.remove_prefix(run);
      continue;
    }
    // A run of visible ASCII is one rune a byte and holds no space: taken at once.
    if (visible_ascii(text[0])) {
      size_t run = 1;
      while (run < text.size() && visible_ascii(text[run])) ++run;
      if (!add(text.substr(0, 1))) return out + "…";
      const size_t rest = std::min(run - 1, kMaxRunes - runes);
      out.append(text.substr(1, rest));
      runes += rest;
      if (rest < run - 1) return out + "…";
      text.remove_prefix(run);
      continue;
    }
    if (text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) {
      pending_space = !out.empty();
      text.remove_prefix(1);
      continue;
    }
    char32_t rune = 0xFFFD;
    size_t size = utf8::DecodeRune(text, &rune);
    std::string_view bytes = text.substr(0, size == 0 ? 1 : size);
    text.remove_prefix(bytes.size());
    if (size != 0 && strings::IsSpaceRune(rune)) {
      pending_space = !out.empty();
      continue;
    }
    if (!add(bytes)) return out + "…";
  }
  return out;
}

Error CheckSavedIdentities(const std::vector<DocumentBlockIdentity>& identities) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(identities.size());
  for (const DocumentBlockIdentity& identity : identities) {
    if (!IsSavedBlockID(identity.block_id) || !ids.insert(identity.block_id).second ||
        identity.range.start_line <= 0 || identity.range.end_line < identity.range.start_line) {
      return Error("block_identity: invalid or duplicate saved identity");
    }
  }
  return Error();
}

Result<VersionedBlocks> ReadVersionedBlocks(const VersionedDocument& document) {
  MarkdownTree tree = ParseMarkdown(document.content);
  return VersionedReader(document, tree).Read();
}

Result<VersionedBlocks> ReadVersionedBlocks(const VersionedDocument& document,
                                            const MarkdownTree& tree) {
  if (tree.source() != document.content) return Error("block_identity: parse of another text");
  return VersionedReader(document, tree).Read();
}

}  // namespace pluvo::markdownblocks
