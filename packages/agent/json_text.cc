/*
 * Accepts text when one value scans and the check of what follows it reports no error.
 */
#include "packages/agent/json_text.h"

#include "packages/base/json.h"

namespace pluvo::agent::internal {

bool ValidJSON(std::string_view text) {
  Result<size_t> end = json::ScanValue(text);
  return end.ok() && !json::internal::CheckTrailing(text, *end);
}

}  // namespace pluvo::agent::internal
