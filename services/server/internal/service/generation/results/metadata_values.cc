/*
 * Looks up one metadata key and converts its value to text, a list of texts, a boolean or an
 * integer, with an empty value in place of an error. Every reader starts at MetadataValue, so an
 * absent key and a JSON null look the same. The JSON type is checked before the value is taken,
 * because a typed get on the wrong type throws.
 */
#include "services/server/internal/service/generation/results/metadata_values.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "packages/base/json_value.h"
#include "packages/base/strings.h"

namespace pluvo::service::generation::results {
namespace {

// The pointer refers to the entry inside the map, so it must not outlive metadata or a change to
// that entry.
const nlohmann::ordered_json* MetadataValue(const generationengine::Params& metadata,
                                            std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end() || it->second.is_null()) return nullptr;
  return &it->second.get();
}

}  // namespace

std::string StringFromMetadata(const generationengine::Params& metadata, std::string_view key) {
  const nlohmann::ordered_json* value = MetadataValue(metadata, key);
  if (value == nullptr || !value->is_string()) return "";
  return strings::TrimSpaceCopy(value->get_ref<const std::string&>());
}

std::vector<std::string> StringSliceFromMetadata(const generationengine::Params& metadata,
                                                 std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::ordered_json* value = MetadataValue(metadata, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const nlohmann::ordered_json& member : *value) {
    if (!member.is_string()) continue;
    const std::string& text = member.get_ref<const std::string&>();
    if (!strings::TrimSpace(text).empty()) out.push_back(text);
  }
  return out;
}

bool BoolFromMetadata(const generationengine::Params& metadata, std::string_view key) {
  const nlohmann::ordered_json* value = MetadataValue(metadata, key);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) {
    return strings::EqualFoldASCII(strings::TrimSpace(value->get_ref<const std::string&>()),
                                   "true");
  }
  return false;
}

int64_t IntegerFromMetadata(const generationengine::Params& metadata, std::string_view key) {
  const nlohmann::ordered_json* value = MetadataValue(metadata, key);
  if (value == nullptr) return 0;
  // is_number_integer() is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned. A parsed 3 therefore takes the next branch, where the upper bound is
  // checked before the cast.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    // Truncation comes before the range check, so 2.9 gives 2 and -2.7 gives -2; NaN and infinity
    // pass through trunc and are caught below.
    double f = std::trunc(value->get<double>());
    // Outside this range the conversion is undefined; such a count means nothing anyway.
    if (!std::isfinite(f) || f < -9.2e18 || f > 9.2e18) return 0;
    return static_cast<int64_t>(f);
  }
  return 0;
}

}  // namespace pluvo::service::generation::results
