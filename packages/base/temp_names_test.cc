/*
 * Table tests that feed each matcher one good name and near misses: wrong length, wrong character,
 * or extra text at either end.
 */
#include "packages/base/temp_names.h"

#include <gtest/gtest.h>

namespace pluvo {
namespace {

TEST(IsHexTempNameTest, OnlyTheExactFormMatches) {
  // A match needs 3 + 4 + 4 = 11 characters; ".t-0a1g.tmp" has them and fails only on the g.
  const struct {
    const char* name;
    bool match;
  } cases[] = {
      {".t-0a1b.tmp", true},   {".t-0A1B.tmp", false}, {".t-0a1.tmp", false},
      {".t-0a1bc.tmp", false}, {".t-0a1g.tmp", false}, {".t-0a1b.tmp~", false},
      {"x.t-0a1b.tmp", false}, {".t-0a1b", false},     {".t-.tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHexTempName(c.name, ".t-", 4, ".tmp"), c.match) << c.name;
  }
}

TEST(IsMkstempNameTest, OnlyTheExactFormMatches) {
  const struct {
    const char* name;
    bool match;
  } cases[] = {
      {".s-aZ09xY.json", true},  {".s-aZ09x.json", false},   {".s-aZ09xYz.json", false},
      {".s-aZ-9xY.json", false}, {".s-aZ09xY.json~", false}, {"x.s-aZ09xY.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMkstempName(c.name, ".s-", ".json"), c.match) << c.name;
  }
}

}  // namespace
}  // namespace pluvo
