// The agent model connections: gathered from the plug-ins' agent declarations (custom
// profiles, the subscription account, the online account through the bridge, application
// providers), the usable ones among them, and a user's "connection/model" selection.
#include <map>
#include <optional>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models {
namespace {

namespace pluginapi = ::pluvo::modelplugins::pluginapi;
using pluginapi::AgentConnection;
using pluginapi::AgentContribution;
using pluginapi::AgentModel;

std::string EnglishLabel(const pluginapi::LocalizedText& label) {
  auto found = label.find("en");
  return found == label.end() ? std::string() : found->second;
}

std::string ProtocolAPI(const AgentContribution& contribution, const std::string& protocol) {
  auto found = contribution.protocols.find(protocol);
  return found == contribution.protocols.end() ? std::string() : found->second;
}

Result<std::vector<AgentConnection>> ProfileConnections(
    const AgentContribution& declared, const std::vector<ProfileMutation>& profiles) {
  std::vector<AgentConnection> out;
  for (const ProfileMutation& p : profiles) {
    std::string api = ProtocolAPI(declared, p.protocol);
    if (api.empty()) {
      return Error("模型协议暂不受插件支持 / Model protocol is not supported by the plugin");
    }
    AgentConnection c{.id = declared.connection_prefix + p.id,
                      .label = p.name,
                      .runtime_route = declared.runtime_route_prefix + p.id,
                      .failures = declared.failures,
                      .base_url = p.base_url,
                      .api = std::move(api),
                      .credential_ref = ProfileKeyName(strings::TrimSpace(p.id)),
                      .enabled = p.enabled};
    for (AgentModel m : p.models) {
      m.options.clear();
      c.models.push_back(std::move(m));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The plug-in's brand on each of its connections, and the family of each declared model.
void Decorate(const AgentDeclaration& d, const AgentContribution& agent,
              std::vector<AgentConnection>& connections) {
  for (AgentConnection& c : connections) {
    c.icon = d.icon;
    c.monochrome = d.monochrome;
    c.model_families = d.model_families;
    c.default_model_family = agent.default_model_family;
    for (AgentModel& m : c.models) {
      for (const AgentModel& declared : agent.models) {
        if (declared.id == m.id) m.family_id = declared.family_id;
      }
    }
  }
}

}  // namespace

Result<AgentBindings> Connections::Bindings(const Context& ctx,
                                            const std::vector<ProfileMutation>& profiles,
                                            std::string_view bridge_url) {
  const bool web = !domain::AccountID(ctx).empty();
  AgentBindings out;
  if (!options_.declarations) return out;
  std::optional<std::vector<APIConnection>> api_connections;
  for (const AgentDeclaration& d : options_.declarations->AgentDeclarations()) {
    const std::optional<AgentContribution>& agent = d.contributions.agent;
    if (!agent || agent->service.empty()) continue;
    if (web && agent->service != kAccountBridgeService) continue;
    PLUVO_TRY(ctx.Err());
    std::vector<AgentConnection> found;
    if (agent->service == kModelProfilesService) {
      PLUVO_ASSIGN_OR_RETURN(found, ProfileConnections(*agent, profiles));
    } else if (agent->service == kPiAccountService) {
      found.push_back(AgentConnection{.id = agent->connection_id,
                                      .label = EnglishLabel(agent->label),
                                      .native_provider = agent->native_provider,
                                      .runtime_route = agent->runtime_route,
                                      .failures = agent->failures,
                                      .enabled = true});
    } else if (agent->service == kAccountBridgeService) {
      if (!options_.quorvel_credentials) continue;
      const std::string bridge(bridge_url);
      out.resolvers[agent->connection_id] = [this, bridge](const Context& run) {
        return Result<ResolvedEndpoint>(ResolvedEndpoint{bridge, RunBridgeToken(run)});
      };
      Result<std::vector<AgentModel>> models = AccountAgentModels(ctx, &*agent);
      if (!models.ok()) {
        // On the desktop a failing account hides its connection and the rest still works.
        if (web) return models.error();
        PLUVO_TRY(ctx.Err());
        continue;
      }
      if (models->empty()) continue;
      found.push_back(AgentConnection{.id = agent->connection_id,
                                      .label = EnglishLabel(agent->label),
                                      .runtime_route = agent->runtime_route,
                                      .failures = agent->failures,
                                      .base_url = std::string(bridge_url),
                                      .api = ProtocolAPI(*agent, "responses"),
                                      .models = *std::move(models),
                                      .enabled = true});
    } else if (agent->service == kProviderSettingsService) {
      // Application providers come from the API-connection source, read once per call.
      if (!options_.api_connections) continue;
      if (!api_connections) {
        PLUVO_ASSIGN_OR_RETURN(api_connections, options_.api_connections(ctx));
      }
      for (const APIConnection& api : *api_connections) {
        if (api.id != agent->connection_id) continue;
        AgentConnection c{.id = api.id,
                          .label = api.label,
                          .runtime_route = api.runtime_route,
                          .failures = api.failures,
                          .base_url = api.base_url,
                          .api = api.api,
                          .credential_ref = api.credential_ref,
                          .models = api.models,
                          .enabled = api.enabled,
                          .auth_header = api.auth_header};
        for (AgentModel& m : c.models) {
          if (auto it = api.model_options.find(m.id); it != api.model_options.end()) {
            m.options = it->second;
          }
        }
        if (api.resolve) out.resolvers[api.id] = api.resolve;
        found.push_back(std::move(c));
      }
    } else {
      return Errorf("Agent 连接服务不受支持 / Unsupported Agent connection service: %s",
                    agent->service);
    }
    Decorate(d, *agent, found);
    for (AgentConnection& c : found) out.connections.push_back(std::move(c));
  }
  return out;
}

Result<Connections::UsableConnections> Connections::Usable(const Context& ctx) {
  std::vector<ProfileMutation> profiles;
  if (domain::AccountID(ctx).empty()) {
    PLUVO_ASSIGN_OR_RETURN(Stored stored, Load());
    profiles = std::move(stored.profiles);
  }
  PLUVO_ASSIGN_OR_RETURN(AgentBindings bindings, Bindings(ctx, profiles, ""));
  UsableConnections out;
  std::map<std::string, bool> seen;
  for (AgentConnection& c : bindings.connections) {
    if (!seen.emplace(c.id, true).second) return ErrInvalidSettings;
    const std::string name = c.label.empty() ? c.id : c.label;
    if (!c.enabled) {
      out.left_out[c.id] = Sprintf(
          "the connection \"%s\" is switched off; switch it on in "
          "Settings > Model connections",
          name);
      continue;
    }
    if (options_.declarations && !options_.declarations->ConnectionAvailable(c.id)) {
      out.left_out[c.id] = Sprintf(
          "the plug-in that offers the connection \"%s\" is not "
          "enabled; enable it in Settings > Plug-ins",
          name);
      continue;
    }
    if (c.native_provider.empty()) {
      std::string key;
      if (auto resolver = bindings.resolvers.find(c.id); resolver != bindings.resolvers.end()) {
        PLUVO_ASSIGN_OR_RETURN(ResolvedEndpoint endpoint, resolver->second(ctx));
        key = std::move(endpoint.key);
      } else if (options_.keys) {
        PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential stored,
                               options_.keys->Get(c.credential_ref));
        key = std::move(stored.value);
      }
      if (strings::TrimSpace(key).empty()) {
        out.left_out[c.id] = Sprintf(
            "the connection \"%s\" has no API key; set one in Settings > Model connections (any "
            "text, for a server that needs none)",
            name);
        continue;
      }
    }
    std::string id = c.id;
    out.connections.emplace(std::move(id), std::move(c));
  }
  return out;
}

Result<std::map<std::string, pluginapi::AgentConnection>> Connections::CurrentConnections(
    const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(UsableConnections usable, Usable(ctx));
  return std::move(usable.connections);
}

Result<pluginapi::AgentSelection> Connections::ResolveSelection(const Context& ctx,
                                                                std::string_view selection) {
  PLUVO_ASSIGN_OR_RETURN(UsableConnections usable, Usable(ctx));
  Result<pluginapi::AgentSelection> resolved =
      pluginapi::ResolveAgentSelection(selection, usable.connections);
  if (resolved.ok()) return resolved;
  // The picker's text stays first; what follows says why and where to mend it.
  const std::string_view trimmed = strings::TrimSpace(selection);
  const std::string connection(trimmed.substr(0, trimmed.find('/')));
  if (usable.connections.contains(connection)) return resolved;
  std::string cause;
  if (auto it = usable.left_out.find(connection); it != usable.left_out.end()) {
    cause = it->second;
  } else if (usable.connections.empty() && usable.left_out.empty()) {
    cause =
        "no model connection is set up; add an OpenAI-compatible endpoint in Settings > "
        "Model connections";
  } else {
    cause = "there is no model connection of that name; choose one in the model picker";
  }
  return Error(resolved.error().Message() + ": " + cause, resolved.error().Kind());
}

bool Connections::DefaultAvailable(const Context&, bool signed_in) {
  if (!signed_in || !options_.declarations) return false;
  for (const AgentDeclaration& d : options_.declarations->AgentDeclarations()) {
    const std::optional<AgentContribution>& agent = d.contributions.agent;
    if (agent && agent->service == kPiAccountService &&
        options_.declarations->ConnectionAvailable(agent->connection_id)) {
      return true;
    }
  }
  return false;
}

}  // namespace pluvo::service::providerconnection::models
