// Legacy block ids: the ids old markers and mention links carry, derived from the document
// id, heading level, occurrence number and heading text with a 32-bit string hash over
// UTF-16 code units, written in base 36.
//
//   LegacyBlockID("doc", 2, 1, "Intro");   // "section-ojk6h9"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pluvo::service::documents::sections {

// ordinal: the heading's 1-based occurrence among the headings of that level with the
// same normalized text.
std::string LegacyBlockID(std::string_view document_id, int level, int ordinal,
                          std::string_view heading);

}  // namespace pluvo::service::documents::sections
