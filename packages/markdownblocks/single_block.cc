/*
 * Turns a block input into Markdown and hands it back once it has parsed as one top-level block of
 * a writable kind. Refusals that need no parse come first, then block count, fence, detected kind
 * and declared kind, so the first check to fail picks the message. The text returned is the same
 * trimmed text that was parsed.
 */
#include "packages/markdownblocks/single_block.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "packages/base/clip.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/block_input.h"
#include "packages/markdownblocks/block_patterns.h"
#include "packages/markdownblocks/markdown_tree.h"

namespace pluvo::markdownblocks {
namespace {

Error RefuseBlock(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidInput);
}

bool FenceClosed(std::string_view md) {
  std::vector<std::string> lines = strings::Split(md, "\n");
  std::string run;
  // The match fills run, so run[0] below relies on this early return.
  if (lines.size() < 2 || !RE2::PartialMatch(lines.front(), OpeningFencePattern(), &run)) {
    return false;
  }
  std::string_view last = strings::TrimSpace(lines.back());
  // A closer uses the opening character and is at least as long: five backticks close four, three
  // do not.
  return last.size() >= run.size() && last.find_first_not_of(run[0]) == std::string_view::npos;
}

}  // namespace

Result<std::string> RenderSingleBlock(const DocumentBlockInput& input) {
  if (input.kind == "html" || strings::Contains(input.markdown, "section-id:") ||
      !input.children.empty()) {
    return RefuseBlock(
        "invalid_block: HTML, identity markers and children payloads are not writable; use one "
        "complete Markdown container");
  }
  // Takes off line breaks but not spaces, since indentation has meaning in Markdown.
  std::string md(strings::Trim(RenderBlockInput(input), "\r\n"));
  MarkdownTree tree = ParseMarkdown(md);
  if (tree.root().child_count != 1) {
    return RefuseBlock("invalid_block: exactly one block is required");
  }
  // The count check above guarantees this child exists.
  const MarkdownNode& node = *tree.FirstChild(tree.root());
  std::string detected(MarkdownBlockKind(node));
  // Markdown lets an unclosed fence run to the end of the text, so it still counts as one block.
  if (node.type == NodeType::kFencedCodeBlock && !FenceClosed(md)) {
    return RefuseBlock("invalid_block: code fence must be closed");
  }
  // Must come before both kind checks, which compare the final name.
  if (IsImageParagraph(tree, node)) detected = "image";
  static constexpr std::array<std::string_view, 8> kWritable = {
      "paragraph", "heading", "list", "quote", "code", "table", "image", "hr"};
  if (std::find(kWritable.begin(), kWritable.end(), detected) == kWritable.end()) {
    return RefuseBlock(Errorf("invalid_block: unsupported kind %s", detected).Message());
  }
  std::string declared = strings::TrimSpaceCopy(input.kind);
  if (!declared.empty() && declared != detected) {
    return RefuseBlock(Errorf("invalid_block: declared kind %s differs from %s",
                              ClipForMessage(declared), detected)
                           .Message());
  }
  return md;
}

}  // namespace pluvo::markdownblocks
