/*
 * Checks ClipForMessage below, at and over its default bound, and where the cut falls inside a
 * rune.
 */
#include "packages/base/clip.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo {
namespace {

TEST(ClipForMessageTest, KeepsShortTextAndCutsLongTextToAPrefixWithItsSize) {
  std::string han;  // 67 three-byte runes: the 67th would be split at 200 bytes
  // 67 * 3 = 201 bytes, one over the bound; the cut keeps 66 whole runes, 198 bytes.
  for (int i = 0; i < 67; ++i) han += "字";
  const struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly the bound", std::string(200, 'a'), std::string(200, 'a')},
      {"one past", std::string(201, 'a'), std::string(200, 'a') + "…(201 bytes)"},
      {"a megabyte", std::string(1 << 20, 'k'), std::string(200, 'k') + "…(1048576 bytes)"},
      {"no split rune", han, han.substr(0, 198) + "…(201 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClipForMessage(c.text), c.want);
  }
  // The caller's bound replaces the default, and the size is still the whole text's.
  EXPECT_EQ(ClipForMessage("abcdef", 4), "abcd…(6 bytes)");
}

}  // namespace
}  // namespace pluvo
