/*
 * Pins down section ends from both the outline and the line scan. The Headings tests use whole
 * texts and compare the line indexes of the result, and the EndLine table gives line lists with a
 * heading index, a level and the expected exclusive end.
 */
#include "services/server/internal/service/documents/sections/section_headings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

TEST(HeadingsTest, SectionEndsBeforeTheNextMarker) {
  const std::string text = "# A\ntext\n\n<!-- section-id: section_b -->\n\n# B\n";
  std::vector<markdownblocks::MarkdownHeading> headings = Headings(text);
  ASSERT_EQ(headings.size(), 2u);
  EXPECT_EQ(headings[0].end_line, 3);  // A keeps its text and the blank line
  EXPECT_EQ(headings[0].direct_end_line, 3);
  EXPECT_EQ(headings[1].start_line, 5);
  // The final newline adds an empty seventh line, so the last section ends at 7 and not 6.
  EXPECT_EQ(headings[1].end_line, 7);
}

TEST(HeadingsTest, LegacyMarkerIsABoundaryToo) {
  const std::string text = "# A\ntext\n<!-- section-id: section-abc -->\n# B\n";
  std::vector<markdownblocks::MarkdownHeading> headings = Headings(text);
  ASSERT_EQ(headings.size(), 2u);
  // A raw id is enough to move the end, so the older "section-" form counts as well.
  EXPECT_EQ(headings[0].end_line, 2);
}

TEST(HeadingsTest, EmptyContentIsOneBlankLineWithoutHeadings) {
  EXPECT_TRUE(Headings("").empty());
  EXPECT_EQ(SplitContentLines("").size(), 1u);
}

TEST(EndLineTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int heading;
    int level;
    int end;
  };
  // Where no later heading qualifies, the end is the number of lines, as with "##B", which is
  // plain text. In the longer fence row the three backticks leave the fence open, so "## not" is
  // passed over and the end is 5.
  const std::vector<Case> cases = {
      {"next heading of the same level", {"## A", "x", "## B"}, 0, 2, 2},
      {"deeper headings stay inside", {"## A", "### a", "x", "# B"}, 0, 2, 3},
      {"moved up to the marker",
       {"## A", "x", "", "<!-- section-id: section_b -->", "## B"},
       0,
       2,
       3},
      {"headings in a fence are skipped", {"## A", "```", "## not", "```", "## B"}, 0, 2, 4},
      {"a longer fence needs a longer close",
       {"## A", "````", "```", "## not", "````", "## B"},
       0,
       2,
       5},
      {"no end", {"## A", "x"}, 0, 2, 2},
      {"a hash without a blank is no heading", {"## A", "##B"}, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndLine(c.lines, c.heading, c.level), c.end);
  }
}

}  // namespace
}  // namespace pluvo::service::documents::sections
