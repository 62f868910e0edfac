/*
 * Pins the exact text that Quote, Sprintf and Errorf produce, and which causes and kind an error
 * made from a format keeps. The first two tests are tables of input and expected text compared in
 * a loop. The last one inspects the returned Error objects instead.
 */
#include "packages/base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace pluvo {
namespace {

// The NUL case passes its length of 3, because building a string from a plain char pointer would
// stop at the first byte and test empty text. In "bad\xe4\xb8" a three-byte UTF-8 sequence is cut
// short, and both leftover bytes must be escaped one by one.
TEST(QuoteTest, EscapesAsTheMessagesShow) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"Document", R"("Document")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"bad\xe4\xb8", R"("bad\xe4\xb8")"},
      {"\u00a0", R"("\u00a0")"},          // no-break space is not printable
      {"\u2028", R"("\u2028")"},          // line separator
      {"\U000e0001", R"("\U000e0001")"},  // language tag, a format character
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(SprintfTest, Verbs) {
  Error cause("boom");
  std::vector<std::string> list = {"a", "b"};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("unknown command %q: expected", ""), R"(unknown command "": expected)"},
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%v %v %v", 7, true, "x"), "7 true x"},
      {Sprintf("%v", cause), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%05d|%-4s|%4s", 42, "ab", "cd"), "00042|ab  |  cd"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v %v %v", 1.5, 100000000.0, 0.00001), "1.5 1e+08 1e-05"},
      {Sprintf("%v %v", 123456.0, 1234567.0), "123456 1.234567e+06"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), R"(["a" "b"])"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%.3s", "中文字符"), "中文字"},
      {Sprintf("%d %d", int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615ull}),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%x %x %X", int64_t{-9223372036854775807 - 1}, -255, uint64_t{255}),
       "-8000000000000000 -ff FF"},
      {Sprintf("%q %q %q", 'A', uint32_t{0x4e2d}, uint64_t{0x100000041}), "'A' '中' '\ufffd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ErrorfTest, WrapsEveryPercentW) {
  Error a("a"), b("b");
  Error err = Errorf("%w and %w", a, b);
  EXPECT_EQ(err.Message(), "a and b");
  EXPECT_TRUE(Is(err, a));
  EXPECT_TRUE(Is(err, b));
  // An empty cause prints as <nil> and is not kept.
  Error none = Errorf("x: %w", Error());
  EXPECT_EQ(none.Message(), "x: <nil>");
  EXPECT_TRUE(none.Causes().empty());
  // With no %w in the format the list of causes stays empty, and the kind comes from the argument
  // alone.
  EXPECT_EQ(KindErrorf(ErrorKind::kDenied, "no %s", "way").Kind(), ErrorKind::kDenied);
}

}  // namespace
}  // namespace pluvo
