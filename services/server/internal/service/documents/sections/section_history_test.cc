/*
 * Checks which sections history picks out of a document, the exact text and line range it keeps,
 * and which hashes it accepts for a version. Expected hashes are computed with ContentHash, so the
 * tests tie a hash to its input text and not to fixed digits. The parts are one well-formed
 * document, one with repeated and unusable ids, and one with mixed line ends and blank forms.
 */
#include "services/server/internal/service/documents/sections/section_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

std::vector<std::string> IDs(const std::vector<IdentifiedHistorySection>& sections) {
  std::vector<std::string> out;
  for (const IdentifiedHistorySection& s : sections) out.push_back(s.section_id);
  return out;
}

TEST(HistorySectionsFromContentTest, SectionTextRunsToTheNextMarkerWithSubsections) {
  // "## Sub" has no marker, so it gives no section of its own and its lines stay in section_a. The
  // text ends without a newline to check the last line of section_b.
  const std::string content =
      "intro\n"
      "<!-- section-id: section_a -->\n"
      "#   Act   One \n"
      "\n"
      "words\n"
      "## Sub\n"
      "more\n"
      "\n"
      "<!-- section-id: section_b -->\n"
      "# Act Two\n"
      "end";
  std::vector<IdentifiedHistorySection> sections = HistorySectionsFromContent(content);
  ASSERT_THAT(IDs(sections), ::testing::ElementsAre("section_a", "section_b"));
  const HistorySection& a = sections[0].section;
  EXPECT_EQ(a.title, "Act One");
  EXPECT_EQ(a.markdown, "#   Act   One \n\nwords\n## Sub\nmore\n");
  EXPECT_EQ(a.content_hash, ContentHash(a.markdown));
  EXPECT_EQ(a.heading_line, 2);
  EXPECT_EQ(a.end_line, 8);
  const HistorySection& b = sections[1].section;
  EXPECT_EQ(b.markdown, "# Act Two\nend");
  EXPECT_EQ(b.heading_line, 9);
  EXPECT_EQ(b.end_line, 11);
}

TEST(HistorySectionsFromContentTest, RepeatedAndNonCanonicalIDsGiveNoSection) {
  // section_x stands above three headings, an odd number, so a rule that merely switched the id on
  // and off would wrongly bring it back at "# Four". The marker in the code block names nothing,
  // as its heading is not in the outline.
  const std::string content =
      "<!-- section-id: section_x -->\n# One\n"
      "<!-- section-id: section_y -->\n# Two\n"
      "<!-- section-id: section_x -->\n# Three\n"
      "<!-- section-id: section_x -->\n# Four\n"
      "<!-- section-id: section-ab12 -->\n# Legacy\n"
      "# Unmarked\n"
      "```\n<!-- section-id: section_z -->\n# In code\n```\n";
  EXPECT_THAT(IDs(HistorySectionsFromContent(content)), ::testing::ElementsAre("section_y"));
  EXPECT_FALSE(HistorySectionFromContent(content, "section_x"));
  EXPECT_FALSE(HistorySectionFromContent(content, "section-ab12"));
  EXPECT_FALSE(HistorySectionFromContent(content, "section_z"));
  EXPECT_FALSE(HistorySectionFromContent(content, "section_nowhere"));
  EXPECT_FALSE(HistorySectionFromContent(content, ""));
  // Spaces around the requested id are trimmed before the comparison.
  std::optional<HistorySection> y = HistorySectionFromContent(content, "  section_y ");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->title, "Two");
}

TEST(VersionContentTest, HashesTheVersionFormAndAcceptsEitherHash) {
  // The CRLF ends become LF, and the trailing lines with "&nbsp;" and U+00A0 count as blank and
  // are dropped.
  const std::string raw = "# A\r\nline\r\n\r\n&nbsp;\n\u00a0\n";
  EXPECT_EQ(VersionContentHash(raw), ContentHash("# A\nline"));
  struct Case {
    std::string name;
    std::string hash;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"hash of the normalized text", ContentHash("# A\nline"), true},
           {"hash of the text as stored", ContentHash(raw), true},
           {"another hash", ContentHash("# B"), false},
           {"empty hash", "", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VersionContentIsValid(raw, c.hash), c.valid);
  }
  // An empty hash is refused even when the text is empty too.
  EXPECT_FALSE(VersionContentIsValid("", ""));
}

}  // namespace
}  // namespace pluvo::service::documents::sections
