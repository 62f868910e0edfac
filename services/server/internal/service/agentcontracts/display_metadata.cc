/*
 * Copies display metadata by writing the map as JSON text, parsing that text into a fresh map and
 * then walking each value, nested ones included, to turn integers into floating point.
 */
#include "services/server/internal/service/agentcontracts/display_metadata.h"

#include <nlohmann/json.hpp>

#include "packages/base/json.h"

namespace pluvo::service::agentcontracts {
namespace {

// A JSON number read into an untyped value has one type: every number becomes a float.
void NumbersAsFloats(nlohmann::ordered_json& node) {
  if (node.is_number_integer()) {
    node =
        static_cast<double>(node.is_number_unsigned() ? node.get<uint64_t>() : node.get<int64_t>());
    return;
  }
  if (node.is_structured()) {
    for (auto& child : node) NumbersAsFloats(child);
  }
}

}  // namespace

std::optional<DisplayMetadata> CloneCoordinatorDisplayMetadata(
    const std::optional<DisplayMetadata>& metadata) {
  if (!metadata || metadata->empty()) return std::nullopt;
  Result<std::string> text = json::MarshalChecked(*metadata);
  if (!text.ok()) return std::nullopt;
  DisplayMetadata copy;
  // The returned error is true on failure; a copy that was only partly filled is dropped with it.
  if (json::UnmarshalComplete(*text, &copy)) return std::nullopt;
  for (auto& [key, value] : copy) NumbersAsFloats(value.mutable_get());
  return copy;
}

}  // namespace pluvo::service::agentcontracts
