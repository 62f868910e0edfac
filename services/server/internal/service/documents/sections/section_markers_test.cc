/*
 * Checks the marker readers, the id forms, the walk up from a heading and the text rules against
 * fixed examples, and checks the hand-written matchers against the regular expressions they stand
 * for. The comparison builds lines from every combination of a few pieces, so a change to
 * MatchMarker or IsCanonicalID that moves away from the patterns shows up there first. The view
 * and copy forms of line splitting are held to each other in the same way.
 */
#include "services/server/internal/service/documents/sections/section_markers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::service::documents::sections {
namespace {

TEST(SectionMarkerTest, RawIDFromLine) {
  struct Case {
    const char* line;
    const char* id;
  };
  // An empty id means the line is refused. Any id made of the allowed characters is a raw id, with
  // or without the "section_" prefix.
  const Case cases[] = {
      {"<!-- section-id: section_a -->", "section_a"},
      {"<!--section-id:section_a-->", "section_a"},
      {"   <!--   section-id:   section_a-1   -->   ", "section_a-1"},
      {"<!-- section-id: section-abc123 -->", "section-abc123"},  // legacy ids are raw ids
      {"<!-- section-id: anything_goes -->", "anything_goes"},
      {"    <!-- section-id: section_a -->", ""},
      {"\t<!-- section-id: section_a -->", ""},
      {"<!-- section-id: section_a --> tail", ""},
      {"<!-- section-id: section a -->", ""},
      {"# heading", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RawIDFromLine(c.line), c.id);
  }
}

// The marker and id readers match by hand what these patterns say: every line built from
// the pieces below reads the same through both.
TEST(SectionMarkerTest, MarkerReadersAgreeWithThePatterns) {
  const RE2 marker(R"(^ {0,3}<!--\s*section-id:\s*([A-Za-z0-9_-]+)\s*-->\s*$)");
  const std::vector<std::string> leads = {"", " ", "   ", "    ", "\t", "x"};
  // "<!--\r" can still open a marker, since a carriage return counts as white space. "<!---"
  // cannot: its third dash stands where white space or the key must come.
  const std::vector<std::string> opens = {"<!--", "<!-", "<!---", "<!--\r"};
  // "\v" and U+3000 are outside RE2's \s, so a reader with a wider idea of white space fails here.
  const std::vector<std::string> spaces = {"", " ", "\t \f", "\n", "\v", "\u3000"};
  const std::vector<std::string> keys = {
      "section-id:", "section-id :", "Section-id:", "section-id"};
  const std::vector<std::string> ids = {
      "",   "section_a",  "section_",    "section-a1", "a--",          "a-",   "-",
      "--", "section_a-", "section_a--", "a b",        "section_\xff", "s\xe4"};
  // With an empty space the id and the close run together: "a--" and ">" make "a-->", a marker
  // whose id is "a", while "-" and "->" make a bare "-->" with no id.
  const std::vector<std::string> closes = {"-->", "->", "--->", "-- >", "--> x", ">", ""};
  const std::vector<std::string> tails = {"", " ", "\r", " \t\n", "\u00a0", "x"};
  int markers = 0;
  for (const std::string& lead : leads)
    for (const std::string& open : opens)
      for (const std::string& space : spaces)
        for (const std::string& key : keys)
          for (const std::string& id : ids)
            for (const std::string& close : closes)
              for (const std::string& tail : tails) {
                const std::string line =
                    lead + open + space + key + space + id + space + close + tail;
                std::string want;
                const bool indented = line.starts_with("    ") || line.starts_with("\t");
                if (indented || !RE2::FullMatch(line, marker, &want)) want.clear();
                // ASSERT stops at the first mismatch; the loops build 314,496 lines, and one fault
                // in a reader could otherwise print thousands of failures.
                ASSERT_EQ(RawIDFromLine(line), want) << line;
                const std::string canonical =
                    RE2::FullMatch(want, CanonicalIDPattern()) ? want : std::string();
                ASSERT_EQ(CanonicalIDFromLine(line), canonical) << line;
                markers += !want.empty();
              }
  EXPECT_GT(markers, 1000);  // the pieces make many markers, not only refusals
  for (const std::string& id : ids) {
    // One more character tests both sides of the rule: "section_" is refused, "section_x" is
    // canonical, and "section_ " is refused again.
    for (const char* more : {"", "_", "-", "x", " ", "\xff"}) {
      const std::string text = id + more;
      EXPECT_EQ(IsCanonicalID(text), RE2::FullMatch(text, CanonicalIDPattern())) << text;
    }
  }
}

TEST(SectionMarkerTest, CanonicalAndMentionIDs) {
  EXPECT_EQ(IDFromLine("<!-- section-id: section-abc -->"), "");
  EXPECT_EQ(CanonicalIDFromLine("<!-- section-id: section-abc -->"), "");
  EXPECT_EQ(IDFromLine(FormatSectionMarker("section_0123456789abcdef")),
            "section_0123456789abcdef");
  EXPECT_EQ(FormatSectionMarker("section_x"), "<!-- section-id: section_x -->");
  // The trim takes the ideographic space U+3000 as well as ASCII spaces.
  EXPECT_EQ(NormalizeID("  section_x \u3000"), "section_x");
  EXPECT_EQ(NormalizeID("section-x"), "");
  EXPECT_EQ(NormalizeMentionID(" section-x1 "), "section-x1");
  // A legacy id takes letters and digits after "section-", so "_" makes it neither legacy nor
  // canonical.
  EXPECT_EQ(NormalizeMentionID("section-x_1"), "");
  EXPECT_EQ(NormalizeMentionID("section_x_1"), "section_x_1");
  EXPECT_EQ(NormalizeMentionID("other"), "");
}

TEST(SectionMarkerTest, IDBeforeHeadingLine) {
  using Lines = std::vector<std::string>;
  using Found = std::pair<std::string, int>;
  EXPECT_EQ(IDBeforeHeadingLineWithIndex(Lines{"# A"}, 0), Found("", -1));
  // The second line holds a no-break space and still counts as blank, so the walk runs out at -1.
  EXPECT_EQ(IDBeforeHeadingLineWithIndex(Lines{"", " \u00a0", "# A"}, 2), Found("", -1));
  EXPECT_EQ(IDBeforeHeadingLineWithIndex(Lines{"<!-- section-id: section_a -->", "", "# A"}, 2),
            Found("section_a", 0));
  // A text line directly above hides the marker higher up.
  EXPECT_EQ(IDBeforeHeadingLineWithIndex(Lines{"<!-- section-id: section_a -->", "text", "# A"}, 2),
            Found("", 1));
}

TEST(SectionMarkerTest, TextRules) {
  EXPECT_EQ(NormalizeHeading("  a   b\u3000c "), "a b c");
  EXPECT_EQ(NormalizeAnchorHeading("x\t\ty"), "x y");
  EXPECT_EQ(ContentHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SplitContentLines("a\r\nb\n"), (std::vector<std::string>{"a\r", "b", ""}));
  EXPECT_EQ(SplitContentLines(""), (std::vector<std::string>{""}));
}

// The views must cut the text where the copies do, empty lines and the ends included.
TEST(SectionMarkerTest, LineViewsMatchLineCopies) {
  for (std::string_view text : {"", "\n", "a", "a\n", "\n\na", "a\r\nb\n", "a\n\n\nb\r"}) {
    const std::vector<std::string_view> views = SplitContentLineViews(text);
    // The views are copied into strings because vectors of the two types cannot be compared
    // directly.
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), SplitContentLines(text))
        << "text: " << text;
  }
}

}  // namespace
}  // namespace pluvo::service::documents::sections
