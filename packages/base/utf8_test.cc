#include "packages/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::utf8 {
namespace {

TEST(UTF8Test, CountUTF16UnitsAsAJavaScriptPeerCounts) {
  struct Case {
    const char* name;
    std::string text;
    size_t units;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"two-byte", "\xc3\xa9", 1},                    // é
      {"three-byte", "\xe4\xb8\xad\xe6\x96\x87", 2},  // 中文
      {"last of the basic plane", "\xef\xbf\xbf", 1},
      {"first above it", "\xf0\x90\x80\x80", 2},
      {"emoji between letters", "a\xf0\x9f\x98\x80z", 4},
      {"lone continuation byte", "\x80", 1},
      {"cut four-byte sequence", "\xf0\x9f\x98", 3},  // each invalid byte on its own
      {"encoded surrogate", "\xed\xa0\x80", 3},
      {"overlong", "\xc0\xaf", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountUTF16Units(c.text), c.units);
  }
}

}  // namespace
}  // namespace pluvo::utf8
