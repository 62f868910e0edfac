// The marker match without the engine against the engine's own pattern.
#include "packages/markdownblocks/block_patterns.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pluvo::markdownblocks {
namespace {

// The engine's answer for line: whether it matches whole, and its group 1.
std::pair<bool, std::string> Engine(const std::string& line) {
  std::string id;
  const bool matched = RE2::FullMatch(line, EngineMarkerPattern(), &id);
  return {matched, matched ? id : ""};
}

std::pair<bool, std::string> Matched(const std::string& line) {
  std::string id;
  const bool matched = MatchEngineMarker(line, &id);
  return {matched, matched ? id : ""};
}

TEST(MatchEngineMarkerTest, AgreesWithTheEngineOnTheLinesAroundAMarker) {
  const std::vector<std::string> lines = {
      "<!-- section-id: section_0123456789abcdef -->",
      "  \t<!--section-id:section_a-->\r",
      "<!-- section-id: section_a--->",
      "<!-- section-id: section_a---->",
      "<!-- section-id: section_--->",
      "<!-- section-id: section_-->",
      "<!-- section-id: section_ -->",
      "<!-- section-id: section_a -- >",
      "<!-- section-id: section_a --> x",
      "<!-- section-id: section_a -->\n",
      "<!-- section-id: section_a -->\v",
      "\v<!-- section-id: section_a -->",
      "<!-- section-id:\fsection_A_b-9 -->",
      "<!-- section-id: section_a\xc3\xa9 -->",
      "<!-- section-id: Section_a -->",
      "<!-- section-id section_a -->",
      "<!- section-id: section_a -->",
      "<!-- section-id: section_a ->",
      "<!-- section-id: section_a",
      "## Heading",
      "",
      "<!--",
      "<!-- section-id: section_a -->-->",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Matched(line), Engine(line));
  }
  // Without an id to fill, the answer is the same.
  EXPECT_TRUE(MatchEngineMarker(lines[0], nullptr));
  EXPECT_FALSE(MatchEngineMarker(lines[5], nullptr));
}

TEST(MatchEngineMarkerTest, AgreesWithTheEngineOnLinesMadeOfItsPieces) {
  const std::vector<std::string> pieces = {
      "<!--", "-->", "section-id:", "section_", "abc", "Z9", "_", "-", "--", ">",       " ",
      "\t",   "\v",  "\r",          "\n",       "\f",  "x",  ":", "!", "<",  "\xc3\xa9"};
  std::mt19937 random(20270102);
  int matched = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    // Mostly the shape of a marker, so that near misses come often.
    if (n % 2 == 0) line = "<!-- section-id: section_";
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) line += pieces[random() % pieces.size()];
    if (n % 3 == 0) line += "-->";
    SCOPED_TRACE(line);
    const std::pair<bool, std::string> want = Engine(line);
    ASSERT_EQ(Matched(line), want);
    matched += want.first ? 1 : 0;
  }
  EXPECT_GT(matched, 100);  // the pieces made matches, not only misses
}

}  // namespace
}  // namespace pluvo::markdownblocks
