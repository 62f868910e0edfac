/*
 * Turns the agent contributions of installed plug-ins into API connections backed by provider
 * settings. ConfiguredAgentConnections returns a closure that, on each call, lists and sorts the
 * plug-ins, reads the provider settings and matches the two by provider id;
 * DeclaredAgentConnection then builds a connection from each matched pair. The endpoint exists
 * twice, as a base URL computed while building and as a resolver that reads the current setup
 * values when called, and both go through DeclaredEndpoint so they are joined alike. A candidate
 * that does not qualify is skipped, while a failed settings read ends the call.
 */
#include "services/server/internal/app/runtimemodule/agent_connections.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "packages/base/strings.h"

namespace pluvo::app::runtimemodule {

namespace models = service::providerconnection::models;
namespace pluginapi = modelplugins::pluginapi;
namespace settings = service::settings;

namespace {

// Compared for equality below, so a manifest of a later version is skipped just like an earlier
// one.
constexpr int64_t kContributionSchemaVersion = 4;

std::string DeclaredEndpoint(const std::map<std::string, std::string>& values,
                             const pluginapi::AgentSettings& declared) {
  auto it = values.find(declared.base_url_field);
  std::string base = it == values.end() ? "" : it->second;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + declared.endpoint_path;
}

}  // namespace

std::optional<models::APIConnection> DeclaredAgentConnection(
    std::shared_ptr<settings::Settings> settings_service,
    const pluginapi::AgentContribution* contribution,
    const settings::GenerationProviderSettings& provider) {
  if (!contribution || !contribution->settings) return std::nullopt;
  const pluginapi::AgentSettings& declared = *contribution->settings;
  std::string credential_id;
  // Name and kind must both match, so a contribution that names a plain field, such as the URL, as
  // its credential gets no connection.
  for (const settings::GenerationProviderSettingField& field : provider.fields) {
    if (field.name == declared.credential_field && field.kind == "secret") {
      credential_id = field.credential_id;
    }
  }
  if (credential_id.empty() || contribution->models.empty()) return std::nullopt;

  models::APIConnection out{.id = contribution->connection_id,
                            .runtime_route = contribution->runtime_route,
                            .failures = contribution->failures,
                            .provider_id = provider.id,
                            .auth_header = declared.auth_header,
                            .label = provider.label,
                            .credential_ref = credential_id,
                            .base_url = DeclaredEndpoint(provider.values, declared),
                            .api = declared.api,
                            .enabled = true,
                            .problem = provider.problem,
                            .revision = provider.revision};
  // Without a settings service the connection is still returned, but with no resolver.
  if (settings_service) {
    settings::GenerationSetupResolver resolve =
        settings_service->GenerationProviderSetupResolver(provider.id);
    // Both captures are copies, because `declared` refers into the caller's contribution, which
    // can be gone by the time a run resolves: the plug-in list in ConfiguredAgentConnections lives
    // for one call.
    out.resolve = [resolve, declared](const Context& ctx) -> Result<models::ResolvedEndpoint> {
      PLUVO_ASSIGN_OR_RETURN(settings::SetupValues values, resolve(ctx));
      auto key = values.find(declared.credential_field);
      // A credential absent from the values gives an empty key in a successful result, not an
      // error.
      return models::ResolvedEndpoint{.base_url = DeclaredEndpoint(values, declared),
                                      .key = key == values.end() ? "" : key->second};
    };
  }
  for (const pluginapi::AgentModel& model : contribution->models) {
    pluginapi::AgentModel definition{.id = model.id,
                                     .name = model.name,
                                     .input = model.input,
                                     .reasoning = model.reasoning,
                                     .context_window = model.context_window,
                                     .max_tokens = model.max_tokens};
    if (!declared.model_field.empty()) {
      // The provider's chosen model stands for the declared one; without a choice the
      // connection cannot run it.
      auto value = provider.values.find(declared.model_field);
      std::string chosen =
          value == provider.values.end() ? "" : strings::TrimSpaceCopy(value->second);
      if (chosen.empty()) {
        out.enabled = false;
        continue;
      }
      definition.id = chosen;
      definition.name = chosen;
    }
    // Options are filed under the final id, the chosen one where there is a choice. This must come
    // before the next line, which moves `definition` away.
    out.model_options[definition.id] = model.options;
    out.models.push_back(std::move(definition));
  }
  return out;
}

models::APIConnectionSource ConfiguredAgentConnections(
    InstallationLister list, std::shared_ptr<settings::Settings> settings_service) {
  return [list = std::move(list),
          settings_service](const Context& ctx) -> Result<std::vector<models::APIConnection>> {
    std::vector<models::APIConnection> out;
    // With no lister or no settings service the answer is an empty list, not an error.
    if (!list || !settings_service) return out;
    std::vector<service::pluginstore::Installation> installed = list();
    // Stable, so installations that share an id keep the lister's order.
    std::stable_sort(installed.begin(), installed.end(),
                     [](const auto& a, const auto& b) { return a.manifest.id < b.manifest.id; });
    PLUVO_ASSIGN_OR_RETURN(settings::GenerationProviderSettingsList providers,
                           settings_service->ListGenerationProviderSettings(ctx));
    // The pointers lead into `providers`, which must stay alive and unchanged until the loop below
    // ends.
    std::map<std::string, const settings::GenerationProviderSettings*> by_id;
    for (const settings::GenerationProviderSettings& p : providers.providers) by_id[p.id] = &p;
    for (const service::pluginstore::Installation& installation : installed) {
      if (installation.manifest.schema_version != kContributionSchemaVersion ||
          !installation.manifest.contributions) {
        continue;
      }
      const pluginapi::Contributions& contributions = *installation.manifest.contributions;
      const std::optional<pluginapi::AgentContribution>& agent = contributions.agent;
      if (!agent || agent->service != models::kProviderSettingsService || !agent->settings ||
          !installation.Usable()) {
        continue;
      }
      auto provider = by_id.find(agent->settings->provider_id);
      if (provider == by_id.end()) continue;
      std::optional<models::APIConnection> connection =
          DeclaredAgentConnection(settings_service, &*agent, *provider->second);
      if (!connection) continue;
      // Set here because DeclaredAgentConnection sees the agent part alone, while Kinds() speaks
      // for the manifest's contributions as a whole.
      connection->capabilities = contributions.Kinds();
      out.push_back(std::move(*connection));
    }
    return out;
  };
}

}  // namespace pluvo::app::runtimemodule
