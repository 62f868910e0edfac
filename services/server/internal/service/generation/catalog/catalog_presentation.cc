// The presentation rules of a catalog about to be shown: a family with an empty-state
// description has no dead versions and says why it cannot be picked while no route serves it.
#include <algorithm>
#include <set>

#include "services/server/internal/service/generation/catalog/plugin_view.h"

namespace pluvo::service::generation::catalog {
namespace {

std::string LanguageText(const contract::Translations& texts, const std::string& language) {
  auto it = texts.find(language);
  return it == texts.end() ? "" : it->second;
}

}  // namespace

void PluginView::ApplyPresentation(contract::ModelCatalog& catalog) const {
  std::set<std::string, std::less<>> used_versions;
  std::set<std::string, std::less<>> used_families;
  for (const contract::ModelRoute& route : catalog.routes) {
    used_versions.insert(route.version_id);
    used_families.insert(route.family_id);
  }
  std::set<std::string, std::less<>> marked;
  for (contract::ModelFamily& family : catalog.families) {
    if (family.empty_description.empty()) continue;
    marked.insert(family.id);
    family.disabled = !used_families.contains(family.id);
    if (family.disabled) {
      family.description = LanguageText(family.empty_description, "zh-CN") + " / " +
                           LanguageText(family.empty_description, "en");
    }
  }
  std::erase_if(catalog.versions, [&](const contract::ModelVersion& version) {
    return marked.contains(version.family_id) && !used_versions.contains(version.id);
  });
}

}  // namespace pluvo::service::generation::catalog
