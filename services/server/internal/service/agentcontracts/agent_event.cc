/*
 * Decides which events must survive a full queue and maps an event to and from its JSON object.
 * Encoding and decoding both walk AgentEvent::kJsonFields, so one table sets the keys for both
 * directions. Decoding adds the retired "a2ui" key and builds its result in a copy, which replaces
 * the target only at the end.
 */
#include "services/server/internal/service/agentcontracts/agent_event.h"

#include <array>
#include <tuple>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::service::agentcontracts {

// The eight listed types must match exactly, while the runtime type and kind are trimmed first: "
// agent.ui" gives false, " agent.runtime\t" with kind " permissionRequest \n" gives true.
bool IsGuaranteedAgentEventPayload(const AgentEvent& event) {
  static constexpr std::array<std::string_view, 8> kAlwaysKept = {
      kTypeAgentUI,          kTypeRunFailed,
      kTypeRunCancelled,     kTypeRunCompleted,
      kTypePatchProposed,    kTypeProjectBriefUpdated,
      kTypeMessageCompleted, kTypeDocumentSelectionSet,
  };
  for (std::string_view type : kAlwaysKept) {
    if (event.type == type) return true;
  }
  // Permission requests wait for the user: losing one would stall the run.
  return strings::TrimSpace(event.type) == kTypeRuntime && event.runtime.has_value() &&
         strings::TrimSpace(event.runtime->kind) == kRuntimeKindPermissionRequest;
}

}  // namespace pluvo::service::agentcontracts

namespace pluvo::json {

using service::agentcontracts::AgentEvent;

void Codec<AgentEvent>::Write(Writer& w, const AgentEvent& v) {
  w.BeginObject();
  // The comma fold runs left to right, so the tuple's order is the key order on the wire.
  std::apply([&](const auto&... field) { (internal::EncodeField(w, v, field), ...); },
             AgentEvent::kJsonFields);
  w.EndObject();
}

void Codec<AgentEvent>::Read(Reader& r, AgentEvent* v) {
  using Fields = std::decay_t<decltype(AgentEvent::kJsonFields)>;
  // With 23 declared fields, index 23 is "a2ui" and 24, the array's size, means no match.
  constexpr size_t kCount = std::tuple_size_v<Fields>;
  // The declared keys, then the retired one, matched by the same rule as every record key.
  static constexpr std::array<std::string_view, kCount + 1> kNames = std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, kCount + 1>{field.name..., "a2ui"};
      },
      AgentEvent::kJsonFields);
  const Kind kind = r.Peek();
  if (kind == Kind::kNull) {
    r.ReadNull();
    return;
  }
  if (kind != Kind::kObject) return r.Mismatch("object");
  const bool clean_before = !r.error();
  // Starting from a copy keeps the old values of keys the object lacks.
  AgentEvent event = *v;
  bool legacy = false;
  r.BeginObject();
  std::string key;
  while (r.NextKey(&key)) {
    const size_t index = internal::MatchField(kNames.data(), kNames.size(), key);
    if (index == kNames.size()) {
      r.UnknownField(key);
      continue;
    }
    r.PushField(kNames[index]);
    if (index == kCount) {
      const std::string_view raw = strings::TrimSpace(r.ReadRaw());
      // The last of repeated keys decides, as for every other key.
      legacy = !raw.empty() && raw != "null";
    } else {
      internal::DecodeFieldAt(r, &event, index, AgentEvent::kJsonFields,
                              std::make_index_sequence<kCount>{});
    }
    r.PopField();
  }
  // Only an error first raised within this object blocks the store; one standing before it does
  // not.
  if (clean_before && r.error()) return;
  // Applied after the loop, so a "card" key that follows "a2ui" cannot undo it.
  if (legacy) {
    event.card = Raw(std::string(service::agentcontracts::kLegacyCardJSON));
    event.form.reset();
  }
  *v = std::move(event);
}

}  // namespace pluvo::json
