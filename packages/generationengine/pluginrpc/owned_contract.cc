/*
 * Checks the setup, credentials, routes and Agent models that a plugin declares for itself, and
 * turns user setup values into the form to be used. ValidateOwnedContract first settles the host
 * services. CLI and connection plugins then leave with the verdict of their own contracts, while
 * the others have their credentials, fields and routes checked in that order. It also runs
 * NormalizeSetup on empty input, so defaults are held to the same rules as entered values.
 * ValidateAgentModelContract is a separate entry that checks Agent settings and passes each
 * model's options to ValidateAgentOptions. The functions keep no state between calls.
 */
#include "packages/generationengine/pluginrpc/owned_contract.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/generationengine/pluginrpc/connection_contracts.h"
#include "packages/modelplugins/pluginapi/pricing.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;

// Priorities run from 0 to this value, both ends included.
constexpr int64_t kMaxDefaultPriority = 1000000;
constexpr size_t kMaxModelIDBytes = 512;
constexpr int64_t kMinContextWindow = 1024;
constexpr int64_t kMaxContextWindow = 10000000;
constexpr size_t kMaxAgentModels = 2048;
// Measured on the encoded JSON of the whole options map, not on a single option.
constexpr size_t kMaxOptionsBytes = 16384;
constexpr size_t kMaxThinkingValueBytes = 32;

bool OwnedListContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool OwnedHasAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// Gives the address without its trailing slash and, unless the rule preserves it, with the host in
// lower case. A path ending in "/v1/" comes out ending in "/v1". All refusals share one message.
Result<std::string> NormalizeBaseURL(std::string_view value, const SetupRule& rule) {
  const Error refused(
      "请填写不含凭据、查询参数或片段的 HTTP(S) 地址 / Use an HTTP(S) URL without credentials, "
      "query or fragment");
  std::string_view trimmed = strings::TrimRight(value, "/");
  Result<URL> parsed = ParseURL(trimmed);
  if (!parsed.ok()) return refused;
  URL url = std::move(parsed).value();
  // Searching the text itself for ? and # also catches a marker with nothing after it, which need
  // not leave a trace in the parsed query.
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty() || url.user ||
      !url.raw_query.empty() || url.force_query || OwnedHasAny(trimmed, "?#")) {
    return refused;
  }
  // Only the host is lowered; the path keeps its case, since servers may tell paths apart by it.
  if (!rule.preserve_host_case) url.host = strings::ToLowerASCII(url.host);
  return url.String();
}

// Returns a pointer into the given vector, valid while that vector is unchanged, or null when no
// field has the name.
const SetupField* FindField(const std::vector<SetupField>& fields, std::string_view name) {
  for (const SetupField& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

bool DeclaresCredential(const Descriptor& d, std::string_view id) {
  return std::any_of(d.credentials.begin(), d.credentials.end(),
                     [&](const CredentialSpec& credential) { return credential.id == id; });
}

// Expects d.host_services to be set. CLI, connections and app metadata are reserved for official
// plugins.
Error CheckHostServices(const Manifest& m, const Descriptor& d, bool official) {
  const HostServicesDeclaration& host = *d.host_services;
  if (!official && (host.cli || host.connections || host.app_metadata)) {
    return Error("unsupported host service declaration");
  }
  if (host.cli) {
    if (host.connections || d.connection_catalog ||
        (d.queue_policy && !d.queue_policy->target_limits.empty())) {
      return Error("CLI and connection services cannot be combined");
    }
    // A CLI plugin ends here with the verdict of its own contract; the artifact checks below do
    // not run for it.
    return internal::ValidateCLIContract(m);
  }
  // The flag and the storage declaration must come together: both present or both absent.
  if (host.artifact_storage.has_value() != host.artifacts) {
    return Error("artifact access requires an owned storage declaration");
  }
  if (host.artifact_storage) PLUVO_TRY(host.artifact_storage->Validate(d.id, m.capabilities));
  if (host.connections) return internal::ValidateConnectionContract(m);
  return Error();
}

// A null rule means that no setup rule has the field's name, and this counts as an error.
Error CheckSetupField(const SetupField& field, const SetupRule* rule, const Descriptor& d) {
  if (rule == nullptr) return Error("unsupported setup rule");
  // Options are matched to rule kinds first, so allow_empty on a text rule fails whatever the
  // field looks like.
  if ((rule->allow_empty || rule->preserve_host_case) && rule->kind != "http-base-url") {
    return Error("URL options require a URL setup rule");
  }
  if (rule->allow_bearer_prefix && rule->kind != "bearer-key") {
    return Error("bearer prefix option requires a key rule");
  }
  if (rule->kind == "text") {
    if (field.kind != "text" && field.kind != "path") {
      return Error("text setup rule requires a text or path field");
    }
  } else if (rule->kind == "http-base-url") {
    if (field.kind != "url") return Error("URL setup rule requires a URL field");
  } else if (rule->kind == "bearer-key") {
    // A key field may not have a default, so the key has to come from the entered values and not
    // from the manifest.
    if (field.kind != "secret" || !DeclaresCredential(d, field.credential_id) ||
        !field.default_value.empty()) {
      return Error("key setup rule requires an owned credential");
    }
  } else {
    return Error("unsupported setup rule");
  }
  return Error();
}

// Expects reference_input to be set. Each frame slot must name an option of the select parameter
// given by mode_param and take exactly one frame: {"first": 1} passes if "first" is an option,
// {"both": 2} does not. With no slots declared, there is nothing to refuse.
bool ValidFrameSlots(const ModelRoute& route) {
  const ReferenceInput& input = *route.reference_input;
  const ParamSpec* mode = nullptr;
  for (const ParamSpec& param : route.params) {
    if (param.name == input.mode_param && param.type == "select") mode = &param;
  }
  for (const auto& [value, slot] : input.frame_slots) {
    bool declared = mode != nullptr &&
                    std::any_of(mode->options.begin(), mode->options.end(),
                                [&](const ParamOption& option) { return option.value == value; });
    if (!declared || slot != 1) return false;
  }
  return true;
}

Error CheckRoute(const ModelRoute& route, const Descriptor& d) {
  for (const std::string& key : route.auth_keys) {
    if (!DeclaresCredential(d, key)) return Error("route credential must belong to the plugin");
  }
  if (route.default_priority < 0 || route.default_priority > kMaxDefaultPriority) {
    return Error("invalid model default priority");
  }
  if (route.reference_input) {
    // Frame input makes sense only where a video route also takes references by URL, so both are
    // required before the slots are examined.
    if (route.kind != "video" || !route.supports_reference_urls) {
      return Error("frame input requires a video route with image references");
    }
    if (!ValidFrameSlots(route)) {
      return Error(
          "only a declared single first-frame slot is supported; first-and-last-frame modes are "
          "not supported");
    }
  }
  return Error();
}

// Works as an allow list: a name that is not handled here is refused. Expects an object, which
// ValidateAgentOptions has already made sure of.
Error CheckCompat(const nlohmann::ordered_json& compat) {
  for (const auto& [name, value] : compat.items()) {
    if (name == "supportsStore" || name == "supportsStrictMode" ||
        name == "supportsDeveloperRole" || name == "supportsReasoningEffort" ||
        name == "supportsMidConvoSystemMessages" ||
        name == "requiresReasoningContentOnAssistantMessages") {
      if (!value.is_boolean()) return Error("invalid Agent compatibility flag");
    } else if (name == "maxTokensField") {
      // A value that is not a string compares unequal to both names, so it is refused without a
      // separate type test.
      if (value != "max_tokens" && value != "max_completion_tokens") {
        return Error("unsupported Agent token field");
      }
    } else if (name == "thinkingFormat") {
      if (value != "deepseek" && value != "openai") {
        return Error("unsupported Agent thinking format");
      }
    } else {
      return Error("unsupported Agent compatibility option");
    }
  }
  return Error();
}

Error CheckThinkingLevels(const nlohmann::ordered_json& levels) {
  for (const auto& [name, value] : levels.items()) {
    if (name != "minimal" && name != "low" && name != "medium" && name != "high" &&
        name != "xhigh" && name != "max") {
      return Error("unsupported Agent thinking level");
    }
    // Null is a permitted value for a level. The string test must come before get_ref, which
    // throws on another type.
    if (!value.is_null() && (!value.is_string() ||
                             value.get_ref<const std::string&>().size() > kMaxThinkingValueBytes)) {
      return Error("invalid Agent thinking value");
    }
  }
  return Error();
}

}  // namespace

// Builds the result from the declared fields, so it has one entry per field name, even for values
// that were not given. It stops at the first error and returns no partial result.
Result<SetupValues> NormalizeSetup(const std::vector<SetupField>& fields,
                                   const std::map<std::string, SetupRule>& rules,
                                   const SetupValues& values) {
  // Input keys are compared with the rules. For contracts accepted below, rules and fields have
  // the same names, so this amounts to refusing unknown fields.
  for (const auto& [key, value] : values) {
    if (!rules.contains(key)) return Error("未知配置项 / Unknown configuration field");
  }
  SetupValues out;
  for (const SetupField& field : fields) {
    auto given = values.find(field.name);
    std::string value = given == values.end() ? "" : given->second;
    auto rule = rules.find(field.name);
    // Must run before trimming: a key entered as "abc" with a line break at the end would
    // otherwise lose the break and pass.
    if (rule != rules.end() && rule->second.kind == "bearer-key" && OwnedHasAny(value, "\r\n")) {
      return Error("API Key 不能包含换行 / API key cannot contain line breaks");
    }
    value = strings::TrimSpaceCopy(value);
    // Input of blanks counts as missing, so it falls back to the default too.
    if (value.empty()) value = field.default_value;
    // An empty URL stays empty if the rule allows it; otherwise it goes to NormalizeBaseURL and is
    // refused there. A default URL is normalized like an entered one.
    if (rule != rules.end() && rule->second.kind == "http-base-url" &&
        !(value.empty() && rule->second.allow_empty)) {
      PLUVO_ASSIGN_OR_RETURN(value, NormalizeBaseURL(value, rule->second));
    }
    out[field.name] = std::move(value);
  }
  return out;
}

Error ValidateAgentOptions(const std::map<std::string, json::Value>& options) {
  Result<std::string> encoded = json::MarshalChecked(options);
  // The size test reads the encoded text only when encoding succeeded.
  if (!encoded.ok() || encoded->size() > kMaxOptionsBytes) return Error("invalid Agent options");
  for (const auto& [name, value] : options) {
    if (name != "compat" && name != "thinkingLevelMap") return Error("unsupported Agent option");
    // Both option checks walk named entries, so arrays, plain values and null are stopped here.
    if (value.is_null() || !value.get().is_object()) return Error("invalid Agent options object");
    PLUVO_TRY(name == "compat" ? CheckCompat(value.get()) : CheckThinkingLevels(value.get()));
  }
  return Error();
}

Error ValidateAgentModelContract(const Descriptor& d, const api::AgentSettings& settings,
                                 const std::vector<api::AgentModel>& models) {
  if (settings.api != "openai-responses" && settings.api != "openai-completions" &&
      settings.api != "anthropic-messages" && settings.api != "google-generative-ai") {
    return Error("unsupported host Agent protocol");
  }
  const SetupField* base_url = FindField(d.fields, settings.base_url_field);
  const SetupField* credential = FindField(d.fields, settings.credential_field);
  // The pointers are tested before their kind is read. An Agent needs a URL field and a secret
  // field whose credential the plugin declares.
  if (base_url == nullptr || base_url->kind != "url" || credential == nullptr ||
      credential->kind != "secret" || !DeclaresCredential(d, credential->credential_id)) {
    return Error("Agent fields must belong to the plugin setup");
  }
  // When a setup field supplies the model name, the list serves as a template and must hold
  // exactly one model.
  if (!settings.model_field.empty()) {
    const SetupField* model = FindField(d.fields, settings.model_field);
    if (model == nullptr || model->kind != "text" || models.size() != 1) {
      return Error("configured Agent model requires one template and an owned text field");
    }
  }
  const std::string& suffix = settings.endpoint_path;
  // An empty suffix is allowed, and front() is reached only when there is a character to read.
  // "/v1/messages" passes; "v1" lacks the slash, and "/a/../b" contains two dots in a row.
  if (!suffix.empty() && (suffix.front() != '/' || OwnedHasAny(suffix, "?#\\\r\n") ||
                          suffix.find("..") != std::string::npos)) {
    return Error("invalid Agent endpoint suffix");
  }
  if (models.empty() || models.size() > kMaxAgentModels) return Error("invalid Agent model count");
  // Holds views into the model ids, which stay valid because models outlives the set.
  std::set<std::string_view> ids;
  for (const api::AgentModel& model : models) {
    PLUVO_TRY(api::ValidatePricing(model.pricing));
    // The insert both records the id and reports a repeat, so duplicates are found in the same
    // pass. max_tokens may equal the context window but not exceed it: with a window of 8192, 8192
    // passes and 8193 fails.
    if (model.id.empty() || model.id.size() > kMaxModelIDBytes || !ids.insert(model.id).second ||
        strings::TrimSpace(model.id) != model.id || OwnedHasAny(model.id, "\r\n") ||
        model.name.empty() || model.context_window < kMinContextWindow ||
        model.context_window > kMaxContextWindow || model.max_tokens < 1 ||
        model.max_tokens > model.context_window || model.input.empty() || model.input.size() > 2) {
      return Error("invalid Agent model declaration");
    }
    for (const std::string& input : model.input) {
      if (input != "text" && input != "image") return Error("unsupported Agent input");
    }
    // Known input names are not enough: a model that lists just "image" is refused here.
    if (!OwnedListContains(model.input, "text")) return Error("Agent models require text input");
    PLUVO_TRY(ValidateAgentOptions(model.options));
  }
  return Error();
}

namespace internal {

// Expects m.generation to be set. Agent settings are not looked at here.
Error ValidateOwnedContract(const Manifest& m, bool official) {
  const Descriptor& d = *m.generation;
  if (d.host_services) {
    PLUVO_TRY(CheckHostServices(m, d, official));
  } else if (d.connection_catalog || (d.queue_policy && !d.queue_policy->target_limits.empty())) {
    return Error("connection catalog and queue require a connection service");
  }
  if (d.host_services && (d.host_services->cli || d.host_services->connections)) {
    // The CLI and connection contracts hold their own rules for setup and routes.
    return Error();
  }
  // Equal counts matter for the loop below: with distinct field names and a rule found for each,
  // no rule can be left over without a field.
  if (d.request_validation != "rpc" || d.remote_setup || d.dynamic ||
      d.setup_rules.size() != d.fields.size()) {
    return Error("unsupported plugin-owned execution contract");
  }
  if (!d.setup_inspection.empty() && (d.setup_inspection != "rpc" || d.fields.empty())) {
    return Error("unsupported setup inspection contract");
  }
  std::set<std::string_view> credential_ids;
  for (const CredentialSpec& credential : d.credentials) {
    // An official credential must have the descriptor's id, and ids may not repeat, so an official
    // plugin gets at most one credential.
    if (credential.id.empty() || !credential_ids.insert(credential.id).second ||
        (official && credential.id != d.id)) {
      return Error("invalid credential declaration");
    }
  }
  std::set<std::string_view> names;
  for (const SetupField& field : d.fields) {
    if (field.name.empty() || !names.insert(field.name).second) {
      return Error("invalid setup field");
    }
    auto rule = d.setup_rules.find(field.name);
    PLUVO_TRY(CheckSetupField(field, rule == d.setup_rules.end() ? nullptr : &rule->second, d));
  }
  // Empty input makes each field fall back to its default. A URL field with no default, and no
  // allow_empty on its rule, therefore fails here instead of at the user's first setup.
  if (!NormalizeSetup(d.fields, d.setup_rules, {}).ok()) return Error("invalid setup defaults");
  for (const ModelRoute& route : d.catalog.routes) PLUVO_TRY(CheckRoute(route, d));
  return Error();
}

}  // namespace internal
}  // namespace pluvo::generationengine::pluginrpc
