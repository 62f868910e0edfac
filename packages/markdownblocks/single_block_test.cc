/*
 * Runs two tables of inputs through RenderSingleBlock, one listing the exact Markdown expected
 * back and the other the exact refusal message. Inputs carry ready Markdown or typed fields such
 * as level and text, so rendering and checking are tested together.
 */
#include "packages/markdownblocks/single_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

TEST(RenderSingleBlockTest, Accepts) {
  struct Case {
    const char* name;
    DocumentBlockInput input;
    std::string markdown;
  };
  // Expected text can differ from the input: the list loses its outer line breaks, and the quote
  // typed as "a\nb" gains "> " on both lines. The closed fence opens with four backticks and ends
  // with five, which shows that a closer may be longer.
  const std::vector<Case> cases = {
      {"heading declared heading", {.kind = "heading", .markdown = "## Intro"}, "## Intro"},
      {"undeclared kind takes the parsed one", {.markdown = "\r\n- a\n- b\r\n"}, "- a\n- b"},
      {"typed heading", {.kind = "heading", .level = 2, .text = "Intro"}, "## Intro"},
      {"image alone", {.kind = "image", .markdown = "![a](x.png)"}, "![a](x.png)"},
      {"image with text is a paragraph",
       {.kind = "paragraph", .markdown = "![a](x.png) b"},
       "![a](x.png) b"},
      {"closed fence", {.kind = "code", .markdown = "````go\nx\n`````"}, "````go\nx\n`````"},
      {"typed code", {.kind = "code", .text = "x"}, "```\nx\n```"},
      {"table", {.kind = "table", .markdown = "| a |\n|---|\n| 1 |"}, "| a |\n|---|\n| 1 |"},
      {"hr", {.kind = "hr"}, "---"},
      {"quote", {.kind = "quote", .text = "a\nb"}, "> a\n> b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RenderSingleBlock(c.input), testsupport::IsOkAndHolds(c.markdown));
  }
}

TEST(RenderSingleBlockTest, Refuses) {
  // Shared by the first three cases, which one condition refuses before anything is parsed.
  const std::string not_writable =
      "invalid_block: HTML, identity markers and children payloads are not writable; use one "
      "complete Markdown container";
  DocumentBlockInput with_children{.kind = "list", .markdown = "- a"};
  // One default child is enough, since the check asks just whether the list is empty.
  with_children.children.emplace_back();
  struct Case {
    const char* name;
    DocumentBlockInput input;
    std::string error;
  };
  // Messages show how far an input got: "html as markdown" declares no kind, so it passes the
  // first check and is refused by its parsed kind instead.
  const std::vector<Case> cases = {
      {"html kind", {.kind = "html", .markdown = "<div>x</div>"}, not_writable},
      {"marker text", {.markdown = "a <!-- section-id: section_a -->"}, not_writable},
      {"children", with_children, not_writable},
      {"two blocks", {.markdown = "a\n\nb"}, "invalid_block: exactly one block is required"},
      {"empty", {.kind = "paragraph"}, "invalid_block: exactly one block is required"},
      {"typed list", {.kind = "list", .text = "a"}, "invalid_block: exactly one block is required"},
      {"four backticks closed by three",
       {.markdown = "````\nx\n```"},
       "invalid_block: code fence must be closed"},
      {"unclosed fence", {.markdown = "```\nx"}, "invalid_block: code fence must be closed"},
      {"html as markdown",
       {.markdown = "<div>\nx\n</div>"},
       "invalid_block: unsupported kind html"},
      {"heading declared paragraph",
       {.kind = "paragraph", .markdown = "## Intro"},
       "invalid_block: declared kind paragraph differs from heading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> result = RenderSingleBlock(c.input);
    // Ends the test at the first input wrongly accepted, so error() is read only from a refusal.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(result.error().Kind(), ErrorKind::kInvalidInput);
  }
}

}  // namespace
}  // namespace pluvo::markdownblocks
