/*
 * Checks what a plug-in contributes against the capabilities its manifest claims, completes
 * user-defined model profiles, and turns a picked model into a route for the agent engine.
 * Contributions::Validate compares the claimed kinds with those present, then descends through
 * CheckAgent into the connector, identity, failure and profile checks; the first failing check
 * decides the error text. NormalizeModel works from limits that ProfileRules::Validate has
 * checked, so rules should pass that check first. ResolveAgentSelection works on connection
 * records instead and relies on connection ids holding no slash, which CheckIdentity enforces for
 * declared ids and prefixes.
 */
#include "packages/modelplugins/pluginapi/contributions.h"

#include <algorithm>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/modelplugins/pluginapi/hosted.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr std::string_view kAgentEngine = "pi";
constexpr std::string_view kModelProfilesService = "model-profiles@1";
constexpr size_t kMaxFamilyIDBytes = 160;
constexpr size_t kMaxFailureRules = 32;
constexpr size_t kMaxFailureContainsBytes = 512;
constexpr size_t kMaxFailureMessageBytes = 2048;

bool HasAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// The explicit length keeps the NUL in the set; built from the literal alone, the view would end
// before it.
constexpr std::string_view kLineBreaksAndNUL("\r\n\0", 3);
constexpr std::string_view kSlashLineBreaksAndNUL("/\r\n\0", 4);

// An empty id passes, since a family is optional. The limit counts bytes, not characters, and
// outer space is rejected rather than trimmed.
bool ValidFamilyID(std::string_view id) {
  return id.size() <= kMaxFamilyIDBytes && strings::TrimSpace(id) == id &&
         !HasAny(id, std::string_view("/\\\r\n\0", 5));
}

// Requires exactly one of id and prefix, exactly one of route and route prefix, and the same form
// for both. An id with a route prefix fails at single != single_route, though each pair alone is
// fine. Only the connection text may not hold a slash, because a selection is split at its first
// one; a route such as "custom/1" may.
Error CheckIdentity(const AgentContribution& agent) {
  bool single = !agent.connection_id.empty();
  bool many = !agent.connection_prefix.empty();
  bool single_route = !agent.runtime_route.empty();
  bool many_routes = !agent.runtime_route_prefix.empty();
  const std::string& connection = single ? agent.connection_id : agent.connection_prefix;
  const std::string& route = single_route ? agent.runtime_route : agent.runtime_route_prefix;
  if (single == many || single_route == many_routes || single != single_route ||
      HasAny(connection, kSlashLineBreaksAndNUL) || HasAny(route, kLineBreaksAndNUL)) {
    return Error("invalid Agent connection identity or runtime route");
  }
  return Error();
}

// Family ids are checked before the identity, so a contribution with both faults reports the
// family.
Error CheckConnector(const AgentContribution& agent) {
  if (!ValidFamilyID(agent.default_model_family)) {
    return Error("invalid default Agent model family");
  }
  for (const AgentModel& model : agent.models) {
    if (!ValidFamilyID(model.family_id)) return Error("invalid Agent model family");
  }
  PLUVO_TRY(CheckIdentity(agent));
  if (agent.failures.size() > kMaxFailureRules) return Error("too many Agent error rules");
  for (const AgentFailureRule& rule : agent.failures) {
    // An empty text is contained in every message, so such a rule would match any failure; it is
    // rejected along with texts over 512 bytes.
    if (rule.contains.empty() || rule.contains.size() > kMaxFailureContainsBytes ||
        !Complete(rule.message, kMaxFailureMessageBytes)) {
      return Error("invalid Agent public failure rule");
    }
  }
  // Only this service requires profile rules, and ValidateProfileRules also fails when they are
  // absent.
  if (agent.service == kModelProfilesService) {
    PLUVO_TRY(ValidateProfileRules(agent.profile_rules, agent.protocols));
  }
  return Error();
}

// The label is left out on purpose of this list, so a tools-only contribution may carry one. The
// service needs no test, as CheckAgent calls this only when it is empty.
bool ToolsOnlyIsBare(const AgentContribution& a) {
  return a.engine.empty() && a.connection_id.empty() && a.connection_prefix.empty() &&
         a.native_provider.empty() && a.connection_kind.empty() && a.runtime_route.empty() &&
         a.runtime_route_prefix.empty() && !a.profile_rules && a.failures.empty() && !a.settings &&
         a.models.empty() && a.protocols.empty() && a.default_model_family.empty();
}

// A contribution either names a connector service, with or without tools, or is tools only. The
// engine is checked before the connector's details, and the tools last.
Error CheckAgent(const AgentContribution& agent) {
  if (agent.HasModelAccess()) {
    if (agent.engine != kAgentEngine) return Error("unsupported Agent connector");
    PLUVO_TRY(CheckConnector(agent));
  } else if (!agent.tools || !ToolsOnlyIsBare(agent)) {
    return Error("incomplete Agent contribution");
  }
  if (agent.tools) PLUVO_TRY(agent.tools->Validate());
  return Error();
}

bool ListContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool HasModelAccess(const std::optional<AgentContribution>& agent) {
  return agent && agent->HasModelAccess();
}

// The order comes from kCapabilities, and each kind is tested once, so the result follows that
// list whatever the manifest's order.
std::vector<std::string> Contributions::Kinds() const {
  std::vector<std::string> kinds;
  for (std::string_view kind : kCapabilities) {
    if (Has(kind)) kinds.emplace_back(kind);
  }
  return kinds;
}

// The pointer refers into this object, so it is valid only while the object lives and that member
// is not reset.
const GenerationContribution* Contributions::Generation(std::string_view kind) const {
  const std::optional<GenerationContribution>* found = nullptr;
  if (kind == kCapabilityText) found = &text;
  if (kind == kCapabilityImage) found = &image;
  if (kind == kCapabilityVideo) found = &video;
  if (kind == kCapabilityAudio) found = &audio;
  return found != nullptr && found->has_value() ? &**found : nullptr;
}

bool Contributions::Has(std::string_view kind) const {
  if (kind == kCapabilityAgent) return agent.has_value();
  return Generation(kind) != nullptr;
}

Contributions Contributions::Clone() const {
  Contributions copy;
  Result<std::string> encoded = json::MarshalChecked(*this);
  // A failure on either side gives empty contributions, never a partly decoded copy.
  if (!encoded.ok() || json::UnmarshalComplete(*encoded, &copy)) return Contributions{};
  return copy;
}

Error Contributions::Validate(const std::vector<std::string>& capabilities) const {
  // Both lists are sorted so that order does not matter, but duplicates stay: claiming "text"
  // twice does not match one text contribution. With nothing present the check fails even for an
  // empty claim.
  std::vector<std::string> claimed = capabilities;
  std::vector<std::string> present = Kinds();
  std::sort(claimed.begin(), claimed.end());
  std::sort(present.begin(), present.end());
  if (present.empty() || claimed != present) return Error("capability declarations do not match");
  if (agent) PLUVO_TRY(CheckAgent(*agent));
  for (std::string_view kind : kCapabilities) {
    const GenerationContribution* generation = Generation(kind);
    if (generation == nullptr) continue;
    if (generation->service.empty() || generation->provider_id.empty() ||
        generation->catalog_source.empty()) {
      return Error("incomplete " + std::string(kind) + " contribution");
    }
  }
  return Error();
}

// Requires 0 < minimum <= default <= maximum for the window, and 0 < default tokens <= default
// window. Equality is allowed. The protocol lookup is tested for a miss before its value is read.
Error ProfileRules::Validate(const std::map<std::string, std::string>& protocols) const {
  auto protocol = protocols.find(default_protocol);
  if (protocol == protocols.end() || protocol->second.empty() ||
      !ListContains(inputs, required_input) || min_context_window <= 0 ||
      min_context_window > default_context_window || default_context_window > max_context_window ||
      default_max_tokens <= 0 || default_max_tokens > default_context_window) {
    return Error("invalid model profile rules");
  }
  return Error();
}

Result<AgentModel> ProfileRules::NormalizeModel(const AgentModel& model) const {
  AgentModel out = model;
  out.id = strings::TrimSpaceCopy(model.id);
  out.name = strings::TrimSpaceCopy(model.name);
  if (out.id.empty() || HasAny(out.id, kLineBreaksAndNUL)) return Error("model is required");
  if (out.name.empty()) out.name = out.id;
  if (out.input.empty()) out.input = {required_input};
  for (const std::string& kind : out.input) {
    if (!ListContains(inputs, kind)) return Error("unsupported model input");
  }
  if (!ListContains(out.input, required_input)) {
    return Error("model must support " + required_input);
  }
  // Zero means not given, while a negative limit stays and fails below. The two defaults are
  // filled in independently: with a default of 4096 tokens, a model that sets a window of 2048 and
  // no token limit is rejected.
  if (out.context_window == 0) out.context_window = default_context_window;
  if (out.max_tokens == 0) out.max_tokens = default_max_tokens;
  if (out.context_window < min_context_window || out.context_window > max_context_window ||
      out.max_tokens <= 0 || out.max_tokens > out.context_window) {
    return Error("invalid model limits");
  }
  return out;
}

Error ValidateProfileRules(const std::optional<ProfileRules>& rules,
                           const std::map<std::string, std::string>& protocols) {
  if (!rules) return Error("invalid model profile rules");
  return rules->Validate(protocols);
}

Result<AgentModel> NormalizeProfileModel(const std::optional<ProfileRules>& rules,
                                         const AgentModel& model) {
  if (!rules) return Error("model profile rules are unavailable");
  return rules->NormalizeModel(model);
}

Result<AgentSelection> ResolveAgentSelection(
    std::string_view selection, const std::map<std::string, AgentConnection>& connections) {
  // Both failures are the user's to correct in the model picker, so they are invalid input
  // whose text is shown, never an internal error.
  const Error unavailable(
      "所选模型连接不可用，请重新选择 / Selected model connection is "
      "unavailable; select a model again",
      ErrorKind::kInvalidInput);
  std::string_view trimmed = strings::TrimSpace(selection);
  size_t slash = trimmed.find('/');
  // Tests the untrimmed selection, so a trailing line break is refused instead of being trimmed
  // away.
  if (slash == std::string_view::npos || HasAny(selection, kLineBreaksAndNUL)) return unavailable;
  // Only the first slash divides: "openai/gpt/x" gives connection "openai" and model "gpt/x".
  std::string connection_id(trimmed.substr(0, slash));
  std::string model(trimmed.substr(slash + 1));
  auto found = connections.find(connection_id);
  if (found == connections.end() || !found->second.enabled || found->second.runtime_route.empty() ||
      strings::TrimSpace(model).empty()) {
    return unavailable;
  }
  const AgentConnection& connection = found->second;
  // Without a native provider the connection's own list is the authority, and the id must match an
  // entry exactly.
  if (connection.native_provider.empty()) {
    bool listed = std::any_of(connection.models.begin(), connection.models.end(),
                              [&](const AgentModel& m) { return m.id == model; });
    if (!listed) {
      return Error(
          "所选模型已不在插件目录中 / The selected model is no longer in the plugin "
          "catalog",
          ErrorKind::kInvalidInput);
    }
  }
  return AgentSelection{
      .runtime_route = connection.runtime_route, .model = model, .model_provider = connection_id};
}

Contributions Hosted(std::string_view name) {
  Contributions contributions;
  std::optional<std::string_view> file = hosted::File("hosted/" + std::string(name) + ".json");
  // An unknown name and an undecodable definition give the same empty result, so a caller that
  // needs one must check for its members.
  if (!file || json::UnmarshalComplete(*file, &contributions)) return Contributions{};
  return contributions;
}

}  // namespace pluvo::modelplugins::pluginapi
