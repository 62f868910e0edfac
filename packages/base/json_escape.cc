#include "packages/base/json_escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The length of the UTF-8 sequence at the start of s when it is copied as it is: a
// well-formed encoding (no overlong form, surrogate or value above U+10FFFF) of anything
// but U+2028 and U+2029; 0 when it needs work. The same rules as utf8::DecodeRune, checked
// here so that text in other scripts runs on without decoding each character.
size_t CopiedRuneLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  const unsigned char c0 = b(0);
  if (c0 >= 0xc2 && c0 <= 0xdf) return tail(1) ? 2 : 0;
  if (c0 >= 0xe0 && c0 <= 0xef) {
    if (!tail(1) || !tail(2)) return 0;
    const unsigned char c1 = b(1);
    if (c0 == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c0 == 0xed && c1 >= 0xa0) return 0;  // surrogate
    if (c0 == 0xe2 && c1 == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9)) return 0;
    return 3;
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    const unsigned char c1 = b(1);
    if (c0 == 0xf0 && c1 < 0x90) return 0;   // overlong
    if (c0 == 0xf4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// From i on, the index of the first byte that may need more than a copy (as WordNeedsWork
// tells), or of the few last bytes that no block check covers.
size_t SkipPlainBlocks(std::string_view s, size_t i, bool html) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 also catches every non-ASCII
  // byte, and the mask tells where the first candidate is.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  auto candidates = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    __m128i hits =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      hits = _mm_or_si128(
          hits, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                             _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
  };
  if (s.size() >= 16) {
    for (; i + 16 <= s.size(); i += 16) {
      if (unsigned mask = candidates(i)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i == s.size()) return i;
    // The last bytes as the end of one block that overlaps what was checked already.
    const size_t last = s.size() - 16;
    const unsigned mask = candidates(last) >> (i - last);
    return mask == 0 ? s.size() : i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (WordNeedsWork(w, html)) break;
    i += 8;
  }
  return i;
}

// The end of the run of bytes from i on that are copied as they are.
size_t PlainRunEnd(std::string_view s, size_t i, const EscapeOptions& options) {
  const bool(&plain)[128] = kPlain.plain[options.html];
  auto plain_ascii = [&](size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    return c < 0x80 && plain[c];
  };
  while (i < s.size()) {
    i = SkipPlainBlocks(s, i, options.html);
    // The few bytes no block covers (short texts are mostly these), or those after a
    // character the blocks stopped at, one at a time for at most a block.
    for (const size_t stop = std::min(s.size(), i + 16); i < stop && plain_ascii(i);) ++i;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!plain[c]) break;
    } else if (!options.utf8) {
      ++i;
    } else {
      // Text in another script: one sequence after another while they last.
      do {
        // Most of such text is three-byte characters outside the few that need a look.
        if (i + 3 <= s.size()) {
          const auto c0 = static_cast<unsigned char>(s[i]);
          const auto c1 = static_cast<unsigned char>(s[i + 1]);
          const auto c2 = static_cast<unsigned char>(s[i + 2]);
          if (c0 >= 0xe3 && c0 <= 0xef && c0 != 0xed && (c1 & 0xc0) == 0x80 &&
              (c2 & 0xc0) == 0x80) {
            i += 3;
            continue;
          }
        }
        const size_t n = CopiedRuneLength(s.substr(i));
        if (n == 0) return i;
        i += n;
      } while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80);
    }
  }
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
