#include "services/server/internal/service/settings/generation_sources.h"

#include <memory>
#include <utility>

namespace pluvo::service::settings {

namespace gen = ::pluvo::generation;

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
    if (p.presentation)
      provider.presentation = ProviderPresentation{.label = p.presentation->label};
    out.providers.push_back(std::move(provider));
  }
  return out;
}

SetupField SetupFieldOf(const gen::SetupField& field) {
  return {.name = field.name,
          .label = field.label,
          .kind = field.kind,
          .default_value = field.default_value,
          .placeholder = field.placeholder,
          .help = field.help,
          .credential_id = field.credential_id};
}

std::vector<ProviderSetup> SetupsOf(const std::vector<gen::ProviderSetup>& setups) {
  std::vector<ProviderSetup> out;
  out.reserve(setups.size());
  for (const gen::ProviderSetup& setup : setups) {
    const gen::SetupCapability& from = setup.capability;
    auto form = std::make_shared<SetupCapability>();
    form->label = from.label;
    form->description = from.description;
    for (const gen::SetupField& field : from.fields) form->fields.push_back(SetupFieldOf(field));
    form->normalize = from.normalize;
    if (from.inspect) {
      form->inspect = [inspect = from.inspect](const Context& ctx,
                                               const SetupValues& values) -> Result<SetupStatus> {
        PLUVO_ASSIGN_OR_RETURN(gen::SetupStatus status, inspect(ctx, values));
        return SetupStatus{.state = std::move(status.state),
                           .message = std::move(status.message),
                           .account_label = std::move(status.account_label),
                           .account_key = std::move(status.account_key)};
      };
    }
    out.push_back(ProviderSetup{.provider_id = setup.provider_id, .capability = std::move(form)});
  }
  return out;
}

}  // namespace pluvo::service::settings
