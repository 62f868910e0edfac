/*
 * Covers the path from looking up a section id to writing its marker, and the end of the section
 * found. Legacy ids are computed with LegacyBlockID instead of being written out, so the tests
 * follow the hash and check only how ordinals, markers and taken ids are handled. Most lookups use
 * "doc" as document id, which must be the same in both calls for a legacy id to match.
 */
#include "services/server/internal/service/documents/sections/section_location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/documents/sections/legacy_block_id.h"

namespace pluvo::service::documents::sections {
namespace {

using LineList = std::vector<std::string>;

TEST(SectionLocationTest, FindsACanonicalMarker) {
  // The blank line between marker and heading is skipped, and the location gives the heading's
  // line, 3, not the marker's.
  LineList lines = {"# Top", "<!-- section-id: section_a -->", "", "## A", "x"};
  SectionLocation at = WorkspaceSectionLocationByID(lines, "doc", "section_a");
  EXPECT_TRUE(at.found);
  EXPECT_EQ(at.heading_index, 3);
  EXPECT_EQ(at.level, 2);
  EXPECT_EQ(at.migrated_id, "");
  EXPECT_EQ(at.legacy_marker_line, -1);
  EXPECT_FALSE(WorkspaceSectionLocationByID(lines, "doc", "section_b").found);
  EXPECT_FALSE(WorkspaceSectionLocationByID(lines, "doc", "other").found);
}

TEST(SectionLocationTest, LegacyIDsUseOrdinalsOfNormalizedText) {
  // Both headings normalize to "Intro here", so the second is occurrence 2 although its raw text
  // appears once.
  LineList lines = {"##   Intro   here", "a", "## Intro here", "b"};
  std::string second = LegacyBlockID("doc", 2, 2, "Intro here");
  SectionLocation at = WorkspaceSectionLocationByID(lines, "doc", second);
  ASSERT_TRUE(at.found);
  EXPECT_EQ(at.heading_index, 2);
  EXPECT_EQ(at.migrated_id, "section_" + second.substr(8));
  // There is no marker above the heading, so the new one is to be inserted and not written over a
  // line.
  EXPECT_EQ(at.legacy_marker_line, -1);
  EXPECT_NE(LegacyBlockID("doc", 2, 1, "Intro here"), second);
}

TEST(SectionLocationTest, MigrationOfALegacyMarker) {
  std::string legacy = LegacyBlockID("doc", 2, 1, "Intro");
  std::string canonical = "section_" + legacy.substr(8);
  LineList lines = {"<!-- section-id: " + legacy + " -->",
                    "## Intro",
                    "x",
                    "<!-- section-id: " + canonical + " -->",
                    "## Other",
                    "<!-- section-id: " + canonical + "_2 -->",
                    "## Third"};
  SectionLocation at = WorkspaceSectionLocationByID(lines, "doc", legacy);
  ASSERT_TRUE(at.found);
  EXPECT_EQ(at.heading_index, 1);
  EXPECT_EQ(at.migrated_id, canonical + "_3");  // the plain form and _2 are taken
  EXPECT_EQ(at.legacy_marker_line, 0);
  LineList written =
      InsertWorkspaceSectionAnchor(lines, at.heading_index, at.migrated_id, at.legacy_marker_line);
  // The legacy marker is overwritten in place, so no line is added.
  ASSERT_EQ(written.size(), lines.size());
  EXPECT_EQ(written[0], "<!-- section-id: " + canonical + "_3 -->");
}

TEST(SectionLocationTest, LegacyMatchUnderACanonicalMarkerIsNotMigrated) {
  std::string legacy = LegacyBlockID("doc", 2, 1, "Intro");
  // The heading text still hashes to the legacy id, but the canonical marker above it must stay
  // the only one.
  LineList lines = {"<!-- section-id: section_fixed -->", "## Intro"};
  SectionLocation at = WorkspaceSectionLocationByID(lines, "doc", legacy);
  ASSERT_TRUE(at.found);
  EXPECT_EQ(at.migrated_id, "");
  EXPECT_EQ(at.legacy_marker_line, -1);
}

TEST(SectionLocationTest, HeadingsInsideCodeCount) {
  LineList lines = {"```", "<!-- section-id: section_a -->", "## In code", "```"};
  EXPECT_EQ(WorkspaceSectionLocationByID(lines, "doc", "section_a").heading_index, 2);
}

TEST(SectionLocationTest, InsertingAMarker) {
  LineList lines = {"text", "## A"};
  // An empty id means nothing to migrate, so the lines come back as they were.
  EXPECT_EQ(InsertWorkspaceSectionAnchor(lines, 1, "", -1), lines);
  EXPECT_EQ(InsertWorkspaceSectionAnchor(lines, 1, "section_x", -1),
            (LineList{"text", "<!-- section-id: section_x -->", "## A"}));
}

TEST(WorkspaceSectionEndLineTest, Table) {
  struct Case {
    const char* name;
    LineList lines;
    int end;
  };
  const std::vector<Case> cases = {
      {"next level-two heading", {"## A", "x", "## B"}, 2},
      {"moved up to its marker",
       {"## A", "x", "", "<!-- section-id: section_b -->", "", "## B"},
       3},
      {"deeper headings stay inside", {"## A", "### a", "# B"}, 2},
      {"fences are not tracked", {"## A", "```", "## in", "```"}, 2},
      {"no end", {"## A", "x"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkspaceSectionEndLine(c.lines, 0, 2), c.end);
  }
}

}  // namespace
}  // namespace pluvo::service::documents::sections
