/*
 * Checks the shape of ids from both functions, then looks for repeats among 10000 random ones.
 */
#include "services/server/internal/platform/id/id.h"

#include <gtest/gtest.h>

#include <set>

namespace pluvo::platform::id {
namespace {

// True for an empty string, so the caller checks the length as well.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(IdTest, PrefixHyphenAndSixteenLowercaseHexDigits) {
  struct Case {
    std::string prefix;
  } cases[] = {{"task"}, {""}, {" spaced "}, {"a-b"}};
  for (const auto& c : cases) {
    for (const std::string& got : {*RandomID(c.prefix), MustRandomID(c.prefix)}) {
      SCOPED_TRACE(got);
      // 17 is the hyphen plus 16 digits. The test stops here on a mismatch because the indexing
      // below relies on this length.
      ASSERT_EQ(got.size(), c.prefix.size() + 17);
      EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix);  // used as given
      EXPECT_EQ(got[c.prefix.size()], '-');
      EXPECT_TRUE(IsLowerHex(got.substr(c.prefix.size() + 1)));
    }
  }
}

TEST(IdTest, IdsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    // insert reports false for a value already in the set.
    ASSERT_TRUE(seen.insert(*RandomID("x")).second);
  }
}

}  // namespace
}  // namespace pluvo::platform::id
