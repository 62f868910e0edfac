/*
 * Recognises temporary file names by their exact shape, without touching the file system. The
 * public tests differ in the number and alphabet of the drawn characters and share DrawnName for
 * the comparison.
 */
#include "packages/base/temp_names.h"

namespace pluvo {
namespace {

// name is prefix, exactly drawn characters that each pass ok, then suffix.
template <typename Ok>
bool DrawnName(std::string_view name, std::string_view prefix, size_t drawn,
               std::string_view suffix, Ok ok) {
  // Checked first, as it keeps both substr offsets in range and stops prefix and suffix from
  // overlapping.
  if (name.size() != prefix.size() + drawn + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size() + drawn) != suffix) {
    return false;
  }
  for (char c : name.substr(prefix.size(), drawn)) {
    if (!ok(c)) return false;
  }
  return true;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool IsHexTempName(std::string_view name, std::string_view prefix, size_t hex_digits,
                   std::string_view suffix) {
  return DrawnName(name, prefix, hex_digits, suffix, IsLowerHex);
}

bool IsMkstempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr size_t kDrawn = 6;
  return DrawnName(name, prefix, kDrawn, suffix, IsAlnum);
}

// The prefix has 15 characters and both suffixes are empty, so only names of 31 or 21 characters
// can match.
bool IsAtomicWriteTempName(std::string_view name) {
  constexpr size_t kHexDigits = 16;
  return IsHexTempName(name, kAtomicWriteTempPrefix, kHexDigits) ||
         IsMkstempName(name, kAtomicWriteTempPrefix);
}

}  // namespace pluvo
