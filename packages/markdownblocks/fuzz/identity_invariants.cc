/*
 * Runs one text through the block engine along several paths and compares the results. Each check
 * returns a description of the first mismatch, or an empty string, and callers add a prefix that
 * tells which stage failed. A text is read without identities, given identities, read again with
 * them, and then saved unchanged as a second version. The whole sequence is repeated on a copy
 * with section markers when the text has headings.
 */
#include "packages/markdownblocks/fuzz/identity_invariants.h"

#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/markdownblocks/block_identities.h"
#include "packages/markdownblocks/heading_outline.h"
#include "packages/markdownblocks/versioned_blocks.h"

namespace pluvo::markdownblocks::fuzz {
namespace {

constexpr std::string_view kDocumentID = "doc-fuzz";

// The position is the 0-based place in the block list, not a line number.
std::string AtBlock(size_t position, std::string_view what) {
  return "block " + std::to_string(position) + ": " + std::string(what);
}

std::string Lines(const std::vector<std::string_view>& lines, int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[static_cast<size_t>(i - 1)]);
  }
  return out;
}

// Why the blocks of one read do not hang together; empty when they do.
std::string StructureViolation(std::string_view text, const VersionedBlocks& read) {
  const std::vector<std::string_view> lines = SplitLines(text);
  const int n = static_cast<int>(lines.size());
  const std::vector<DocumentBlock>& blocks = read.blocks;
  // The map holds one entry per distinct id, so a repeated id leaves it smaller than the list.
  if (read.index_by_id.size() != blocks.size()) return "two blocks share an id";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const DocumentBlock& b = blocks[i];
    // This has to come before Lines, which indexes the split text with these numbers.
    if (b.range.start_line < 1 || b.range.end_line < b.range.start_line || b.range.end_line > n) {
      return AtBlock(i, "range outside the text");
    }
    if (b.markdown != Lines(lines, b.range.start_line, b.range.end_line)) {
      return AtBlock(i, "markdown is not its lines");
    }
    if (b.hash != crypto::Sha256Hex(b.markdown)) return AtBlock(i, "hash is not its markdown's");
    auto self = read.index_by_id.find(b.block_id);
    if (self == read.index_by_id.end() || self->second != i) {
      return AtBlock(i, "its id leads elsewhere");
    }
    // The remaining checks concern nesting, and a top-level block has no parent to compare with.
    if (b.parent_block_id.empty()) continue;
    auto parent = read.index_by_id.find(b.parent_block_id);
    // A parent must stand earlier in the list, which also rules out a block being its own
    // ancestor.
    if (parent == read.index_by_id.end() || parent->second >= i) {
      return AtBlock(i, "no parent before it");
    }
    const DocumentBlock& p = blocks[parent->second];
    if (!b.read_only) return AtBlock(i, "nested but writable");
    if (b.range.start_line < p.range.start_line || b.range.end_line > p.range.end_line) {
      return AtBlock(i, "outside its parent's lines");
    }
    // Counted rather than searched for, so that a child listed twice fails as well as one not
    // listed.
    size_t listed = 0;
    for (const std::string& child : p.child_block_ids) listed += child == b.block_id ? 1 : 0;
    if (listed != 1) return AtBlock(i, "not listed once among its parent's children");
  }
  // The loop above proves that a nested block is listed by its parent. This one proves the other
  // direction: a listed child exists and names this block as its parent.
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (const std::string& child : blocks[i].child_block_ids) {
      auto at = read.index_by_id.find(child);
      if (at == read.index_by_id.end() ||
          blocks[at->second].parent_block_id != blocks[i].block_id) {
        return AtBlock(i, "lists a child that does not name it");
      }
    }
  }
  return "";
}

// Compares two reads of one text place by place. Block ids are not compared, since a read without
// identities may name its blocks differently; parents are therefore matched by their position in
// each list.
std::string SameBlocks(const VersionedBlocks& a, const VersionedBlocks& b) {
  if (a.blocks.size() != b.blocks.size()) return "another number of blocks";
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    const DocumentBlock& x = a.blocks[i];
    const DocumentBlock& y = b.blocks[i];
    if (x.kind != y.kind || x.range != y.range || x.hash != y.hash || x.level != y.level ||
        x.section_id != y.section_id || x.owner_section_id != y.owner_section_id ||
        x.read_only != y.read_only || x.child_block_ids.size() != y.child_block_ids.size() ||
        x.parent_block_id.empty() != y.parent_block_id.empty()) {
      return AtBlock(i, "another block");
    }
    if (!x.parent_block_id.empty() &&
        a.index_by_id.at(x.parent_block_id) != b.index_by_id.at(y.parent_block_id)) {
      return AtBlock(i, "another parent");
    }
  }
  return "";
}

std::string NewDocumentViolation(std::string_view text) {
  const VersionedDocument bare{.id = kDocumentID, .version = 1, .content = text};
  Result<VersionedBlocks> provisional = ReadVersionedBlocks(bare);
  Result<std::vector<DocumentBlockIdentity>> made =
      ReconcileBlockIdentities(VersionedDocument{}, bare);
  // Reading and making identities must agree on refusal: a text refused by both is no violation,
  // and one refused by just one of them is.
  if (!provisional.ok()) {
    return made.ok() ? "identities made for a text that does not read" : "";
  }
  if (!made.ok()) return "no identities for a text that reads: " + made.error().Message();
  if (std::string broken = StructureViolation(text, *provisional); !broken.empty()) {
    return "without identities: " + broken;
  }

  // The saved document points at the vector inside made, so made has to stay alive and unchanged
  // while saved is in use.
  const VersionedDocument saved{
      .id = kDocumentID, .version = 1, .content = text, .block_identities = &*made};
  Result<VersionedBlocks> read = ReadVersionedBlocks(saved);
  if (!read.ok()) return "the identities made do not read back: " + read.error().Message();
  if (std::string broken = SameBlocks(*provisional, *read); !broken.empty()) {
    return "read back as other blocks: " + broken;
  }
  // Walks the identities in step with the blocks that are not headings. A heading is named by its
  // section id and uses up no identity: for heading, paragraph, list, the paragraph takes entry 0
  // and the list entry 1.
  size_t next = 0;
  for (size_t i = 0; i < read->blocks.size(); ++i) {
    const DocumentBlock& b = read->blocks[i];
    if (!b.section_id.empty()) {
      if (b.block_id != b.section_id) return AtBlock(i, "a heading without its section id");
      continue;
    }
    if (next == made->size()) return AtBlock(i, "no identity was made for it");
    const DocumentBlockIdentity& identity = (*made)[next++];
    if (b.block_id != identity.block_id || b.kind != identity.kind || b.range != identity.range ||
        b.hash != identity.hash) {
      return AtBlock(i, "does not carry the identity made for it");
    }
  }
  // Entries left over here were made for blocks that the read does not contain.
  if (next != made->size()) return "identities made for no block";
  if (std::string broken = StructureViolation(text, *read); !broken.empty()) {
    return "with identities: " + broken;
  }

  // The same content under a higher version must keep the identities exactly, in ids and in order.
  const VersionedDocument next_version{.id = kDocumentID, .version = 2, .content = text};
  Result<std::vector<DocumentBlockIdentity>> kept = ReconcileBlockIdentities(saved, next_version);
  if (!kept.ok()) return "saving the same text again fails: " + kept.error().Message();
  if (*kept != *made) return "saving the same text again changes ids";
  Result<std::vector<DocumentBlockIdentity>> snapshot = SnapshotBlockIdentities(saved);
  if (!snapshot.ok() || *snapshot != *made) return "the snapshot is not the saved identities";
  return "";
}

// The text with a section marker above every top-level heading, as the document service
// stores it; empty when the text has no heading.
std::string WithMarkers(std::string_view text) {
  const std::vector<MarkdownHeading> outline = ParseHeadings(text);
  if (outline.empty()) return "";
  const std::vector<std::string_view> lines = SplitLines(text);
  std::vector<bool> heading(lines.size(), false);
  for (const MarkdownHeading& h : outline) {
    // The index is checked before the cast, as a negative line would become a huge unsigned one.
    if (h.start_line >= 0 && static_cast<size_t>(h.start_line) < lines.size()) {
      heading[static_cast<size_t>(h.start_line)] = true;
    }
  }
  std::string out;
  int marker = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // The counter gives each marker its own id, section_fuzz0, section_fuzz1 and so on; a repeated
    // id would make the marked text a different test.
    if (heading[i]) out += "<!-- section-id: section_fuzz" + std::to_string(marker++) + " -->\n";
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::string IdentityInvariantViolation(std::string_view text) {
  if (std::string broken = NewDocumentViolation(text); !broken.empty()) return broken;
  const std::string marked = WithMarkers(text);
  if (marked.empty()) return "";
  if (std::string broken = NewDocumentViolation(marked); !broken.empty()) {
    return "with markers: " + broken;
  }
  return "";
}

}  // namespace pluvo::markdownblocks::fuzz
