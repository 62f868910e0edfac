/*
 * Pins the exact Markdown for each kind through a table of inputs and expected strings, then
 * checks the line prefixing on its own. The rows also fix the fallbacks: blank raw Markdown, a
 * blank kind, a level out of range and a kind in the wrong case.
 */
#include "packages/markdownblocks/block_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::markdownblocks {
namespace {

TEST(RenderBlockInputTest, Table) {
  // The spaces around the language must be gone in the output, or the fence line would read "```
  // go ".
  DocumentBlockAttrs padded_go;
  padded_go.language = "  go ";
  // The image row sets a source to show that it is left out and only the text "alt" is rendered.
  DocumentBlockAttrs image;
  image.src = "a.png";
  struct Case {
    const char* name;
    DocumentBlockInput input;
    std::string markdown;
  };
  const std::vector<Case> cases = {
      {"markdown wins over text", {.kind = "heading", .text = "t", .markdown = "\n\nraw\n"}, "raw"},
      {"blank markdown falls back", {.kind = "listItem", .text = " x ", .markdown = " \n "}, "- x"},
      {"heading level 3", {.kind = "heading", .level = 3, .text = "Scene"}, "### Scene"},
      {"heading level 0", {.kind = "heading", .level = 0, .text = "S"}, "## S"},
      {"heading level 7", {.kind = "heading", .level = 7, .text = "S"}, "## S"},
      {"heading without text", {.kind = "heading", .level = 1}, "# 未命名"},
      {"list item", {.kind = "listItem", .text = "x"}, "- x"},
      {"thematic break", {.kind = "hr", .text = "ignored"}, "---"},
      {"code keeps inner indentation",
       {.kind = "code", .text = "\n  indented\nnext\n\n", .attrs = padded_go},
       "```go\n  indented\nnext\n```"},
      {"code without attributes", {.kind = "code", .text = "x"}, "```\nx\n```"},
      {"quote of two lines", {.kind = "quote", .text = "a\nb"}, "> a\n> b"},
      {"quote without text", {.kind = "quote"}, "> "},
      {"typed list renders nothing", {.kind = "list", .text = "a"}, ""},
      {"padded html kind renders text", {.kind = " html", .text = "<b>x</b>"}, "<b>x</b>"},
      {"image renders text only", {.kind = "image", .text = " alt ", .attrs = image}, "alt"},
      {"table renders text only", {.kind = "table", .text = "| a |"}, "| a |"},
      {"blank kind is a paragraph", {.kind = "  ", .text = " p "}, "p"},
      {"kinds match exactly", {.kind = "Heading", .text = "h"}, "h"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the loop runs every case through the same expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderBlockInput(c.input), c.markdown);
  }
}

TEST(PrefixMarkdownLinesTest, PrefixesEveryLine) {
  // The outer line feeds go first, leaving "a", "" and "b". The empty middle line needs its prefix
  // too, because a bare blank line would end a Markdown quote.
  EXPECT_EQ(PrefixMarkdownLines("\na\n\nb\n", "> "), "> a\n> \n> b");
  EXPECT_EQ(PrefixMarkdownLines("", "> "), "> ");
}

}  // namespace
}  // namespace pluvo::markdownblocks
