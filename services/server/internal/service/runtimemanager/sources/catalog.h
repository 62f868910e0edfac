// The download-source settings catalog: the profiles of download addresses
// (download-sources.json) and the settings sections that say which of those addresses the
// user may edit and how each reaches the runtime (runtime-source-settings.json at the root,
// source-settings.json in a plug-in's catalog directory), read from one catalog tree and
// checked whole. Beside it, the stored values of the user, each read back through the same
// normalisation, so a stored value that no longer fits its field falls back to the default.
//
//   PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog cat, LoadRuntimeSourceSettingsCatalog(tree));
//   PLUVO_ASSIGN_OR_RETURN(SectionState state,
//                          EffectiveRuntimeSourceSettingsState(store, cat.sections[0], cat));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"

namespace pluvo::service::runtimemanager::sources {

inline constexpr int kSourceSettingsSchemaVersion = 3;
inline constexpr std::string_view kRuntimeSectionID = "runtime";
inline constexpr std::string_view kOfficialProfileID = "official";
inline constexpr std::string_view kSourceSettingsKeyPrefix = "runtime.source-settings.";
inline constexpr std::string_view kActiveProfileKey = "runtime.source-settings.active-profile.v3";
inline constexpr std::string_view kOfficialFallbackKey =
    "runtime.source-settings.official-fallback.v3";

// The stored key of a section's values.
std::string RuntimeSourceSettingsKey(std::string_view section_id);

struct SourceOption {
  std::string value;
  std::string label;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("value", &SourceOption::value),
                                                      json::Field("label", &SourceOption::label));
};

struct SourceBinding {
  std::string kind;
  std::vector<std::string> names;
  std::string from;
  std::string engine;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &SourceBinding::kind), json::Field("names", &SourceBinding::names),
      json::Field("from", &SourceBinding::from), json::Field("engine", &SourceBinding::engine));
};

struct SourceFieldDefinition {
  std::string id;
  std::string type;
  std::string label;
  std::map<std::string, std::string> labels;
  std::string description;
  std::string placeholder;
  bool required = false;
  std::vector<SourceOption> options;
  std::string source_path;
  SourceBinding runtime_binding;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &SourceFieldDefinition::id),
                      json::Field("type", &SourceFieldDefinition::type),
                      json::Field("label", &SourceFieldDefinition::label),
                      json::Field("labels", &SourceFieldDefinition::labels),
                      json::Field("description", &SourceFieldDefinition::description),
                      json::Field("placeholder", &SourceFieldDefinition::placeholder),
                      json::Field("required", &SourceFieldDefinition::required),
                      json::Field("options", &SourceFieldDefinition::options),
                      json::Field("sourcePath", &SourceFieldDefinition::source_path),
                      json::Field("runtimeBinding", &SourceFieldDefinition::runtime_binding));
};

struct SourceGroupDefinition {
  std::string id;
  std::string label;
  std::map<std::string, std::string> labels;
  std::string description;
  std::vector<SourceFieldDefinition> fields;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &SourceGroupDefinition::id),
                      json::Field("label", &SourceGroupDefinition::label),
                      json::Field("labels", &SourceGroupDefinition::labels),
                      json::Field("description", &SourceGroupDefinition::description),
                      json::Field("fields", &SourceGroupDefinition::fields));
};

struct SourceSectionDefinition {
  std::string id;
  std::string label;
  std::map<std::string, std::string> labels;
  std::string description;
  std::vector<SourceGroupDefinition> groups;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &SourceSectionDefinition::id),
                      json::Field("label", &SourceSectionDefinition::label),
                      json::Field("labels", &SourceSectionDefinition::labels),
                      json::Field("description", &SourceSectionDefinition::description),
                      json::Field("groups", &SourceSectionDefinition::groups));
};

struct DownloadSourceProfile {
  std::string id;
  std::string label;
  std::map<std::string, std::string> labels;
  std::string description;
  json::Value values;  // the tree of address lists that fields point into
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &DownloadSourceProfile::id),
                      json::Field("label", &DownloadSourceProfile::label),
                      json::Field("labels", &DownloadSourceProfile::labels),
                      json::Field("description", &DownloadSourceProfile::description),
                      json::Field("values", &DownloadSourceProfile::values));
};

// Field id to value, and profile id to those values.
using FieldValues = std::map<std::string, json::Value>;
using SectionState = std::map<std::string, FieldValues>;

struct SourceSettingsCatalog {
  std::vector<SourceSectionDefinition> sections;  // "runtime" first, then by id
  int schema_version = 0;
  std::string default_profile;
  std::vector<DownloadSourceProfile> profiles;  // in catalog order
  // Section id to the section's defaults of every profile.
  std::map<std::string, SectionState> defaults;

  const SourceSectionDefinition* FindSection(std::string_view id) const;
};

// 1 to 128 characters: an ASCII letter or digit, then letters, digits, ".", "_" or "-".
bool ValidSourceIdentifier(std::string_view id);

// Loads and validates the catalog of tree, or of the root catalog compiled in when tree is
// null.
Result<SourceSettingsCatalog> LoadRuntimeSourceSettingsCatalog(const catalog::Tree* tree);

// The value re-encoded for the field, or why it does not fit (a bare message such as "must
// be a URL list", which callers prefix with the field).
Result<json::Value> NormalizeRuntimeSourceSettingValue(const json::Value& value,
                                                       const SourceFieldDefinition& field);

// The profile whose id equals the trimmed id, or null.
const DownloadSourceProfile* FindRuntimeDownloadSourceProfile(const SourceSettingsCatalog& catalog,
                                                              std::string_view id);

// The defaults of every profile with the usable stored values of the section over them.
// store may be null (defaults only).
Result<SectionState> EffectiveRuntimeSourceSettingsState(access::AppSettingStore* store,
                                                         const SourceSectionDefinition& section,
                                                         const SourceSettingsCatalog& catalog);
Result<std::string> EffectiveRuntimeSourceActiveProfile(access::AppSettingStore* store,
                                                        const SourceSettingsCatalog& catalog);
Result<bool> EffectiveRuntimeSourceOfficialFallback(access::AppSettingStore* store);

// The stored documents.
struct StoredSourceSettings {
  std::optional<int> schema_version;
  std::optional<SectionState> profile_values;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &StoredSourceSettings::schema_version),
                      json::Field("profileValues", &StoredSourceSettings::profile_values));
};
struct StoredActiveProfile {
  std::optional<int> schema_version;
  std::optional<std::string> active_profile;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &StoredActiveProfile::schema_version),
                      json::Field("activeProfile", &StoredActiveProfile::active_profile));
};
struct StoredOfficialFallback {
  std::optional<int> schema_version;
  std::optional<bool> enabled;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &StoredOfficialFallback::schema_version),
                      json::Field("enabled", &StoredOfficialFallback::enabled));
};

}  // namespace pluvo::service::runtimemanager::sources
