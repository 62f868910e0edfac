/*
 * Turns decoded journal events and chat messages of the older stored form into the current one, in
 * memory, by moving a stop reason or cancelled status into the metadata. Records already in the
 * current form pass unchanged, so upgrading twice does no harm.
 */
#include "services/server/internal/service/chat/stored_values.h"

#include <map>
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::chat {
namespace {

using Metadata = std::map<std::string, json::Raw>;

// The object of a metadata value key by key; anything else holds none.
Metadata ObjectOf(const std::optional<json::Raw>& raw) {
  Metadata out;
  // A failed decode may have filled some keys already, so they are dropped.
  if (raw && !raw->empty() && json::Unmarshal(raw->text(), &out)) out.clear();
  return out;
}

// Whether the metadata already names a status, which then stays as it is.
bool HasStatus(const Metadata& metadata) {
  auto it = metadata.find("status");
  if (it == metadata.end()) return false;
  std::string text;
  // A value that does not decode as a string counts as a status; a blank string does not.
  return json::Unmarshal(it->second.text(), &text) || !strings::TrimSpace(text).empty();
}

}  // namespace

void UpgradeStoredAgentEvent(agentcontracts::AgentEvent& event) {
  if (event.stop_reason.empty() ||
      strings::TrimSpace(event.type) == agentcontracts::kTypeRunCancelled) {
    return;
  }
  const std::string reason = strings::TrimSpaceCopy(event.stop_reason);
  // Cleared before the reason is checked, so any other reason is dropped without reaching the
  // metadata.
  event.stop_reason.clear();
  if (reason != "cancelled" && reason != "interrupted") return;
  Metadata metadata = ObjectOf(event.metadata);
  if (HasStatus(metadata)) return;
  metadata["status"] = json::Raw(json::Marshal(reason));
  Result<std::string> text = json::MarshalChecked(metadata);
  // If encoding fails, the event keeps its earlier metadata.
  if (text.ok()) event.metadata = json::Raw(std::move(text).value());
}

void UpgradeStoredChatMessage(AgentChatMessageRecord& message) {
  if (strings::TrimSpace(message.status) != "cancelled") return;
  message.status = "complete";
  // A message with metadata status "interrupted" keeps it and only its own status becomes
  // "complete".
  if (!HasStatus(message.metadata)) message.metadata["status"] = json::Raw(R"("cancelled")");
}

Error DecodeStoredAgentEvent(std::string_view line, agentcontracts::AgentEvent* event) {
  agentcontracts::AgentEvent decoded;
  PLUVO_TRY(json::Unmarshal(line, &decoded, kStoredEventDecoding));
  UpgradeStoredAgentEvent(decoded);
  *event = std::move(decoded);
  return Error();
}

}  // namespace pluvo::service::chat
