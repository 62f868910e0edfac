// The normalisations the task repository applies to text it is given: trimmed ids,
// statuses trimmed and lower-cased, lists without blanks or repeats.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/strings.h"

namespace pluvo::repository::generationstore::internal {

inline std::string Trimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Trimmed; absent when blank.
inline std::optional<std::string> TrimmedOrAbsent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = Trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

inline std::string NormalizeGenerationTaskStatus(std::string_view status) {
  return strings::ToLowerASCII(strings::TrimSpace(status));
}

// Each element normalised, blanks and repeats dropped, first occurrences in order.
inline std::vector<std::string> UniqueNonBlank(const std::vector<std::string>& items, bool lower) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    std::string v = lower ? NormalizeGenerationTaskStatus(item) : Trimmed(item);
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

inline std::vector<std::string> NormalizeGenerationTaskStatuses(
    const std::vector<std::string>& statuses) {
  return UniqueNonBlank(statuses, /*lower=*/true);
}

inline std::vector<std::string> NormalizeGenerationTaskRouteIDs(
    const std::vector<std::string>& route_ids) {
  return UniqueNonBlank(route_ids, /*lower=*/false);
}

}  // namespace pluvo::repository::generationstore::internal
