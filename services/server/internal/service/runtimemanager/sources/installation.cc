#include "services/server/internal/service/runtimemanager/sources/installation.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/runtimemanager/sources/catalog.h"

namespace pluvo::service::runtimemanager::sources {
namespace {

namespace handle = runtime::handle;

// Environment variable name to the replacement of each from pattern.
using ReplacementTable = std::map<std::string, std::map<std::string, std::string>>;

Result<std::vector<std::string>> RuntimeSourceSettingStringList(const json::Value& value) {
  const nlohmann::ordered_json& v = value.get();
  if (!v.is_array()) return Error("value is not a list of text");
  std::vector<std::string> out;
  for (const auto& entry : v) {
    if (!entry.is_string()) return Error("value is not a list of text");
    out.push_back(entry.get<std::string>());
  }
  if (out.empty()) return Error("value list is empty");
  return out;
}

Result<std::string> FirstRuntimeSourceSettingString(std::string_view type,
                                                    const json::Value& value) {
  if (type == "url-list") {
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> list, RuntimeSourceSettingStringList(value));
    return list.front();
  }
  const nlohmann::ordered_json& v = value.get();
  if (type == "switch") {
    if (!v.is_boolean()) return Error("value is not a boolean");
    return std::string(v.get<bool>() ? "true" : "false");
  }
  if (!v.is_string()) return Error("value is not text");
  return v.get<std::string>();
}

// A list saved empty for a field the user may leave blank overrides nothing.
bool LeftBlank(const SourceFieldDefinition& field, const json::Value& value) {
  const nlohmann::ordered_json& v = value.get();
  return field.type == "url-list" && !field.required && v.is_array() && v.empty();
}

Error ApplyRuntimeSourceSettingsDefinition(handle::CatalogSourceSet& set,
                                           ReplacementTable& replacements,
                                           const SourceSectionDefinition& section,
                                           const FieldValues* values) {
  static const json::Value kMissing;
  for (const SourceGroupDefinition& group : section.groups) {
    for (const SourceFieldDefinition& field : group.fields) {
      const json::Value* value = &kMissing;
      if (values) {
        if (auto it = values->find(field.id); it != values->end()) value = &it->second;
      }
      if (LeftBlank(field, *value)) continue;
      const SourceBinding& binding = field.runtime_binding;
      auto failed = [&](const Error& err) {
        return Errorf("decode runtime source setting %q: %w", field.id, err);
      };
      if (binding.kind == "environment-first") {
        Result<std::string> text = FirstRuntimeSourceSettingString(field.type, *value);
        if (!text.ok()) return failed(text.error());
        for (const std::string& name : binding.names) set.environment[name] = *text;
        continue;
      }
      Result<std::vector<std::string>> list = RuntimeSourceSettingStringList(*value);
      if (!list.ok()) return failed(list.error());
      if (binding.kind == "repository-urls") {
        set.repository_urls = *list;
      } else if (binding.kind == "url-replacement") {
        for (const std::string& name : binding.names)
          replacements[name][binding.from] = list->front();
      } else if (binding.kind == "engine-base-urls") {
        set.engine_download_base_urls[binding.engine] = *list;
      }
    }
  }
  return Error();
}

Result<handle::CatalogSourceSet> ResolveRuntimeCatalogSourceSet(
    access::AppSettingStore* store, const std::vector<const SourceSectionDefinition*>& sections,
    const SourceSettingsCatalog& catalog, const std::string& profile_id) {
  handle::CatalogSourceSet set;
  ReplacementTable replacements;
  for (const SourceSectionDefinition* section : sections) {
    PLUVO_ASSIGN_OR_RETURN(SectionState state,
                           EffectiveRuntimeSourceSettingsState(store, *section, catalog));
    auto values = state.find(profile_id);
    PLUVO_TRY(ApplyRuntimeSourceSettingsDefinition(
        set, replacements, *section, values == state.end() ? nullptr : &values->second));
  }
  for (const auto& [name, table] : replacements) {
    PLUVO_ASSIGN_OR_RETURN(set.environment[name], json::MarshalChecked(table));
  }
  return set;
}

}  // namespace

Result<handle::CatalogInstallationSettings> ResolveRuntimeCatalogInstallationSettings(
    const Context& ctx, access::AppSettingStore* store, std::string_view catalog_id,
    const std::vector<std::shared_ptr<const catalog::Tree>>& trees) {
  (void)ctx;  // every read is local and short
  const catalog::Tree* tree = trees.empty() ? nullptr : trees.front().get();
  PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog catalog, LoadRuntimeSourceSettingsCatalog(tree));
  const SourceSectionDefinition* own = catalog.FindSection(strings::TrimSpace(catalog_id));
  if (!own) return handle::CatalogInstallationSettings{};
  PLUVO_ASSIGN_OR_RETURN(std::string active, EffectiveRuntimeSourceActiveProfile(store, catalog));
  PLUVO_ASSIGN_OR_RETURN(bool fallback, EffectiveRuntimeSourceOfficialFallback(store));

  std::vector<const SourceSectionDefinition*> sections;
  const SourceSectionDefinition* root = catalog.FindSection(kRuntimeSectionID);
  if (root) sections.push_back(root);
  if (own != root) sections.push_back(own);

  handle::CatalogInstallationSettings out;
  PLUVO_ASSIGN_OR_RETURN(out.primary,
                         ResolveRuntimeCatalogSourceSet(store, sections, catalog, active));
  out.disable_builtin_fallback = true;
  if (active != kOfficialProfileID && fallback) {
    PLUVO_ASSIGN_OR_RETURN(
        out.fallback,
        ResolveRuntimeCatalogSourceSet(store, sections, catalog, std::string(kOfficialProfileID)));
  }
  return out;
}

}  // namespace pluvo::service::runtimemanager::sources
