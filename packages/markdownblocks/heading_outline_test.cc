/*
 * Pins the outline and the line splitting on small texts: where sections end, what a setext
 * underline adds, and which headings are left out.
 */
#include "packages/markdownblocks/heading_outline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pluvo::markdownblocks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes the fields in their declared order, so that one expected heading fits on a line.
MarkdownHeading H(int level, std::string text, int start, int heading_end, int end, int direct_end,
                  int parent) {
  return {level, std::move(text), start, heading_end, end, direct_end, parent};
}

TEST(ParseHeadingsTest, SectionExtents) {
  EXPECT_THAT(
      ParseHeadings("# A\ntext\n## B\n# D"),
      ElementsAre(H(1, "A", 0, 1, 3, 2, -1), H(2, "B", 2, 3, 3, 3, 0), H(1, "D", 3, 4, 4, 4, -1)));
}

TEST(ParseHeadingsTest, SetextHeadingIncludesItsUnderline) {
  // The trailing newline counts as a fourth, empty line, so the section ends at 4.
  EXPECT_THAT(ParseHeadings("Title\n=====\nbody\n"), ElementsAre(H(1, "Title", 0, 2, 4, 4, -1)));
  EXPECT_THAT(ParseHeadings("Sub\n---\n"), ElementsAre(H(2, "Sub", 0, 2, 3, 3, -1)));
}

TEST(ParseHeadingsTest, WhatIsNoOutlineEntry) {
  EXPECT_THAT(ParseHeadings(""), IsEmpty());
  EXPECT_THAT(ParseHeadings("#\n"), IsEmpty());
  EXPECT_THAT(ParseHeadings("```\n# not\n```\n"), IsEmpty());
  EXPECT_THAT(ParseHeadings("> # quoted\n"), IsEmpty());
  EXPECT_THAT(ParseHeadings("- # listed\n"), IsEmpty());
}

TEST(SplitLinesTest, TrailingNewlineGivesEmptyLastLine) {
  EXPECT_THAT(SplitLines("a\nb\n"), ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
}

}  // namespace
}  // namespace pluvo::markdownblocks
