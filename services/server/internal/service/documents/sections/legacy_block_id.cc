#include "services/server/internal/service/documents/sections/legacy_block_id.h"

#include <algorithm>

#include "packages/base/utf8.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {

int32_t LegacyStringHash(std::string_view text) {
  uint32_t h = 0;
  auto take = [&h](uint32_t unit) { h = h * 31u + unit; };
  while (!text.empty()) {
    char32_t rune = 0xFFFD;
    size_t size = utf8::DecodeRune(text, &rune);
    if (size == 0) {
      rune = 0xFFFD;
      size = 1;
    }
    text.remove_prefix(size);
    if (rune >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(rune) - 0x10000;
      take(0xD800 + (v >> 10));
      take(0xDC00 + (v & 0x3FF));
    } else {
      take(static_cast<uint32_t>(rune));
    }
  }
  return static_cast<int32_t>(h);
}

std::string LegacyBlockID(std::string_view document_id, int level, int ordinal,
                          std::string_view heading) {
  std::string key = std::string(document_id) + "|" + std::to_string(level) + "|" +
                    std::to_string(ordinal) + "|" + NormalizeAnchorHeading(heading);
  int64_t value = LegacyStringHash(key);
  if (value < 0) value = -value;
  std::string digits;
  do {
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    value /= 36;
  } while (value > 0);
  std::reverse(digits.begin(), digits.end());
  return "section-" + digits;
}

}  // namespace pluvo::service::documents::sections
