/*
 * Copies the generation engine's catalog into the settings service's own types, one list after
 * another and in the engine's order. The result owns its data, so it stays valid after the
 * engine's catalog is gone. Ids are carried over as they are, without checking that a route's
 * family, version or provider exists in the other lists.
 */
#include "services/server/internal/service/settings/generation_sources.h"

#include <memory>
#include <utility>

namespace pluvo::service::settings {

namespace gen = generationengine;

ModelCatalog CatalogOf(const gen::ModelCatalog& catalog) {
  ModelCatalog out;
  out.families.reserve(catalog.families.size());
  for (const gen::ModelFamily& f : catalog.families) {
    out.families.push_back({.id = f.id, .label = f.label});
  }
  out.versions.reserve(catalog.versions.size());
  for (const gen::ModelVersion& v : catalog.versions) {
    out.versions.push_back({.id = v.id, .label = v.label});
  }
  out.routes.reserve(catalog.routes.size());
  for (const gen::ModelRoute& r : catalog.routes) {
    out.routes.push_back({.id = r.id,
                          .family_id = r.family_id,
                          .version_id = r.version_id,
                          .provider = r.provider,
                          .model = r.model,
                          .presentation_label = r.presentation_label,
                          .status = r.status});
  }
  out.providers.reserve(catalog.providers.size());
  for (const gen::ProviderInfo& p : catalog.providers) {
    CatalogProvider provider{.id = p.id, .label = p.label, .provider_type = p.provider_type};
    // Left unset when the engine has none, so that the platform list falls back to the plain
    // label.
    if (p.presentation)
      provider.presentation = ProviderPresentation{.label = p.presentation->label};
    out.providers.push_back(std::move(provider));
  }
  return out;
}

}  // namespace pluvo::service::settings
