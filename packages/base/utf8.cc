/*
 * Checks, counts, hashes, truncates and repairs UTF-8 text. DecodeRune is the strict core: the
 * counting, hashing, truncating and repairing loops call it on the remaining text and step over a
 * single byte when it returns 0, so they reach the end of malformed input too. Valid needs no rune
 * values and goes through MultiByteLength instead, so both must keep accepting the same sequences.
 */
#include "packages/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace pluvo::utf8 {

size_t DecodeRune(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  size_t need = 0;
  char32_t value = 0;
  char32_t min = 0;
  // The bytes 0xc0 and 0xc1 could only start overlong forms, and 0x80 to 0xbf are continuation
  // bytes, so none of them may lead.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    need = 1;
    value = c0 & 0x1f;
    min = 0x80;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    need = 2;
    value = c0 & 0x0f;
    min = 0x800;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    need = 3;
    value = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < need + 1) return 0;
  for (size_t i = 1; i <= need; ++i) {
    unsigned char c = b(i);
    if ((c & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: c3 a9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
    // 0xe9.
    value = (value << 6) | (c & 0x3f);
  }
  // The minimum catches overlong forms: e0 80 af yields 0x2f, below 0x800. *rune stays untouched
  // on every failure.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *rune = value;
  return need + 1;
}

void AppendRune(std::string& out, char32_t r) {
  char bytes[4];
  out.append(bytes, EncodeRune(r, bytes));
}

bool Valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time, so long plain texts cost little.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII; the loop below then finds its
      // place.
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // Then one character after another up to the next ASCII byte.
    while (i < n) {
      if (p[i] < 0x80) {
        ++i;
        // Requires two ASCII bytes in a row, so single spaces between words in another script do
        // not bounce between the loops.
        if (i < n && p[i] < 0x80) break;  // back to the words
        continue;
      }
      const size_t len = MultiByteLength(p + i, n - i);
      if (len == 0) return false;
      i += len;
    }
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  char32_t r;
  size_t i = 0;
  size_t count = 0;
  while (i < s.size()) {
    size_t n = DecodeRune(s.substr(i), &r);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

size_t CountUTF16Units(std::string_view text) {
  size_t units = 0;
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = DecodeRune(text, &rune);
    // The rune is still 0 here, so an invalid byte adds one unit.
    if (n == 0) n = 1;
    units += rune > 0xFFFF ? 2 : 1;
    text.remove_prefix(n);
  }
  return units;
}

int32_t UTF16Hash(std::string_view text) {
  uint32_t h = 0;
  auto take = [&h](uint32_t unit) { h = h * 31u + unit; };
  while (!text.empty()) {
    char32_t rune = 0xFFFD;
    size_t size = DecodeRune(text, &rune);
    if (size == 0) {
      rune = 0xFFFD;
      size = 1;
    }
    text.remove_prefix(size);
    if (rune >= 0x10000) {
      // For U+1F600, v is 0xf600: the high part 0x3d gives D83D and the low part 0x200 gives DE00.
      const uint32_t v = static_cast<uint32_t>(rune) - 0x10000;
      take(0xD800 + (v >> 10));
      take(0xDC00 + (v & 0x3FF));
    } else {
      take(static_cast<uint32_t>(rune));
    }
  }
  return static_cast<int32_t>(h);
}

std::string_view TruncateRunes(std::string_view s, size_t limit) {
  char32_t r;
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < limit) {
    size_t n = DecodeRune(s.substr(i), &r);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  char32_t r;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) n = 1;
    // Tested before advancing, so a rune that would straddle the limit is left out whole.
    if (i + n > max_bytes) break;
    i += n;
  }
  return s.substr(0, i);
}

std::string ToValid(std::string_view s) {
  std::string out;
  // Only a first guess: each replaced byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  char32_t r;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {
      AppendRune(out, 0xfffd);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace pluvo::utf8
