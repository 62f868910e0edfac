/*
 * Checks the tolerant readers on a single map of mixed value types, then the trip from a map to
 * attributes and back. The second test concentrates on the edges where "unset", "zero" and "not
 * written" differ.
 */
#include "packages/markdownblocks/block_attrs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace pluvo::markdownblocks {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value Loose(const std::string& text) { return *json::Parse(text); }

TEST(BlockAttrReadersTest, ReadLooseValues) {
  const json::Value map =
      Loose(R"({"f":2.9,"neg":-2.9,"mixed":"12abc","word":"abc","yes":true,"upper":"TRUE","one":1,)"
            R"("three":3,"null":null,"pad":"  x  "})");
  struct IntCase {
    const char* key;
    int want;
  } ints[] = {{"f", 2},   {"neg", -2},  {"mixed", 12}, {"word", 0},
              {"yes", 0}, {"three", 3}, {"missing", 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IntAttr(map, c.key), c.want);
  }
  // "one" holds the number 1, which is not taken for true.
  struct BoolCase {
    const char* key;
    bool want;
  } bools[] = {{"upper", true}, {"yes", true}, {"one", false}, {"missing", false}};
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(BoolAttr(map, c.key), c.want);
  }
  EXPECT_EQ(StringAttr(map, "three"), "3");
  EXPECT_EQ(StringAttr(map, "yes"), "true");
  EXPECT_EQ(StringAttr(map, "null"), "");
  EXPECT_EQ(StringAttr(map, "pad"), "x");
  // Anything but an object is no map.
  EXPECT_EQ(IntAttr(Loose("[1]"), "level"), 0);
  EXPECT_FALSE(BoolAttr(json::Value(), "ordered"));
}

TEST(BlockAttrsTest, FromMapAndBack) {
  DocumentBlockAttrs listed = DocumentBlockAttrsFromMap(Loose(R"({"level":0,"ordered":false})"));
  // Level 0 counts as unset, but the explicit false in ordered is enough to make the attributes
  // nonzero.
  EXPECT_FALSE(listed.IsZero());
  ASSERT_TRUE(Map(listed).has_value());
  EXPECT_EQ(Map(listed)->get().dump(), R"({"ordered":false})");
  EXPECT_TRUE(NewDocumentBlockAttrsFromMap(Loose(R"({"language":"  "})")) == std::nullopt);
  // A null ordered is present and reads false.
  EXPECT_EQ(DocumentBlockAttrsFromMap(Loose(R"({"ordered":null})")).ordered, false);

  // A negative level is kept when read, yet Map writes only levels above 0, so nonzero attributes
  // give no map here.
  DocumentBlockAttrs negative = DocumentBlockAttrsFromMap(Loose(R"({"level":-1})"));
  EXPECT_FALSE(negative.IsZero());
  EXPECT_FALSE(Map(negative).has_value());

  // The code block form keeps its key even when trimming leaves nothing, unlike the document form.
  EXPECT_EQ(Map(CodeBlockAttrs{.language = "  "}).get().dump(), R"({"language":""})");
  EXPECT_EQ(Map(ListBlockAttrs{}).get().dump(), R"({"ordered":false})");
  EXPECT_FALSE(Map(HeadingBlockAttrs{.level = 0}).has_value());

  EXPECT_TRUE(Empty(std::nullopt));
  EXPECT_EQ(HeadingAttrs(std::nullopt).level, 0);
  EXPECT_FALSE(ListAttrs(DocumentBlockAttrs{.level = 2}).ordered);
  // The input overload goes through the optional attributes and trims " go " on the way.
  EXPECT_EQ(CodeAttrs(DocumentBlockInput{.attrs = DocumentBlockAttrs{.language = " go "}}).language,
            "go");
}

}  // namespace
}  // namespace pluvo::markdownblocks
