/*
 * Whitespace-only strings count as unset, while ordered counts as set as soon as it holds a value.
 */
#include "packages/markdownblocks/block_records.h"

#include "packages/base/strings.h"

namespace pluvo::markdownblocks {

bool DocumentBlockAttrs::IsZero() const {
  return level == 0 && !ordered.has_value() && strings::TrimSpace(language).empty() &&
         strings::TrimSpace(src).empty() && strings::TrimSpace(alt).empty();
}

}  // namespace pluvo::markdownblocks
