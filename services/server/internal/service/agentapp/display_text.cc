// How a user message is shown: its display text and whether its display metadata counts.
#include <nlohmann/json.hpp>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"

namespace pluvo::service::agentapp {

// Only a non-empty JSON array under at least one key counts. Nulls, scalars, objects and empty
// arrays are passed over, so {"a": [], "b": "x"} gives false and {"a": [], "b": [1]} gives true.
bool DisplayMetadataPresent(const std::optional<agentcontracts::DisplayMetadata>& metadata) {
  if (!metadata) return false;
  for (const auto& [key, value] : *metadata) {
    if (!value.is_null() && value.get().is_array() && !value.get().empty()) return true;
  }
  return false;
}

std::string UserMessageDisplayText(const agentcontracts::AgentMessageRequest& request) {
  std::string shown = strings::TrimSpaceCopy(request.display_prompt);
  if (!shown.empty()) return shown;
  // A blank display prompt next to metadata that counts yields an empty text, so the raw prompt is
  // returned only when neither of the two has anything to show.
  if (DisplayMetadataPresent(request.display_metadata)) return "";
  return request.prompt;
}

namespace internal {

std::optional<json::Raw> SteerMetadata(
    const std::optional<agentcontracts::DisplayMetadata>& metadata, bool taken) {
  agentcontracts::DisplayMetadata out;
  // Metadata that doesn't count is dropped whole, scalar keys included. The copy comes first so
  // that the keys set below replace incoming ones of the same name.
  if (DisplayMetadataPresent(metadata)) out = *metadata;
  out["deliveryMode"] = json::Value(nlohmann::ordered_json("steer"));
  if (!taken) out[std::string(kDeliveryStatusKey)] = json::Value(nlohmann::ordered_json(kNotDelivered));
  Result<std::string> text = json::MarshalChecked(out);
  if (!text.ok()) return std::nullopt;
  return json::Raw(std::move(text).value());
}

}  // namespace internal
}  // namespace pluvo::service::agentapp
