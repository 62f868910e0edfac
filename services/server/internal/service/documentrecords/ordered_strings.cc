/*
 * Cleans a text list in one pass, using a set to spot repeats.
 */
#include "services/server/internal/service/documentrecords/ordered_strings.h"

#include <set>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::service::documentrecords {

std::vector<std::string> NormalizeOrderedStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    std::string trimmed = strings::TrimSpaceCopy(value);
    // Compares trimmed text, case included: " b" and "b" are one entry, "B" another. insert
    // copies, so trimmed can still be moved.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace pluvo::service::documentrecords
