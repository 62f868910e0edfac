/*
 * Pins the exact output, block count and error text of PrepareChangeMarkdown with two tables, one
 * of accepted texts and one of refused ones. The rows run against the same replaced range, so they
 * differ in the new text and the target section's level. The planner passes these error strings on
 * as its own message, so they are compared whole.
 */
#include "packages/markdownblocks/change_markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::markdownblocks {
namespace {

// The replaced range of a rewrite: two marked sub-sections.
const std::string kOld =
    "<!-- section-id: section_x -->\n### X\n\nx body\n\n"
    "<!-- section-id: section_y -->\n### Y\n\ny body";

TEST(PrepareChangeMarkdownTest, Accepts) {
  struct Case {
    const char* name;
    std::string text;
    int level;
    std::string markdown;
    int blocks;
  };
  // Markers do not count as blocks: a marker, "### X" and "new x" give 2. The range holds "### X",
  // so "## X" finds no match, and two new "### X" are ambiguous and get no id. A fence closes on a
  // run at least as long as its opening one, here five backticks for four.
  const std::vector<Case> cases = {
      {"line feeds trimmed, CRLF normalised", "\r\n\npara\r\nmore\n\n", 0, "para\nmore", 1},
      {"empty", "", 2, "", 0},
      {"deeper headings pass the level", "#### Deep\n\ntext", 3, "#### Deep\n\ntext", 2},
      {"copied marker of the range", "<!-- section-id: section_y -->\n### Y again", 2,
       "<!-- section-id: section_y -->\n### Y again", 1},
      {"unmarked heading matching one old heading gets its id back", "### X\n\nnew x", 2,
       "<!-- section-id: section_x -->\n### X\n\nnew x", 2},
      {"the same heading twice gets none", "### X\n\n### X", 2, "### X\n\n### X", 2},
      {"an id already copied is not handed out again",
       "<!-- section-id: section_x -->\n### Z\n\n### X", 0,
       "<!-- section-id: section_x -->\n### Z\n\n### X", 2},
      {"level and text must both match", "## X", 0, "## X", 1},
      {"marker-like line inside a fence", "```\n<!-- section-id: section_q -->\n```", 0,
       "```\n<!-- section-id: section_q -->\n```", 1},
      {"longer closing fence closes", "````\nx\n`````", 0, "````\nx\n`````", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PreparedChangeMarkdown> out = PrepareChangeMarkdown(c.text, kOld, c.level);
    PLUVO_ASSERT_OK(out);
    EXPECT_EQ(out->markdown, c.markdown);
    EXPECT_EQ(out->blocks, c.blocks);
  }
}

TEST(PrepareChangeMarkdownTest, Refuses) {
  struct Case {
    const char* name;
    std::string text;
    int level;
    std::string error;
  };
  // The level limit is inclusive: level 2 already refuses an H2. A lone marker is reported in two
  // ways: section_zz, unknown to the range, gets the HTML message, while section_x, which belongs
  // to the range but has no heading directly below it, gets the marker message.
  const std::vector<Case> cases = {
      {"heading of the section's level", "text\n\n## Sibling", 2,
       "章节正文中的 H2 标题越过了目标 H2 章节；兄弟章节请分别提交 changes 项"},
      {"heading above the section's level", "# Top", 3,
       "章节正文中的 H1 标题越过了目标 H3 章节；兄弟章节请分别提交 changes 项"},
      {"marker from outside the range", "<!-- section-id: section_other -->\n### O", 0,
       "section-id \"section_other\" 不属于本次替换范围或重复出现"},
      {"the same marker twice",
       "<!-- section-id: section_x -->\n### A\n\n<!-- section-id: section_x -->\n### B", 0,
       "section-id \"section_x\" 不属于本次替换范围或重复出现"},
      {"HTML block", "<div>x</div>", 0, "HTML 和未知扩展区块只读，不能作为替换内容"},
      {"marker of an id outside the range, alone", "para\n\n<!-- section-id: section_zz -->", 0,
       "HTML 和未知扩展区块只读，不能作为替换内容"},
      {"stray marker not above a heading", "para\n\n<!-- section-id: section_x -->\n\nmore", 0,
       "section-id 必须是本次范围内已有标题的独立标记；新标题无需传标记"},
      {"marker text inside a paragraph", "see section-id: here", 0,
       "section-id 必须是本次范围内已有标题的独立标记；新标题无需传标记"},
      {"unclosed fence", "```go\ncode", 0, "Markdown 代码围栏未闭合"},
      {"closing fence shorter than the opening", "````\ncode\n```", 0, "Markdown 代码围栏未闭合"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PreparedChangeMarkdown> out = PrepareChangeMarkdown(c.text, kOld, c.level);
    // Asserted, not expected, since the next line reads an error that a successful result does not
    // have.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pluvo::markdownblocks
