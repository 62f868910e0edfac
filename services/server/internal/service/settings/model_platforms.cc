// Which model platforms and generation providers are offered, and the platform list of
// the settings page.
#include <algorithm>
#include <map>

#include "packages/base/strings.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::settings {

namespace {

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Only aggregator platforms are ever switched off: by a configured list that lacks them.
bool EnabledIn(const ModelCatalog& catalog, const std::vector<std::string>& configured,
               std::string_view provider_id) {
  // The first entry with this id decides. With an empty configured list an aggregator is off and
  // other types stay on; an id the catalog lacks is on as well.
  for (const CatalogProvider& p : catalog.providers) {
    if (p.id != provider_id) continue;
    if (p.provider_type == kProviderTypeAggregator) return Contains(configured, provider_id);
    return true;
  }
  return true;
}

// Prefers a non-empty zh-CN presentation label; a missing or empty one gives way to the plain
// label.
std::string PlatformLabel(const CatalogProvider& p) {
  if (p.presentation) {
    auto it = p.presentation->label.find("zh-CN");
    if (it != p.presentation->label.end() && !it->second.empty()) return it->second;
  }
  return p.label;
}

// Groups a provider's available routes by family label, keeping the order in which labels and
// names first appear. Families with different ids but the same label share one group.
std::vector<ModelPlatformModelGroup> ModelGroups(
    const ModelCatalog& catalog, std::string_view provider_id,
    const std::map<std::string, std::string>& family_labels,
    const std::map<std::string, std::string>& version_labels) {
  std::vector<ModelPlatformModelGroup> groups;
  for (const CatalogRoute& r : catalog.routes) {
    if (r.provider != provider_id || r.status != kRouteStatusAvailable) continue;
    auto family = family_labels.find(r.family_id);
    std::string label =
        family != family_labels.end() && !family->second.empty() ? family->second : r.family_id;
    // The name comes from the first non-empty of the route's presentation label, its version's
    // label and the raw model id.
    std::string name = r.presentation_label;
    if (name.empty()) {
      auto version = version_labels.find(r.version_id);
      if (version != version_labels.end()) name = version->second;
    }
    if (name.empty()) name = r.model;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ModelPlatformModelGroup& g) { return g.label == label; });
    if (group == groups.end()) {
      groups.push_back(ModelPlatformModelGroup{.label = label, .models = {}});
      // push_back may reallocate the vector and invalidate iterators, so the new group is looked
      // up again from the end.
      group = groups.end() - 1;
    }
    // Two routes that end up with the same name in one group are shown once.
    if (!Contains(group->models, name)) group->models.push_back(std::move(name));
  }
  return groups;
}

}  // namespace

// Unset means no restriction, while an empty list switches off all aggregators, so callers must
// keep the two apart.
std::optional<std::vector<std::string>> Settings::ModelPlatformIDs() const {
  return model_platform_ids_;
}

bool Settings::GenerationProviderEnabled(std::string_view provider_id) const {
  if (!model_platform_ids_) return true;
  // Without a catalog the provider's type is unknown, and the provider counts as enabled.
  GenerationCatalogSource catalog = catalog_source();
  if (!catalog) return true;
  return EnabledIn(catalog(), *model_platform_ids_, provider_id);
}

std::vector<std::string> Settings::GenerationCLIProviderIDs() const {
  std::vector<std::string> ids;
  for (const ProviderCredentials& group : GenerationCredentialGroups()) {
    // One local_cli credential is enough for the provider to count, and a provider spread over
    // several groups is added once.
    bool local_cli = std::any_of(group.credentials.begin(), group.credentials.end(),
                                 [](const CredentialSpec& c) { return c.local_cli; });
    if (local_cli && !Contains(ids, group.provider_id)) ids.push_back(group.provider_id);
  }
  return ids;
}

std::vector<ModelPlatform> Settings::ListModelPlatforms(const Context& ctx) const {
  GenerationCatalogSource source = catalog_source();
  const std::optional<std::vector<std::string>>& configured = model_platform_ids_;
  // With no source the catalog is empty, and so is the returned list.
  ModelCatalog catalog = source ? source() : ModelCatalog{};
  std::vector<ProviderCredentials> groups = GenerationCredentialGroups();

  std::map<std::string, std::string> family_labels;
  // Indexed once here so that ModelGroups need not search the catalog for each route; if an id
  // repeats, the last label wins.
  for (const CatalogFamily& f : catalog.families) family_labels[f.id] = f.label;
  std::map<std::string, std::string> version_labels;
  for (const CatalogVersion& v : catalog.versions) version_labels[v.id] = v.label;

  std::vector<ModelPlatform> platforms;
  for (const CatalogProvider& p : catalog.providers) {
    if (ctx.Done()) continue;
    if (configured && !EnabledIn(catalog, *configured, p.id)) continue;
    ModelPlatform platform{.id = p.id,
                           .label = PlatformLabel(p),
                           .kind = p.provider_type,
                           .description = "",
                           .api_key_provider_id = "",
                           .model_groups = {}};
    // Takes the first credential of the provider's first non-empty group. If there is none,
    // api_key_provider_id stays empty.
    for (const ProviderCredentials& group : groups) {
      if (group.provider_id == p.id && !group.credentials.empty()) {
        platform.api_key_provider_id = group.credentials.front().id;
        break;
      }
    }
    platform.model_groups = ModelGroups(catalog, p.id, family_labels, version_labels);
    platforms.push_back(std::move(platform));
  }
  return platforms;
}

std::string Settings::QuorvelBaseURL() const { return quorvel_base_url_; }

}  // namespace pluvo::service::settings
