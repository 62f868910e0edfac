// UTF-8 decoding helpers shared by formatting, trimming and bounded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pluvo::utf8 {

// Decodes the first rune of text into *rune and returns its length in bytes, or 0 when
// the text starts with an invalid or incomplete sequence (or is empty).
size_t DecodeRune(std::string_view text, char32_t* rune);

// Writes the UTF-8 form of rune (invalid runes become U+FFFD) to out, which has room for
// four bytes, and returns its length. Inline: decoders call it once per escaped character.
inline size_t EncodeRune(char32_t r, char* out) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xc0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3f));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (r & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (r & 0x3f));
  return 4;
}

// Appends the UTF-8 form of rune; invalid runes become U+FFFD.
void AppendRune(std::string& out, char32_t rune);

bool Valid(std::string_view text);

// The length of the well-formed sequence of two to four bytes at p (n > 0 bytes left), or 0
// (for an ASCII byte too): the rules of DecodeRune without building the rune. Inline, for
// loops that pass over text in another script character by character.
inline size_t MultiByteLength(const unsigned char* p, size_t n) {
  auto tail = [&](size_t i) { return i < n && (p[i] & 0xc0) == 0x80; };
  const unsigned char c0 = p[0];
  if (c0 >= 0xe0 && c0 <= 0xef) {
    if (!tail(1) || !tail(2)) return 0;
    if (c0 == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (c0 == 0xed && p[1] >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c0 >= 0xc2 && c0 <= 0xdf) return tail(1) ? 2 : 0;
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c0 == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (c0 == 0xf4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Number of runes, counting each invalid byte as one.
size_t CountRunes(std::string_view text);

// Length in UTF-16 code units, as a JavaScript peer counts a string: two for a rune above
// U+FFFF, one for any other rune and for each invalid byte.
size_t CountUTF16Units(std::string_view text);

// The 32-bit string hash a JavaScript peer computes, h = h * 31 + unit over the UTF-16 code
// units of text, wrapping; each invalid byte counts as U+FFFD.
int32_t UTF16Hash(std::string_view text);

// The longest prefix of text holding at most n runes.
std::string_view TruncateRunes(std::string_view text, size_t n);

// The longest prefix of text of at most max_bytes bytes that does not cut a rune.
std::string_view TruncateBytes(std::string_view text, size_t max_bytes);

// Replaces each invalid byte with U+FFFD.
std::string ToValid(std::string_view text);

}  // namespace pluvo::utf8
