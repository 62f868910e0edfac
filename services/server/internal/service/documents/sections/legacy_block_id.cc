/*
 * Builds a repeatable id by hashing a joined key and writing the absolute value in base 36.
 */
#include "services/server/internal/service/documents/sections/legacy_block_id.h"

#include <algorithm>

#include "packages/base/utf8.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {

std::string LegacyBlockID(std::string_view document_id, int level, int ordinal,
                          std::string_view heading) {
  // For ("doc", 2, 1, "  Intro  ") the key is "doc|2|1|Intro". Changing the order or separators
  // would change every id and break stored links.
  std::string key = std::string(document_id) + "|" + std::to_string(level) + "|" +
                    std::to_string(ordinal) + "|" + NormalizeAnchorHeading(heading);
  int64_t value = utf8::UTF16Hash(key);
  // Negated in 64 bits, so the lowest 32-bit value becomes 2147483648 without overflow.
  if (value < 0) value = -value;
  std::string digits;
  // Runs at least once, so zero gives "0"; digits come out lowest first, hence the reverse.
  do {
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    value /= 36;
  } while (value > 0);
  std::reverse(digits.begin(), digits.end());
  return "section-" + digits;
}

}  // namespace pluvo::service::documents::sections
