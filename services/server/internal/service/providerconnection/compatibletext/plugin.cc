/*
 * Turns the stored model profiles into a generation plug-in for text. Loading the catalog yields
 * one route for each model of an enabled profile with a known protocol. When a route is later
 * checked or used, the profiles are read again and the route is matched against them, so a changed
 * connection gives ErrConnectionChanged instead of a provider built on old data.
 * ProfileTextRouteID ties both halves together, since each computes the id from the same parts.
 * The callbacks share one TextPluginState, which is filled before they are made and only read
 * afterwards.
 */
#include "services/server/internal/service/providerconnection/compatibletext/plugin.h"

#include <algorithm>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "services/server/internal/service/providerconnection/compatibletext/provider.h"

namespace pluvo::service::providerconnection::compatibletext {
namespace {

namespace pluginapi = modelplugins::pluginapi;

// Applies only to routes whose model accepts images; the others keep the route's default limit.
constexpr int64_t kMaxImageReferences = 16;

// Needs both languages: "温度" and "Temperature" give "温度 / Temperature", but if either is missing
// or empty the result is empty, and the caller decides on a fallback.
std::string JoinedLabel(const pluginapi::LocalizedText& label) {
  auto zh = label.find("zh-CN");
  auto en = label.find("en");
  if (zh == label.end() || en == label.end() || zh->second.empty() || en->second.empty()) {
    return "";
  }
  return zh->second + " / " + en->second;
}

// What one plug-in instance keeps: the contribution and where profiles come from.
struct TextPluginState {
  // Not null: CompatibleTextPlugin refuses to build a plug-in without it.
  std::shared_ptr<models::Connections> connections;
  pluginapi::GenerationContribution contribution;
  std::string label;
  std::shared_ptr<httpclient::Transport> transport;
};

bool AcceptsImages(const pluginapi::AgentModel& model) {
  return std::find(model.input.begin(), model.input.end(), "image") != model.input.end();
}

// Builds the route from the current profile and model. LoadCatalog uses it for the catalog and
// MakeProvider for the provider, so both describe a model in the same way. LookUp depends on how
// the id and the execution target are formed here.
gen::ModelRoute ProfileTextRoute(const TextPluginState& s, const models::ProfileMutation& p,
                                 const pluginapi::AgentModel& m) {
  const pluginapi::GenerationContribution& c = s.contribution;
  const std::string id = ProfileTextRouteID(c.provider_id, p.id, m.id);
  gen::ModelRoute route{.id = id,
                        .family_id = c.provider_id + ".text",
                        .version_id = id,
                        .label = p.name + " · " + m.name,
                        .execution_target_id = c.connection_prefix + p.id,
                        .execution_target_label = p.name,
                        .kind = "text",
                        .provider = c.provider_id,
                        .model = m.id,
                        .adapter = kRouteAdapter,
                        .status = "available"};
  if (AcceptsImages(m)) {
    route.supports_reference_urls = true;
    route.max_reference_urls = kMaxImageReferences;
  }
  for (const pluginapi::Parameter& param : c.parameters) {
    double max = param.max;
    // A parameter tied to the model cannot exceed the model's token limit: a maximum of 32000 with
    // max_tokens 8000 becomes 8000. The cast is needed because std::min takes two values of one
    // type.
    if (param.model_limit) max = std::min(max, static_cast<double>(m.max_tokens));
    route.params.push_back({.name = param.name,
                            .label = JoinedLabel(param.label),
                            .type = param.type == "integer" ? "number" : param.type,
                            .min = param.min,
                            .max = max});
  }
  return route;
}

// The part that does not depend on profiles. It serves as the plug-in's initial catalog and as the
// base LoadCatalog adds to, so the family and provider ids are the same in both.
gen::ModelCatalog StaticCatalog(const TextPluginState& s) {
  gen::ModelCatalog catalog;
  catalog.families.push_back(
      {.id = s.contribution.provider_id + ".text", .label = s.label, .kind = "text"});
  catalog.providers.push_back(
      {.id = s.contribution.provider_id, .label = s.label, .provider_type = "aggregator"});
  return catalog;
}

// A protocol counts only if the contribution maps it to a non-empty value; an entry with an empty
// value is treated like a missing one.
bool TextProtocol(const TextPluginState& s, const models::ProfileMutation& p) {
  auto found = s.contribution.protocols.find(p.protocol);
  return found != s.contribution.protocols.end() && !found->second.empty();
}

Result<gen::ModelCatalog> LoadCatalog(const TextPluginState& s, const Context& ctx) {
  // Stops a cancelled request before the stored profiles are read.
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(std::vector<models::ProfileMutation> profiles,
                         s.connections->StoredProfiles(ctx));
  gen::ModelCatalog catalog = StaticCatalog(s);
  for (const models::ProfileMutation& p : profiles) {
    // Skipped profiles are no error; if none qualifies, the result is the static catalog without
    // routes.
    if (!p.enabled || !TextProtocol(s, p)) continue;
    for (const pluginapi::AgentModel& m : p.models) {
      gen::ModelRoute route = ProfileTextRoute(s, p, m);
      // Version, stream entry and route share one id. The route is moved into the catalog last
      // because the steps before it still read its fields.
      catalog.versions.push_back(
          {.id = route.id,
           .family_id = route.family_id,
           .label = route.label,
           .kind = "text",
           .canonical_model = m.id,
           .capabilities = {.async = false,
                            .supports_reference_urls = route.supports_reference_urls}});
      catalog.text_stream_routes.push_back(route.id);
      catalog.routes.push_back(std::move(route));
    }
  }
  return catalog;
}

// Holds copies, because the profile list they come from ends with LookUp.
struct FoundProfileModel {
  models::ProfileMutation profile;
  pluginapi::AgentModel model;
};

// Finds the profile and model a route was made from. The target id picks the profile, then the
// recomputed route id, the model and the provider must all agree. A profile that was removed or
// disabled, or a model no longer listed, ends in ErrConnectionChanged.
Result<FoundProfileModel> LookUp(const TextPluginState& s, const Context& ctx,
                                 const gen::ModelRoute& route) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<models::ProfileMutation> profiles,
                         s.connections->StoredProfiles(ctx));
  for (const models::ProfileMutation& p : profiles) {
    if (!p.enabled || s.contribution.connection_prefix + p.id != route.execution_target_id) {
      continue;
    }
    for (const pluginapi::AgentModel& m : p.models) {
      if (ProfileTextRouteID(s.contribution.provider_id, p.id, m.id) == route.id &&
          m.id == route.model && route.provider == s.contribution.provider_id) {
        return FoundProfileModel{p, m};
      }
    }
    break;  // only the first profile of the target counts
  }
  return ErrConnectionChanged();
}

// Shared by the check and both create callbacks, so they fail for the same reasons. The key is
// read only after LookUp has matched the route, and for the profile found there.
Result<std::shared_ptr<Provider>> MakeProvider(const TextPluginState& s, const Context& ctx,
                                               const gen::ModelRoute& route) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(FoundProfileModel found, LookUp(s, ctx, route));
  PLUVO_ASSIGN_OR_RETURN(std::string key, s.connections->StoredProfileKey(ctx, found.profile.id));
  // The current names and limits, not those the request's catalog copy was built with.
  gen::ModelRoute current = ProfileTextRoute(s, found.profile, found.model);
  // LookUp does not test the protocol as LoadCatalog does, so the search can miss here;
  // Provider::New then receives an empty protocol.
  auto protocol = s.contribution.protocols.find(found.profile.protocol);
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<Provider> provider,
      Provider::New({.base_url = found.profile.base_url,
                     .protocol = protocol == s.contribution.protocols.end() ? "" : protocol->second,
                     .api_key = std::move(key),
                     .max_tokens = found.model.max_tokens,
                     .transport = s.transport},
                    current));
  return std::shared_ptr<Provider>(std::move(provider));
}

}  // namespace

const Error& ErrConnectionChanged() {
  static const Error err =
      Sentinel("模型连接已变更，请重新选择 / Model connection changed; select a model again",
               ErrorKind::kNotFound);
  return err;
}

// Depends only on the three ids, so renaming a profile or a model keeps its routes valid. The
// digest is cut to 32 hex digits, which is 128 bits.
std::string ProfileTextRouteID(std::string_view provider_id, std::string_view profile_id,
                               std::string_view model_id) {
  std::string input(profile_id);
  // The zero byte keeps the two ids apart: without it profile "ab" with model "c" and profile "a"
  // with model "bc" would both hash "abc".
  input.push_back('\0');
  input.append(model_id);
  return std::string(provider_id) + ".text." + crypto::Sha256Hex(input).substr(0, 32);
}

// Accepts only a contribution that names this service and takes its catalog from the model
// profiles. No profile is read here; that waits until a callback runs.
Result<gen::Plugin> CompatibleTextPlugin(std::shared_ptr<models::Connections> connections,
                                         const pluginapi::GenerationContribution& contribution,
                                         std::shared_ptr<httpclient::Transport> transport) {
  if (contribution.service != kCompatibleTextService ||
      contribution.catalog_source != models::kModelProfilesService || !connections) {
    return models::ErrInvalidSettings;
  }
  auto state = std::make_shared<TextPluginState>();
  state->connections = std::move(connections);
  state->contribution = contribution;
  state->label = JoinedLabel(contribution.label);
  // The fallback keeps the family and provider labels from being empty when a translation is
  // missing.
  if (state->label.empty()) state->label = contribution.provider_id;
  state->transport = std::move(transport);

  gen::Plugin plugin;
  plugin.id = contribution.provider_id;
  plugin.catalog = StaticCatalog(*state);
  // Each callback that captures state holds a share of it, so it lives as long as the plug-in or
  // any copy of these callbacks.
  plugin.catalog_source =
      gen::CatalogSource{.label = state->label,
                         .load = [state](const Context& ctx) { return LoadCatalog(*state, ctx); }};
  plugin.validate_request = [](gen::Request request, gen::ModelRoute route) {
    return Validate(request, route);
  };
  // Builds a complete provider and drops it, so a missing key or settings that Provider::New
  // rejects show up here, not just a changed route.
  plugin.check = [state](const Context& ctx, const gen::ModelRoute& route) -> Error {
    Result<std::shared_ptr<Provider>> provider = MakeProvider(*state, ctx, route);
    return provider.ok() ? Error() : provider.error();
  };
  // Each call builds a new provider from the profile as stored at that moment, so edits take
  // effect without recreating the plug-in.
  plugin.create = [state](const Context& ctx,
                          const gen::ModelRoute& route) -> Result<std::shared_ptr<gen::Provider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Provider> provider, MakeProvider(*state, ctx, route));
    return std::shared_ptr<gen::Provider>(std::move(provider));
  };
  // The same Provider class also implements the streaming interface, so only the pointer type
  // differs from create.
  plugin.create_text_stream =
      [state](const Context& ctx,
              const gen::ModelRoute& route) -> Result<std::shared_ptr<gen::TextStreamProvider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Provider> provider, MakeProvider(*state, ctx, route));
    return std::shared_ptr<gen::TextStreamProvider>(std::move(provider));
  };
  return plugin;
}

}  // namespace pluvo::service::providerconnection::compatibletext
