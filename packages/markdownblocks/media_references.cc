/*
 * Parses a Markdown text and walks its tree depth first, gathering literals and destinations in
 * one shared vector and turning back at code and HTML blocks.
 */
#include "packages/markdownblocks/media_references.h"

#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

void Collect(const MarkdownTree& tree, const MarkdownNode& node, std::vector<std::string>& out) {
  switch (node.type) {
    case NodeType::kText:
      out.emplace_back(node.literal);
      return;
    case NodeType::kLink:
      out.emplace_back(node.destination);
      break;  // the link text is walked too
    case NodeType::kImage:
    case NodeType::kAutoLink:
      out.emplace_back(node.destination);
      return;
    case NodeType::kCodeSpan:
    case NodeType::kCodeBlock:
    case NodeType::kFencedCodeBlock:
    case NodeType::kHTMLBlock:
      return;
    default:
      break;
  }
  for (int child : tree.Children(node)) Collect(tree, tree.node(child), out);
}

}  // namespace

std::vector<std::string> MediaReferenceSources(std::string_view content) {
  MarkdownTree tree = ParseMarkdown(content);
  // Holds its own copies of the strings, so the result outlives the tree.
  std::vector<std::string> out;
  Collect(tree, tree.root(), out);
  return out;
}

}  // namespace pluvo::markdownblocks
