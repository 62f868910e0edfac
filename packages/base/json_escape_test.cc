#include "packages/base/json_escape.h"

#include <gtest/gtest.h>

#include "packages/base/utf8.h"

namespace pluvo::json {
namespace {

// One byte or rune at a time, the escaping rules written out plainly.
std::string Reference(std::string_view s, EscapeOptions options) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && options.utf8) {
      char32_t rune = 0;
      size_t n = utf8::DecodeRune(s.substr(i), &rune);
      if (n == 0) {
        out += "\\ufffd";
        n = 1;
      } else if (rune == 0x2028) {
        out += "\\u2028";
      } else if (rune == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    bool markup = c == '<' || c == '>' || c == '&';
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (markup && options.html)) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

std::string Escaped(std::string_view s, EscapeOptions options) {
  std::string out;
  AppendEscaped(out, s, options);
  return out;
}

TEST(JSONEscapeTest, NamedCases) {
  struct Case {
    std::string in;
    EscapeOptions options;
    std::string want;
  } cases[] = {
      {"a <b> & \"c\"\\", {}, R"(a \u003cb\u003e \u0026 \"c\"\\)"},
      {"a <b> & c", {.html = false}, "a <b> & c"},
      {"\n\r\t\x01\x1f\x7f", {}, "\\n\\r\\t\\u0001\\u001f\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9", {}, "caf\xc3\xa9 \\u2028\\u2029"},
      {"bad \xff\xc3", {}, "bad \\ufffd\\ufffd"},
      {"bad \xff \xe2\x80\xa8", {.utf8 = false}, "bad \xff \xe2\x80\xa8"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in, c.options), c.want) << c.in;
  std::string quoted;
  AppendQuoted(quoted, "x\"y");
  EXPECT_EQ(quoted, R"("x\"y")");
}

// Each character that needs escaping, at every offset of texts short and long enough for
// each way the scan checks many bytes at once, under every combination of options.
TEST(JSONEscapeTest, MatchesTheRulesAtEveryOffset) {
  const std::string specials[] = {
      "\"", "\\", "\n", "\x01", "\x1f", "<", ">", "&", "\x7f", " ", "\xff", "\xc3\xa9",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xa7", "\xe2\x80\xaa", "\xc3",
      // Three- and four-byte forms at the edges of what is well formed.
      "\xe7\x9f\xad", "\xe0\xa0\x80", "\xe0\x9f\xbf", "\xed\x9f\xbf", "\xed\xa0\x80",
      "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xc0\xaf", "\xc1\xbf", "\xc2\x80",
      // Cut short, or followed by a lead byte instead of a continuation.
      "\xe7\x9f", "\xf0\x9f\x98", "\xe7\xc3\xa9", "\x80", "\xbf"};
  for (bool html : {false, true}) {
    for (bool utf8 : {false, true}) {
      EscapeOptions options{.html = html, .utf8 = utf8};
      for (const std::string& special : specials) {
        // Lengths around the 8- and 16-byte blocks of the scan and its overlapping tail.
        for (size_t length = 0; length <= 40; ++length) {
          for (size_t offset = 0; offset <= length; ++offset) {
            std::string text(length, 'a');
            text.insert(offset, special);
            SCOPED_TRACE(testing::Message() << "html=" << html << " utf8=" << utf8
                                            << " length=" << length << " offset=" << offset);
            ASSERT_EQ(Escaped(text, options), Reference(text, options));
          }
        }
      }
    }
  }
}

// Long texts of mixed scripts, markup and broken sequences, as listings and logs carry
// them: runs of other scripts are copied without decoding, and must still stop exactly
// where the rules say.
TEST(JSONEscapeTest, MatchesTheRulesOnMixedTexts) {
  const std::string_view pieces[] = {
      "第12集 夜市", "短剧",     "project-night",    "\xe2\x80\xa8", "<",           "\"",
      "\xff",        "\xe7\x9f", "\xf0\x9f\x98\x80", "\n",           "caf\xc3\xa9", "\xed\xa0\x80"};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t count = next() % 12;
    for (size_t k = 0; k < count; ++k) text += pieces[next() % std::size(pieces)];
    for (bool html : {false, true}) {
      for (bool utf8 : {false, true}) {
        EscapeOptions options{.html = html, .utf8 = utf8};
        SCOPED_TRACE(testing::Message()
                     << "round=" << round << " html=" << html << " utf8=" << utf8);
        ASSERT_EQ(Escaped(text, options), Reference(text, options));
      }
    }
  }
}

}  // namespace
}  // namespace pluvo::json
