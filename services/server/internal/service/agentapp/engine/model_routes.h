// Model routes: which model choices the agent runtime offers and how each is presented,
// how a choice ("connection id/model id") resolves to a runtime route, that a session
// bound to one route never switches to a model of another, and how the attachments of a
// user message become the coordinator's.
//
//   config = FilterAgentRuntimeConnections(std::move(config), connections);
//   PLUVO_ASSIGN_OR_RETURN(AgentModelRoute route, ResolveAgentModelRoute(choice, connections));
//   PLUVO_TRY(ValidateAgentRuntimeRoute(session_binding, route.runtime_route));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/attachment.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentcontracts/message_request.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::agentapp::engine {

struct AgentRuntimeSelectOption {
  std::string icon;
  bool monochrome = false;
  std::string model_icon;
  bool model_monochrome = false;
  std::string model_family_id;
  std::map<std::string, std::string> model_family_label;  // by language code
  std::string value;                                      // connection id, "/", model id
  std::string runtime_route;
  std::string connection_id;
  std::string connection_label;
  std::string name;
  std::string description;
  std::string default_reasoning;
  // The model's reasoning choices, each an option of its own (value and name the effort).
  std::vector<AgentRuntimeSelectOption> reasoning_options;
  bool supports_personality = false;
  bool recommended_runtime_option = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("icon", &AgentRuntimeSelectOption::icon, json::kOmitEmpty),
      json::Field("monochrome", &AgentRuntimeSelectOption::monochrome, json::kOmitEmpty),
      json::Field("modelIcon", &AgentRuntimeSelectOption::model_icon, json::kOmitEmpty),
      json::Field("modelMonochrome", &AgentRuntimeSelectOption::model_monochrome, json::kOmitEmpty),
      json::Field("modelFamilyId", &AgentRuntimeSelectOption::model_family_id, json::kOmitEmpty),
      json::Field("modelFamilyLabel", &AgentRuntimeSelectOption::model_family_label,
                  json::kOmitEmpty),
      json::Field("value", &AgentRuntimeSelectOption::value),
      json::Field("runtimeRoute", &AgentRuntimeSelectOption::runtime_route, json::kOmitEmpty),
      json::Field("connectionId", &AgentRuntimeSelectOption::connection_id, json::kOmitEmpty),
      json::Field("connectionLabel", &AgentRuntimeSelectOption::connection_label, json::kOmitEmpty),
      json::Field("name", &AgentRuntimeSelectOption::name),
      json::Field("description", &AgentRuntimeSelectOption::description, json::kOmitEmpty),
      json::Field("defaultReasoning", &AgentRuntimeSelectOption::default_reasoning,
                  json::kOmitEmpty),
      json::Field("reasoningOptions", &AgentRuntimeSelectOption::reasoning_options,
                  json::kOmitEmpty),
      json::Field("supportsPersonality", &AgentRuntimeSelectOption::supports_personality,
                  json::kOmitEmpty),
      json::Field("recommended", &AgentRuntimeSelectOption::recommended_runtime_option,
                  json::kOmitEmpty));
};

struct AgentRuntimeSelectConfig {
  std::string config_id;
  std::string name;
  std::string source;
  std::string current_value;
  std::vector<AgentRuntimeSelectOption> options;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("configId", &AgentRuntimeSelectConfig::config_id, json::kOmitEmpty),
      json::Field("name", &AgentRuntimeSelectConfig::name, json::kOmitEmpty),
      json::Field("source", &AgentRuntimeSelectConfig::source, json::kOmitEmpty),
      json::Field("currentValue", &AgentRuntimeSelectConfig::current_value, json::kOmitEmpty),
      json::Field("options", &AgentRuntimeSelectConfig::options));
};

// The model, reasoning and permission choices an engine offers.
struct AgentRuntimeConfigResponse {
  std::string runtime_version;
  std::string protocol_baseline;
  std::optional<AgentRuntimeSelectConfig> model;
  std::optional<AgentRuntimeSelectConfig> reasoning;
  std::optional<AgentRuntimeSelectConfig> permission;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("runtimeVersion", &AgentRuntimeConfigResponse::runtime_version, json::kOmitEmpty),
      json::Field("protocolBaseline", &AgentRuntimeConfigResponse::protocol_baseline,
                  json::kOmitEmpty),
      json::Field("model", &AgentRuntimeConfigResponse::model, json::kOmitEmpty),
      json::Field("reasoning", &AgentRuntimeConfigResponse::reasoning, json::kOmitEmpty),
      json::Field("permission", &AgentRuntimeConfigResponse::permission, json::kOmitEmpty));
};

using AgentConnections = std::map<std::string, modelplugins::pluginapi::AgentConnection>;

// Keeps the model options whose choice still resolves, each with its route, connection
// label and presentation; with none left, the model and reasoning lists go.
[[nodiscard]] AgentRuntimeConfigResponse FilterAgentRuntimeConnections(
    AgentRuntimeConfigResponse config, const AgentConnections& connections);

// The connection's icon, and the model family's icon and label (the connection's icon when
// the family has none).
[[nodiscard]] AgentRuntimeSelectOption WithAgentModelPresentation(
    AgentRuntimeSelectOption option, const modelplugins::pluginapi::AgentConnection& connection,
    std::string_view model_id);

// The plug-in API's model choice rule: the connection's runtime route, the model and the
// connection id.
[[nodiscard]] Result<modelplugins::pluginapi::AgentSelection> ResolveAgentModelRoute(
    std::string_view choice, const AgentConnections& connections);

// A message that chose no model where no default stands in; an invalid input that names
// where to choose one, shown to the user as it is.
[[nodiscard]] const Error& ErrAgentModelNotChosen();

// "Agent runtime route change requires a new session", which the HTTP layer answers with a
// conflict.
[[nodiscard]] const Error& ErrAgentRuntimeRouteChanged();

// A session that has run keeps its route, an empty route meaning "official"; a change fails
// wrapping ErrAgentRuntimeRouteChanged with both routes named.
[[nodiscard]] Error ValidateAgentRuntimeRoute(
    const std::optional<agentcontracts::AgentEngineBindingState>& binding,
    std::string_view runtime_route);

// "image", "video", "audio", "document" or "other": a known kind as given, else from the
// media type.
[[nodiscard]] std::string AgentAttachmentKind(std::string_view kind, std::string_view mime_type);

// The coordinator's attachments of a message, checked by the coordinator's rule.
[[nodiscard]] Result<std::vector<pluvo::agent::Attachment>> NormalizeAttachments(
    const std::vector<agentcontracts::AgentAttachment>& attachments);

}  // namespace pluvo::service::agentapp::engine
