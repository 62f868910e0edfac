/*
 * Checks that every heading outside fenced code ends up under a canonical marker whose id is
 * unique, while text that already meets this comes back unchanged. The tests pass content and a
 * set of ids claimed elsewhere to EnsureDocumentAnchors, split the result into lines and compare
 * them by position. New ids are random, so they are matched by shape and compared with each other,
 * not with fixed values. One test swaps the process-wide random source for a failing one and must
 * put it back before it checks its results.
 */
#include "services/server/internal/service/documents/sections/document_anchors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// MatchesRegex must match the whole line, so a fresh marker with extra spaces or a shorter id
// fails.
const char kFreshMarker[] = "<!-- section-id: section_[0-9a-f]{16} -->";

std::vector<std::string> Lines(const std::string& content) { return SplitContentLines(content); }

TEST(EnsureDocumentAnchorsTest, MarkedDocumentComesBackByteForByte) {
  const std::string content =
      "  <!--section-id:section_a-->  \r\n# A\r\n\n\n"
      "<!-- section-id: section_b -->\n\n\nSetext\n===\n\ntext\n";
  // The loose marker spacing, CRLF line ends and runs of blank lines must all survive, and a
  // claimed id the document does not use changes nothing.
  EXPECT_EQ(EnsureDocumentAnchors(content, {"section_other"}), content);
  EXPECT_EQ(EnsureDocumentAnchors("", {}), "");
  EXPECT_EQ(EnsureDocumentAnchors("no headings\n", {}), "no headings\n");
}

TEST(EnsureDocumentAnchorsTest, InsertsMarkersAboveUnmarkedHeadings) {
  std::vector<std::string> out = Lines(EnsureDocumentAnchors("# First\ntext\n\nSetext\n---\n", {}));
  // Five lines of text, two inserted markers and the empty string after the final newline make
  // eight.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_THAT(out[0], MatchesRegex(kFreshMarker));
  EXPECT_EQ(out[1], "# First");
  EXPECT_EQ(out[2], "text");
  EXPECT_EQ(out[3], "");
  EXPECT_THAT(out[4], MatchesRegex(kFreshMarker));
  EXPECT_EQ(out[5], "Setext");
  EXPECT_EQ(out[6], "---");
  EXPECT_NE(out[0], out[4]);

  // A legacy marker stays; the canonical one goes between it and the heading.
  out = Lines(EnsureDocumentAnchors("<!-- section-id: section-ab12 -->\n## Old\n", {}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "<!-- section-id: section-ab12 -->");
  EXPECT_THAT(out[1], MatchesRegex(kFreshMarker));
  EXPECT_EQ(out[2], "## Old");
}

TEST(EnsureDocumentAnchorsTest, RepeatedOrClaimedIDsAreReplaced) {
  const std::string content =
      "<!-- section-id: section_a -->\n# One\n"
      "<!-- section-id: section_a -->\n# Two\n"
      "<!-- section-id: section_b -->\n# Three\n";
  std::vector<std::string> out = Lines(EnsureDocumentAnchors(content, {}));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], "<!-- section-id: section_a -->");
  // The first holder of section_a keeps it and the second gets a new id in place, so the line
  // count stays at seven.
  EXPECT_THAT(out[2], MatchesRegex(kFreshMarker));
  EXPECT_EQ(out[3], "# Two");
  EXPECT_EQ(out[4], "<!-- section-id: section_b -->");

  // Used by another document: replaced at its first occurrence too, then kept once.
  out = Lines(EnsureDocumentAnchors(content, {"section_a"}));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_THAT(out[0], MatchesRegex(kFreshMarker));
  EXPECT_THAT(out[2], MatchesRegex(kFreshMarker));
  EXPECT_NE(out[0], out[2]);
  EXPECT_EQ(out[4], "<!-- section-id: section_b -->");
}

TEST(EnsureDocumentAnchorsTest, FencedCodeIsLeftAlone) {
  // Three backticks do not close the fence of four, and the tilde fence runs to the end of the
  // text. The repeated section_a inside the code is therefore not a duplicate, and neither hash
  // line needs a marker.
  const std::string content =
      "<!-- section-id: section_a -->\n# A\n"
      "````\n<!-- section-id: section_a -->\n# not a heading\n```\nstill code\n````\n"
      "~~~\n# also code\n";
  EXPECT_EQ(EnsureDocumentAnchors(content, {}), content);
}

TEST(NewDocumentSectionIDTest, FallsBackToTheClockWhenTheRandomSourceFails) {
  EXPECT_THAT(NewDocumentSectionID({}), MatchesRegex("section_[0-9a-f]{16}"));
  crypto::internal::SetRandomSourceForTesting([](void*, size_t) { return EIO; });
  std::string id = NewDocumentSectionID({});
  std::vector<std::string> anchored = Lines(EnsureDocumentAnchors("# A\n", {}));
  // Restored ahead of the checks, because a failing ASSERT leaves the test at once and later tests
  // would inherit the failing source.
  crypto::internal::SetRandomSourceForTesting(nullptr);
  EXPECT_THAT(id, MatchesRegex("section_[0-9a-z]+"));
  // The clock form must differ in shape from 16 hex digits; otherwise this test could not tell
  // that the fallback ran.
  EXPECT_THAT(id, ::testing::Not(MatchesRegex("section_[0-9a-f]{16}")));
  ASSERT_EQ(anchored.size(), 3u);
  EXPECT_THAT(anchored[0], MatchesRegex("<!-- section-id: section_[0-9a-z]+ -->"));
}

}  // namespace
}  // namespace pluvo::service::documents::sections
