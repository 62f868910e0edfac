// The structure view of a Markdown text: a tree of blocks with ids that depend on where a
// block stands (enclosing headings, ancestors, kind, order among like blocks), never on its
// own words, so an edit of a paragraph keeps its id.
//
//   MarkdownStructure s = ParseStructure(content);
//   for (const DocumentHeadingNode& h : s.headings) Show(h.text, h.range);
//   PLUVO_ASSIGN_OR_RETURN(DocumentBlockNode node, FindDocumentBlockNode(" b2092bee29", content));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "packages/markdownblocks/block_records.h"

namespace pluvo::markdownblocks {

struct MarkdownStructure {
  std::vector<DocumentBlockNode> blocks;      // top-level blocks with their subtrees
  std::vector<DocumentHeadingNode> headings;  // every heading at any depth, in order
  int word_count = 0;
  int block_count = 0;  // blocks at every depth
  int heading_count = 0;
  std::vector<size_t> line_starts;

  // The node with this structure id at any depth, or null; when two share an id, the one
  // built last (children before their parent). A walk of the tree: most parses are read
  // whole or looked up once, so no index is kept.
  const DocumentBlockNode* FindNode(std::string_view id) const;
};

MarkdownStructure ParseStructure(std::string_view content);

// The node whose structure id is block_id (trimmed); "blockId not found: <id>" otherwise.
Result<DocumentBlockNode> FindDocumentBlockNode(std::string_view block_id,
                                                std::string_view content);

// The first 12 hex digits of the SHA-1 of the trimmed Markdown.
std::string DocumentBlockHash(std::string_view markdown);

// A rough count of words: fields split at white space, or for one field its letters and
// digits (so Chinese text counts a word per character).
int EstimateWordCount(std::string_view text);

}  // namespace pluvo::markdownblocks
