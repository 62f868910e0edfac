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

namespace pluginapi = modelplugins::pluginapi;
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
          "模型连接“%s”已关闭，请在“设置 > 模型连接”中开启 / The connection \"%s\" is "
          "switched off; switch it on in Settings > Model connections",
          name, name);
      continue;
    }
    if (options_.declarations && !options_.declarations->ConnectionAvailable(c.id)) {
      out.left_out[c.id] = Sprintf(
          "提供模型连接“%s”的插件未启用，请在“设置 > 插件”中启用 / The plug-in that offers the "
          "connection \"%s\" is not enabled; enable it in Settings > Plug-ins",
          name, name);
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
            "模型连接“%s”没有 API 密钥，请在“设置 > 模型连接”中填写（服务无需密钥时可填任意文字）"
            " / The connection \"%s\" has no API key; set one in Settings > Model connections "
            "(any text, for a server that needs none)",
            name, name);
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
  // A connection left out is refused with why and where to mend it, in place of the
  // picker's own text, which fits only a selection to choose again.
  const std::string_view trimmed = strings::TrimSpace(selection);
  const std::string connection(trimmed.substr(0, trimmed.find('/')));
  if (usable.connections.contains(connection)) return resolved;
  if (auto it = usable.left_out.find(connection); it != usable.left_out.end()) {
    return Error(it->second, resolved.error().Kind());
  }
  if (usable.connections.empty() && usable.left_out.empty()) {
    return Error(
        "尚未设置模型连接，请在“设置 > 模型连接”中添加一个 OpenAI 兼容端点 / No model connection "
        "is set up; add an OpenAI-compatible endpoint in Settings > Model connections",
        resolved.error().Kind());
  }
  return Error(
      "没有这个名称的模型连接，请在模型选择中重新选择 / There is no model connection of that "
      "name; choose one in the model picker",
      resolved.error().Kind());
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
