/*
 * Parses a comma-separated list of platform ids into three distinct outcomes: no list, an empty
 * list, or the ids in first-seen order. One bad piece fails the whole text.
 */
#include "services/server/internal/config/platform_ids.h"

#include <algorithm>

#include "packages/base/strings.h"

namespace pluvo::config {

const Error kErrInvalidPlatformIdentity =
    Sentinel("invalid platform identity", ErrorKind::kInvalidInput);

namespace {

constexpr size_t kMaxPlatformIDLength = 100;

bool ValidPlatformID(std::string_view id) {
  if (id.empty() || id.size() > kMaxPlatformIDLength) return false;
  // Reading id[0] relies on the emptiness check above.
  if (id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

Result<std::optional<std::vector<std::string>>> ParseModelPlatformIDs(std::string_view text) {
  std::string_view value = strings::TrimSpace(text);
  if (value.empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> ids;
  // Only a text that is "none" as a whole means an empty list; in "none,a" it passes as an
  // ordinary id.
  if (strings::EqualFold(value, "none")) return std::optional<std::vector<std::string>>(ids);
  for (const std::string& piece : strings::Split(value, ",")) {
    std::string id = strings::ToLower(strings::TrimSpace(piece));
    if (!ValidPlatformID(id)) return kErrInvalidPlatformIdentity;
    // Compared after lower-casing, so "b,A,a,B" gives b, a.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

}  // namespace pluvo::config
