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
// four bytes, and returns its length.
size_t EncodeRune(char32_t rune, char* out);

// Appends the UTF-8 form of rune; invalid runes become U+FFFD.
void AppendRune(std::string& out, char32_t rune);

bool Valid(std::string_view text);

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
