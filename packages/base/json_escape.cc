#include "packages/base/json_escape.h"

#include <cstdint>
#include <cstring>

#include "packages/base/utf8.h"

namespace pluvo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes copied as they are, without and with HTML escaping.
struct PlainTable {
  bool plain[2][128] = {};
  constexpr PlainTable() {
    for (int html = 0; html < 2; ++html) {
      for (int c = 0x20; c < 0x80; ++c) {
        bool markup = c == '<' || c == '>' || c == '&';
        plain[html][c] = c != '"' && c != '\\' && !(html && markup);
      }
    }
  }
};
constexpr PlainTable kPlain;

// True when one of the eight bytes may need more than a copy: below 0x20, '"', '\\', a
// markup character when HTML is escaped, or non-ASCII. Checking a word at a time keeps
// long plain texts cheap.
bool WordNeedsWork(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_byte = [w](unsigned char c) {
    uint64_t v = w ^ (kOnes * c);
    return (v - kOnes) & ~v;
  };
  uint64_t hits = ((w - kOnes * 0x20) & ~w) | has_byte('"') | has_byte('\\') | w;
  if (html) hits |= has_byte('<') | has_byte('>') | has_byte('&');
  return (hits & kHigh) != 0;
}

bool PlainByte(unsigned char c, const EscapeOptions& options) {
  if (c < 0x80) return kPlain.plain[options.html][c];
  return !options.utf8;
}

// The end of the run of bytes from i on that are copied as they are.
size_t PlainRunEnd(std::string_view s, size_t i, const EscapeOptions& options) {
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (WordNeedsWork(w, options.html)) break;
    i += 8;
  }
  while (i < s.size() && PlainByte(static_cast<unsigned char>(s[i]), options)) ++i;
  return i;
}

void AppendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, EscapeOptions options) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    i = PlainRunEnd(s, i, options);
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedASCII(out, c);
      ++i;
      continue;
    }
    // Only UTF-8 checking stops a run at a non-ASCII byte.
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(s.substr(i), &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void AppendQuoted(std::string& out, std::string_view s, EscapeOptions options) {
  out += '"';
  AppendEscaped(out, s, options);
  out += '"';
}

}  // namespace pluvo::json
