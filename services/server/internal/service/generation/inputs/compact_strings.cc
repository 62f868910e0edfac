/*
 * Deduplication runs on the output of the trimming pass, so entries that differ only in
 * surrounding space count as equal.
 */
#include "services/server/internal/service/generation/inputs/compact_strings.h"

#include <unordered_set>

#include "packages/base/strings.h"

namespace pluvo::service::generation::inputs {

std::vector<std::string> CompactStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    std::string_view trimmed = strings::TrimSpace(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> UniqueCompactStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& text : CompactStrings(texts)) {
    // The set takes its own copy first, so moving the text out afterwards leaves the key intact
    // for later comparisons.
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace pluvo::service::generation::inputs
