// Contributions: what a plug-in package adds (the contributions member of its manifest): an
// agent contribution, which connects the agent engine to models or only gives it tools, and
// up to four generation contributions, one per kind. Also the in-memory records through
// which the agent engine sees usable model connections.
//
//   PLUVO_TRY(manifest.contributions.Validate(manifest.capabilities));
//   Contributions hosted = Hosted("custom-api");
//   PLUVO_ASSIGN_OR_RETURN(AgentSelection chosen, ResolveAgentSelection(text, connections));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/agent_tools.h"
#include "packages/modelplugins/pluginapi/capabilities.h"
#include "packages/modelplugins/pluginapi/localized_text.h"
#include "packages/modelplugins/pluginapi/pricing.h"

namespace pluvo::modelplugins::pluginapi {

// Checked with the manifest's contribution claims.
struct Parameter {
  std::string name;
  LocalizedText label;
  std::string type;  // integer, number
  double min = 0;
  double max = 0;
  bool model_limit = false;  // the upper bound is the model's own limit

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &Parameter::name), json::Field("label", &Parameter::label),
      json::Field("type", &Parameter::type), json::Field("min", &Parameter::min),
      json::Field("max", &Parameter::max),
      json::Field("modelLimit", &Parameter::model_limit, json::kOmitEmpty));
};

struct GenerationContribution {
  bool concurrency = false;  // one of the plug-in's concurrency kinds
  LocalizedText label;
  std::string connection_prefix;
  std::string service;  // executes the kind, for example "compatible-text@1"
  std::string provider_id;
  std::string catalog_source;  // for example "model-profiles@1"
  std::map<std::string, std::string> protocols;
  bool streaming = false;
  bool asynchronous = false;
  std::vector<Parameter> parameters;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("concurrency", &GenerationContribution::concurrency, json::kOmitEmpty),
      json::Field("label", &GenerationContribution::label, json::kOmitEmpty),
      json::Field("connectionPrefix", &GenerationContribution::connection_prefix, json::kOmitEmpty),
      json::Field("service", &GenerationContribution::service),
      json::Field("providerId", &GenerationContribution::provider_id),
      json::Field("catalogSource", &GenerationContribution::catalog_source),
      json::Field("protocols", &GenerationContribution::protocols, json::kOmitEmpty),
      json::Field("streaming", &GenerationContribution::streaming, json::kOmitEmpty),
      json::Field("asynchronous", &GenerationContribution::asynchronous, json::kOmitEmpty),
      json::Field("parameters", &GenerationContribution::parameters, json::kOmitEmpty));
};

struct AgentFailureRule {
  std::string contains;  // text the upstream error message contains
  LocalizedText message;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("contains", &AgentFailureRule::contains),
                      json::Field("message", &AgentFailureRule::message));
};

struct AgentModel {
  std::string family_id;
  std::optional<Pricing> pricing;
  std::string id;
  std::string name;
  std::vector<std::string> input;
  bool reasoning = false;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  std::map<std::string, json::Value> options;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("familyId", &AgentModel::family_id, json::kOmitEmpty),
      json::Field("pricing", &AgentModel::pricing, json::kOmitEmpty),
      json::Field("id", &AgentModel::id), json::Field("name", &AgentModel::name),
      json::Field("input", &AgentModel::input), json::Field("reasoning", &AgentModel::reasoning),
      json::Field("contextWindow", &AgentModel::context_window),
      json::Field("maxTokens", &AgentModel::max_tokens),
      json::Field("options", &AgentModel::options, json::kOmitEmpty));
};

// Rules for user-defined model profiles ("model-profiles@1").
struct ProfileRules {
  std::string default_protocol;  // a key of the contribution's protocols
  std::vector<std::string> inputs;
  std::string required_input;
  int64_t default_context_window = 0;
  int64_t default_max_tokens = 0;
  int64_t min_context_window = 0;
  int64_t max_context_window = 0;

  Error Validate(const std::map<std::string, std::string>& protocols) const;
  // The model with trimmed id and name and its inputs and limits completed.
  Result<AgentModel> NormalizeModel(const AgentModel& model) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("defaultProtocol", &ProfileRules::default_protocol),
                      json::Field("inputs", &ProfileRules::inputs),
                      json::Field("requiredInput", &ProfileRules::required_input),
                      json::Field("defaultContextWindow", &ProfileRules::default_context_window),
                      json::Field("defaultMaxTokens", &ProfileRules::default_max_tokens),
                      json::Field("minContextWindow", &ProfileRules::min_context_window),
                      json::Field("maxContextWindow", &ProfileRules::max_context_window));
};

// Absent rules: "invalid model profile rules" and "model profile rules are unavailable".
Error ValidateProfileRules(const std::optional<ProfileRules>& rules,
                           const std::map<std::string, std::string>& protocols);
Result<AgentModel> NormalizeProfileModel(const std::optional<ProfileRules>& rules,
                                         const AgentModel& model);

// How a settings-backed connection is read; the field members name settings fields.
struct AgentSettings {
  std::string model_field;
  std::string provider_id;
  std::string api;
  std::string base_url_field;
  std::string credential_field;
  std::string endpoint_path;
  bool auth_header = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("modelField", &AgentSettings::model_field, json::kOmitEmpty),
                      json::Field("providerId", &AgentSettings::provider_id),
                      json::Field("api", &AgentSettings::api),
                      json::Field("baseURLField", &AgentSettings::base_url_field),
                      json::Field("credentialField", &AgentSettings::credential_field),
                      json::Field("endpointPath", &AgentSettings::endpoint_path, json::kOmitEmpty),
                      json::Field("authHeader", &AgentSettings::auth_header));
};

struct AgentContribution {
  std::optional<AgentToolsContribution> tools;
  LocalizedText label;
  std::string engine;   // only "pi"
  std::string service;  // connector service; empty for a tools-only contribution
  std::string connection_id;
  std::string connection_prefix;
  std::string connection_kind;
  std::string native_provider;  // a provider built into the engine; any model name accepted
  std::string runtime_route;
  std::string runtime_route_prefix;
  std::optional<ProfileRules> profile_rules;
  std::vector<AgentFailureRule> failures;
  std::map<std::string, std::string> protocols;
  std::optional<AgentSettings> settings;
  std::vector<AgentModel> models;
  std::string default_model_family;

  bool HasModelAccess() const { return !service.empty(); }

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("tools", &AgentContribution::tools, json::kOmitEmpty),
      json::Field("label", &AgentContribution::label, json::kOmitEmpty),
      json::Field("engine", &AgentContribution::engine, json::kOmitEmpty),
      json::Field("service", &AgentContribution::service, json::kOmitEmpty),
      json::Field("connectionId", &AgentContribution::connection_id, json::kOmitEmpty),
      json::Field("connectionPrefix", &AgentContribution::connection_prefix, json::kOmitEmpty),
      json::Field("connectionKind", &AgentContribution::connection_kind, json::kOmitEmpty),
      json::Field("nativeProvider", &AgentContribution::native_provider, json::kOmitEmpty),
      json::Field("runtimeRoute", &AgentContribution::runtime_route, json::kOmitEmpty),
      json::Field("runtimeRoutePrefix", &AgentContribution::runtime_route_prefix, json::kOmitEmpty),
      json::Field("profileRules", &AgentContribution::profile_rules, json::kOmitEmpty),
      json::Field("failures", &AgentContribution::failures, json::kOmitEmpty),
      json::Field("protocols", &AgentContribution::protocols, json::kOmitEmpty),
      json::Field("settings", &AgentContribution::settings, json::kOmitEmpty),
      json::Field("models", &AgentContribution::models, json::kOmitEmpty),
      json::Field("defaultModelFamily", &AgentContribution::default_model_family,
                  json::kOmitEmpty));
};

// True when the contribution is present and names a connector service.
bool HasModelAccess(const std::optional<AgentContribution>& agent);

struct Contributions {
  std::optional<AgentContribution> agent;
  std::optional<GenerationContribution> text;
  std::optional<GenerationContribution> image;
  std::optional<GenerationContribution> video;
  std::optional<GenerationContribution> audio;

  // The kinds present, in canonical order.
  std::vector<std::string> Kinds() const;
  // The generation contribution of a kind, or nullptr (also for "agent" and unknown kinds).
  const GenerationContribution* Generation(std::string_view kind) const;
  bool Has(std::string_view kind) const;
  // A copy through JSON: the agent tools' management, which never goes to JSON, is dropped.
  Contributions Clone() const;
  // Against the manifest's capabilities list.
  Error Validate(const std::vector<std::string>& capabilities) const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("agent", &Contributions::agent, json::kOmitEmpty),
                      json::Field("text", &Contributions::text, json::kOmitEmpty),
                      json::Field("image", &Contributions::image, json::kOmitEmpty),
                      json::Field("video", &Contributions::video, json::kOmitEmpty),
                      json::Field("audio", &Contributions::audio, json::kOmitEmpty));
};

// The compiled-in contributions of a hosted connection ("chatgpt", "custom-api",
// "quorvel"); empty contributions for any other name.
Contributions Hosted(std::string_view name);

struct AgentModelFamily {
  std::string icon;
  bool monochrome = false;
  LocalizedText label;
};

// One usable agent model connection, as the connectors build it.
struct AgentConnection {
  std::string icon;
  bool monochrome = false;
  std::string default_model_family;
  std::map<std::string, AgentModelFamily> model_families;
  std::string id;
  std::string label;
  std::string native_provider;
  std::string runtime_route;
  std::vector<AgentFailureRule> failures;
  std::string base_url;
  std::string api;
  std::string credential_ref;
  std::vector<AgentModel> models;
  bool enabled = false;
  std::optional<bool> auth_header;
};

// The resolved choice of a model.
struct AgentSelection {
  std::string runtime_route;
  std::string model;
  std::string model_provider;  // the connection id
};

// A source of agent connections.
class AgentConnector {
 public:
  virtual ~AgentConnector() = default;
  virtual Result<std::vector<AgentConnection>> Connections(const Context& ctx) = 0;
};

// selection is a connection id, a slash and a model id.
Result<AgentSelection> ResolveAgentSelection(
    std::string_view selection, const std::map<std::string, AgentConnection>& connections);

}  // namespace pluvo::modelplugins::pluginapi
