#include "packages/base/strings.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/utf8.h"

namespace pluvo::strings {
namespace {

TEST(StringsTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000全角\u00a0"), "全角");
  EXPECT_EQ(TrimSpace("\u2003\u2028x\u0085"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");       // invalid bytes are not white space
  EXPECT_EQ(TrimSpace("x\u200b"), "x\u200b");  // zero-width space is not White_Space
  // Visible ASCII at both ends is returned as it is; one space or multi-byte rune at either
  // end takes the full look.
  EXPECT_EQ(TrimSpace("a"), "a");
  EXPECT_EQ(TrimSpace("a \u3000 b"), "a \u3000 b");
  EXPECT_EQ(TrimSpace("a\u00a0"), "a");
  EXPECT_EQ(TrimSpace("\x7f"), "\x7f");
  EXPECT_EQ(TrimSpace("\x1f"), "\x1f");  // a control character that is not white space
}

TEST(StringsTest, SplitFieldsAndCase) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \u3000 b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ToLowerASCII("MiXeD Ä"), "mixed Ä");
  EXPECT_EQ(ToLower("MiXeD Ä"), "mixed ä");
  EXPECT_TRUE(EqualFold("Straße", "STRASSE") || EqualFold("Ä", "ä"));
  EXPECT_TRUE(EqualFold("Ä", "ä"));
  struct FoldCase {
    std::string_view a, b;
    bool equal;
  };
  const FoldCase ascii_cases[] = {
      {"Content-Length", "content-length", true},
      {"X-ID", "x-id", true},
      {"", "", true},
      {"Accept", "Accepts", false},
      {"Accept", "Accepu", false},
      // Only A-Z fold: "@" and "`" sit next to them, and non-ASCII bytes stay distinct.
      {"@", "`", false},
      {"[", "{", false},
      {"Ä", "ä", false},
  };
  for (const FoldCase& c : ascii_cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  EXPECT_EQ(Trim("//a/b//", "/"), "a/b");
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "--"), "a--b--c");
}

TEST(Utf8Test, TruncationNeverCutsARune) {
  EXPECT_EQ(utf8::TruncateBytes("中文", 4), "中");
  EXPECT_EQ(utf8::TruncateBytes("中文", 6), "中文");
  EXPECT_EQ(utf8::CountRunes("a中\xff"), 3u);
  EXPECT_FALSE(utf8::Valid("\xed\xa0\x80"));  // a surrogate half
  EXPECT_EQ(utf8::ToValid("a\xffz"), "a\uFFFDz");
}

// The shortcut past U+3000 must agree with the library's White_Space property everywhere.
TEST(StringsTest, SpaceRunesAreTheUnicodeWhiteSpace) {
  for (char32_t r = 0; r <= 0x10ffff; ++r) {
    ASSERT_EQ(IsSpaceRune(r), u_isUWhiteSpace(static_cast<UChar32>(r)) != 0)
        << std::hex << static_cast<uint32_t>(r);
  }
}

// Valid must agree with reading rune by rune wherever a bad or a long sequence stands in
// ASCII or in text of another script.
TEST(Utf8Test, ValidAgreesWithDecodingAtEveryOffset) {
  auto by_rune = [](std::string_view s) {
    char32_t r;
    for (size_t i = 0; i < s.size();) {
      size_t n = utf8::DecodeRune(s.substr(i), &r);
      if (n == 0) return false;
      i += n;
    }
    return true;
  };
  const std::string inserts[] = {"",
                                 "é",
                                 "中",
                                 "😀",
                                 "\xff",
                                 "\x80",
                                 "\xc0\xaf",
                                 "\xc2",
                                 "\xe4\xb8",
                                 "\xe0\x9f\xbf",
                                 "\xed\xa0\x80",
                                 "\xf0\x8f\xbf\xbf",
                                 "\xf4\x90\x80\x80",
                                 "\xf5\x80\x80\x80",
                                 "\xef\xbf\xbf",
                                 "\xf4\x8f\xbf\xbf"};
  for (const std::string& filler : {std::string("a"), std::string("中")}) {
    for (const std::string& insert : inserts) {
      for (size_t before = 0; before < 20; ++before) {
        for (size_t after : {0, 1, 9}) {
          std::string s;
          for (size_t i = 0; i < before; ++i) s += filler;
          s += insert;
          for (size_t i = 0; i < after; ++i) s += filler;
          EXPECT_EQ(utf8::Valid(s), by_rune(s)) << before << " " << after << " " << insert.size();
          // A sequence cut at the end of the text.
          std::string cut = s.substr(0, s.size() - (s.empty() ? 0 : 1));
          EXPECT_EQ(utf8::Valid(cut), by_rune(cut)) << before << " " << after;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pluvo::strings
