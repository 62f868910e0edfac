/*
 * Checks the UTF-16 unit count and the string hash against fixed tables of expected values. The
 * tables cover the edges where UTF-8 and UTF-16 differ: the end of the basic plane, surrogate
 * pairs and malformed bytes, which must each count separately.
 */
#include "packages/base/utf8.h"

#include <gtest/gtest.h>

#include <limits>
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
    // Names the table row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountUTF16Units(c.text), c.units);
  }
}

// The hash runs left to right: for "abc", 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. A cut
// sequence feeds U+FFFD once for each of its bytes.
TEST(UTF8Test, UTF16HashAsAJavaScriptPeerHashes) {
  struct Case {
    const char* name;
    std::string text;
    int32_t hash;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 96354},
      {"basic plane", "\xe4\xb8\xad", 0x4E2D},  // 中
      // U+1F600 is the surrogate pair D83D DE00.
      {"above the basic plane", "\xf0\x9f\x98\x80", static_cast<int32_t>(0xD83D * 31 + 0xDE00)},
      {"invalid byte", "\xff", 0xFFFD},
      {"cut sequence", "\xf0\x9f", static_cast<int32_t>(0xFFFD * 31 + 0xFFFD)},
      // Wraps at 32 bits, and reads the result as signed, as the peer's arithmetic does.
      {"wraps", "hello world", 1794106052},
      {"wraps negative", "doc|2|1|Intro", -1484042445},
      {"the most negative", "polygenelubricants", std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UTF16Hash(c.text), c.hash);
  }
}

}  // namespace
}  // namespace pluvo::utf8
