/*
 * Checks ids, names and descriptions with predicates that depend only on their arguments and stop
 * at the first broken rule; the caller turns false into an error.
 */
#include "services/server/internal/service/projects/metadata_rules.h"

#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::service::projects {
namespace {

constexpr size_t kMaxMetadataProjectIDLength = 64;

bool IsIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool ValidMetadataProjectID(std::string_view id) {
  if (id.empty() || id.size() > kMaxMetadataProjectIDLength) return false;
  for (char c : id) {
    if (!IsIDChar(c)) return false;
  }
  return true;
}

bool ValidProjectMetadata(std::string_view name, std::string_view description) {
  if (strings::TrimSpace(name).empty()) return false;
  if (utf8::CountRunes(name) > kMaxProjectMetadataNameRunes) return false;
  // The explicit length 3 is needed: the literal starts with NUL, so a view built without it would
  // be empty and this check would refuse nothing.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  if (utf8::CountRunes(description) > kMaxProjectMetadataDescriptionRunes) return false;
  return description.find('\0') == std::string_view::npos;
}

}  // namespace pluvo::service::projects
