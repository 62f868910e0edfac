/*
 * Builds the catalog of download source settings from a tree of JSON files and lays the user's
 * stored choices over its defaults. Loading decodes and validates the section definitions, then
 * the profiles, and finally works out the default values of each section under each profile; a
 * single bad file fails the load. The functions that give effective values take the loaded catalog
 * or the settings store, and answer with defaults when the stored text is absent or unusable,
 * while a failing store is an error. Defaults and stored values pass through the same
 * normalisation, but a bad default is an error and a bad stored value is skipped.
 */
#include "services/server/internal/service/runtimemanager/sources/catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/url.h"

namespace pluvo::service::runtimemanager::sources {
namespace {

// Sits at the top of the tree and must exist, whereas the per-directory file named below is
// optional.
constexpr std::string_view kRootSectionFile = "runtime-source-settings.json";
constexpr std::string_view kSectionFile = "source-settings.json";
constexpr std::string_view kDownloadSourcesFile = "download-sources.json";
// The message in NormalizeURLList spells this number out, so change both together.
constexpr size_t kMaxURLEntries = 8;
// This limit and the next count bytes after trimming, so non-ASCII text reaches them with fewer
// characters.
constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxTextBytes = 4096;

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string SourceURLHostName(std::string_view host) {
  if (strings::HasPrefix(host, "[")) {
    const size_t end = host.find(']');
    // For "[::1]:8080" the bracket is found at 4, so three characters from position 1 give "::1".
    // Without a closing bracket the rest of the text is taken.
    return std::string(host.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

// Plain HTTP is only trusted to this machine: elsewhere anyone on the path could swap what
// the runtime downloads.
bool SourceURLHostIsLoopback(std::string_view host) {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // be matching.
  static const RE2& v4 = *new RE2(R"(^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$)");
  const std::string name = strings::ToLowerASCII(SourceURLHostName(host));
  return name == "localhost" || name == "::1" || RE2::FullMatch(name, v4);
}

// Keep in step with the branches of NormalizeRuntimeSourceSettingValue: a type added only here
// passes validation and then fails when the defaults are computed.
bool KnownFieldType(std::string_view type) {
  return type == "url-list" || type == "text" || type == "select" || type == "switch" ||
         type == "readonly";
}

bool Blank(std::string_view text) { return strings::TrimSpace(text).empty(); }

// Stops at the first problem found. The caller adds the file's path to the message.
Error ValidateSectionDefinition(const SourceSectionDefinition& section,
                                std::string_view expected_id) {
  // The id is part of the storage key and the key of the defaults map, so it has to match the name
  // the section was found under.
  if (section.id != expected_id || !ValidSourceIdentifier(section.id)) {
    return Errorf("service id %q does not match its catalog directory", section.id);
  }
  if (Blank(section.label) || section.groups.empty()) {
    return Error("service label and at least one group are required");
  }
  // Shared by all groups of the section, because values are stored by field id without the group.
  // The same id in two groups would make one value overwrite the other.
  std::set<std::string, std::less<>> seen;
  for (const SourceGroupDefinition& group : section.groups) {
    if (!ValidSourceIdentifier(group.id) || Blank(group.label) || group.fields.empty()) {
      return Errorf("group %q is invalid", group.id);
    }
    for (const SourceFieldDefinition& field : group.fields) {
      if (!ValidSourceIdentifier(field.id) || Blank(field.label)) {
        return Errorf("field %q is invalid", field.id);
      }
      if (!seen.insert(field.id).second) return Errorf("field id %q is duplicated", field.id);
      if (!KnownFieldType(field.type)) {
        return Errorf("field %q has unsupported type %q", field.id, field.type);
      }
      if (Blank(field.source_path)) return Errorf("field %q requires sourcePath", field.id);
      const SourceBinding& binding = field.runtime_binding;
      // Three of the four bindings feed a list of URLs to the runtime and so insist on a url-list
      // field. An environment-first binding takes any field type but needs at least one variable
      // name.
      const bool list = field.type == "url-list";
      if (binding.kind == "repository-urls") {
        if (!list) return Errorf("field %q repository binding requires url-list", field.id);
      } else if (binding.kind == "url-replacement") {
        if (!list || binding.names.empty() || Blank(binding.from)) {
          return Errorf("field %q requires replacement names and from", field.id);
        }
      } else if (binding.kind == "engine-base-urls") {
        if (!list || !ValidSourceIdentifier(binding.engine)) {
          return Errorf("field %q requires an engine id and URL list", field.id);
        }
      } else if (binding.kind == "environment-first") {
        if (binding.names.empty()) return Errorf("field %q requires environment names", field.id);
      } else {
        return Errorf("field %q has unsupported runtime binding %q", field.id, binding.kind);
      }
    }
  }
  return Error();
}

// The decoded form of the profiles file; its contents move into the catalog once they are
// validated.
struct DownloadSourceCatalogFile {
  int schema_version = 0;
  std::string default_profile;
  std::vector<DownloadSourceProfile> profiles;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &DownloadSourceCatalogFile::schema_version),
                      json::Field("defaultProfile", &DownloadSourceCatalogFile::default_profile),
                      json::Field("profiles", &DownloadSourceCatalogFile::profiles));
};

// Checks the profiles as such. Whether their values contain what the sections need shows only
// later, when DefaultSectionValues resolves each field.
Error ValidateDownloadSourceCatalog(const DownloadSourceCatalogFile& file) {
  if (!ValidSourceIdentifier(file.default_profile)) {
    return Errorf("Runtime download source default profile %q is invalid", file.default_profile);
  }
  if (file.profiles.empty()) return Error("Runtime download source profiles are required");
  std::set<std::string, std::less<>> seen;
  bool has_default = false;
  for (const DownloadSourceProfile& profile : file.profiles) {
    const nlohmann::ordered_json& values = profile.values.get();
    // The values must be a non-empty object, since source paths are looked up in it by name.
    if (!ValidSourceIdentifier(profile.id) || Blank(profile.label) || !values.is_object() ||
        values.empty()) {
      return Errorf("Runtime download source profile %q is invalid", profile.id);
    }
    if (!seen.insert(profile.id).second) {
      return Errorf("Runtime download source profile %q is duplicated", profile.id);
    }
    // Gathered over the whole loop, so the default profile may stand anywhere in the list.
    has_default = has_default || profile.id == file.default_profile;
  }
  if (!has_default) {
    return Errorf("Runtime download source default profile %q is missing", file.default_profile);
  }
  return Error();
}

// Walks nested objects by the parts of a dotted path: "a.b" on {"a":{"b":1}} steps into a and then
// gives 1. Arrays cannot be indexed, and a key that itself contains a dot cannot be reached.
Result<json::Value> ResolveSourceJSONPath(const nlohmann::ordered_json& values,
                                          std::string_view path) {
  const nlohmann::ordered_json* at = &values;
  for (const std::string& segment : strings::Split(path, ".")) {
    if (!at->is_object()) return Errorf("segment %q is not an object", segment);
    auto it = at->find(segment);
    if (it == at->end()) return Errorf("segment %q is missing", segment);
    at = &*it;
  }
  return json::Value(*at);
}

// Each field must resolve in the given profile, even an optional one. A new field in a section
// therefore needs a value at its source path in all profiles, or the catalog no longer loads.
Result<FieldValues> DefaultSectionValues(const SourceSectionDefinition& section,
                                         const DownloadSourceProfile& profile) {
  FieldValues out;
  for (const SourceGroupDefinition& group : section.groups) {
    for (const SourceFieldDefinition& field : group.fields) {
      Result<json::Value> found = ResolveSourceJSONPath(profile.values.get(), field.source_path);
      if (!found.ok()) {
        return Errorf("resolve default for %s.%s: %w", section.id, field.id, found.error());
      }
      // Defaults obey the same limits as user input, so a bad value in the profiles file is caught
      // at load time.
      Result<json::Value> normalized = NormalizeRuntimeSourceSettingValue(*found, field);
      if (!normalized.ok()) {
        return Errorf("validate default for %s.%s: %w", section.id, field.id, normalized.error());
      }
      out[field.id] = std::move(normalized).value();
    }
  }
  return out;
}

Result<SourceSectionDefinition> DecodeSectionDefinition(std::string_view bytes,
                                                        const std::string& path,
                                                        std::string_view expected_id) {
  SourceSectionDefinition section;
  if (Error err = json::UnmarshalComplete(bytes, &section)) {
    return Errorf("decode Runtime source setting definition %q: %w", path, err);
  }
  if (Error err = ValidateSectionDefinition(section, expected_id)) {
    return Errorf("validate Runtime source setting definition %q: %w", path, err);
  }
  return section;
}

// A null store, an absent key and blank text all give an empty optional, which callers take as
// "use the default". An error from the store is passed on, so that a read failure is not mistaken
// for a missing choice.
Result<std::optional<std::string>> ReadStoredSetting(access::AppSettingStore* store,
                                                     std::string_view key) {
  if (!store) return std::optional<std::string>();
  PLUVO_ASSIGN_OR_RETURN(auto found, store->GetAppSetting(key));
  if (!found.second || Blank(found.first)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found.first));
}

Error URLListFailure(std::string_view entry) {
  return Errorf("%q is not an allowed URL without embedded credentials", entry);
}

Result<json::Value> NormalizeURLList(const nlohmann::ordered_json& value,
                                     const SourceFieldDefinition& field) {
  if (!value.is_array()) return Error("must be a URL list");
  // The types are checked in a pass of their own, so the string access in the main loop cannot
  // throw.
  for (const auto& entry : value) {
    if (!entry.is_string()) return Error("must be a URL list");
  }
  if (field.required && value.empty()) return Error("at least one URL is required");
  // Counted before duplicates are dropped, so nine entries are refused even if two of them are
  // equal.
  if (value.size() > kMaxURLEntries) return Error("at most 8 URLs are allowed");
  // Engine base URLs must use HTTPS even on this machine; the other bindings accept plain HTTP for
  // loopback hosts.
  const bool https_only = field.runtime_binding.kind == "engine-base-urls";
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : value) {
    const std::string trimmed = strings::TrimSpaceCopy(entry.get_ref<const std::string&>());
    if (trimmed.empty() || trimmed.size() > kMaxURLBytes) return Error("URL length is invalid");
    Result<URL> url = ParseURL(trimmed);
    // A URL without a host, or with a user part before the host, is refused whatever its scheme.
    if (!url.ok() || url->host.empty() || url->user) return URLListFailure(trimmed);
    const bool plain_ok =
        !https_only && url->scheme == "http" && SourceURLHostIsLoopback(url->host);
    if (url->scheme != "https" && !plain_ok) return URLListFailure(trimmed);
    if (seen.insert(trimmed).second) out.push_back(trimmed);
  }
  return json::Value(std::move(out));
}

}  // namespace

// The version suffix is part of the key, so changing it leaves settings saved under the old key
// unread.
std::string RuntimeSourceSettingsKey(std::string_view section_id) {
  return std::string(kSourceSettingsKeyPrefix) + std::string(section_id) + ".v3";
}

// The pointer leads into the sections vector and is valid only while the catalog lives and that
// vector is unchanged; null when no section has the id.
const SourceSectionDefinition* SourceSettingsCatalog::FindSection(std::string_view id) const {
  for (const SourceSectionDefinition& section : sections) {
    if (section.id == id) return &section;
  }
  return nullptr;
}

// The whole text has to match: 1 to 128 characters, starting with a letter or digit. That rules
// out the empty string, ".." and anything with a slash.
bool ValidSourceIdentifier(std::string_view id) {
  static const RE2& pattern = *new RE2(R"([A-Za-z0-9][A-Za-z0-9._-]{0,127})");
  return RE2::FullMatch(id, pattern);
}

// Loads from the given tree, or from the built-in one when tree is null. Section files are read
// first, then the profiles, because the defaults at the end need both.
Result<SourceSettingsCatalog> LoadRuntimeSourceSettingsCatalog(const catalog::Tree* tree) {
  // Keeps the built-in tree alive for as long as the raw pointer is used below.
  std::shared_ptr<const catalog::Tree> root;
  if (!tree) {
    PLUVO_ASSIGN_OR_RETURN(root, catalog::FS());
    tree = root.get();
  }
  Result<std::vector<catalog::TreeEntry>> entries = tree->ReadDir(".");
  if (!entries.ok()) {
    return Errorf("list Runtime source setting definitions: %w", entries.error());
  }

  SourceSettingsCatalog out;
  {
    const std::string path(kRootSectionFile);
    Result<std::string> bytes = tree->ReadFile(path);
    if (!bytes.ok()) {
      return Errorf("read Runtime source setting definition %q: %w", path, bytes.error());
    }
    // This section has no directory to take its name from, so a fixed id is expected instead.
    PLUVO_ASSIGN_OR_RETURN(SourceSectionDefinition section,
                           DecodeSectionDefinition(*bytes, path, kRuntimeSectionID));
    out.sections.push_back(std::move(section));
  }
  for (const catalog::TreeEntry& entry : *entries) {
    // Plain files at the top level, the two read by name among them, are not sections.
    if (!entry.directory) continue;
    const std::string path = entry.name + "/" + std::string(kSectionFile);
    Result<std::string> bytes = tree->ReadFile(path);
    if (!bytes.ok()) {
      // Embedded and merged trees say kErrNotExist, directory trees the system's ENOENT.
      if (Is(bytes.error(), catalog::kErrNotExist) || IsNotExist(bytes.error())) continue;
      return Errorf("read Runtime source setting definition %q: %w", path, bytes.error());
    }
    PLUVO_ASSIGN_OR_RETURN(SourceSectionDefinition section,
                           DecodeSectionDefinition(*bytes, path, entry.name));
    out.sections.push_back(std::move(section));
  }
  // Puts the runtime's own section first and the rest in id order, which makes the result
  // independent of the order in which the tree lists its entries.
  std::stable_sort(out.sections.begin(), out.sections.end(),
                   [](const SourceSectionDefinition& a, const SourceSectionDefinition& b) {
                     const bool a_root = a.id == kRuntimeSectionID;
                     const bool b_root = b.id == kRuntimeSectionID;
                     if (a_root != b_root) return a_root;
                     return a.id < b.id;
                   });

  Result<std::string> bytes = tree->ReadFile(kDownloadSourcesFile);
  if (!bytes.ok()) return Errorf("read Runtime download source catalog: %w", bytes.error());
  DownloadSourceCatalogFile file;
  if (Error err = json::UnmarshalComplete(*bytes, &file)) {
    return Errorf("decode Runtime download source catalog: %w", err);
  }
  // Checked before the contents, so a file of another schema is reported as such and not as a list
  // of invalid profiles.
  if (file.schema_version != kSourceSettingsSchemaVersion) {
    return Errorf("unsupported Runtime download source schema version %d", file.schema_version);
  }
  PLUVO_TRY(ValidateDownloadSourceCatalog(file));
  out.schema_version = file.schema_version;
  out.default_profile = std::move(file.default_profile);
  out.profiles = std::move(file.profiles);

  // Fills the full product of sections and profiles: three sections and two profiles give six sets
  // of values. The effective state can then start from a copy.
  for (const SourceSectionDefinition& section : out.sections) {
    SectionState& state = out.defaults[section.id];
    for (const DownloadSourceProfile& profile : out.profiles) {
      PLUVO_ASSIGN_OR_RETURN(state[profile.id], DefaultSectionValues(section, profile));
    }
  }
  return out;
}

// Returns the cleaned value, not just a verdict, so callers must store the result and not their
// input. The type decides the rules, and the errors leave out the field's name for callers to add.
Result<json::Value> NormalizeRuntimeSourceSettingValue(const json::Value& value,
                                                       const SourceFieldDefinition& field) {
  const nlohmann::ordered_json& v = value.get();
  if (field.type == "text" || field.type == "readonly") {
    if (!v.is_string()) return Error("must be text");
    const std::string trimmed = strings::TrimSpaceCopy(v.get_ref<const std::string&>());
    if (field.required && trimmed.empty()) return Error("cannot be empty");
    if (trimmed.size() > kMaxTextBytes) return Error("is too long");
    return json::Value(nlohmann::ordered_json(trimmed));
  }
  if (field.type == "select") {
    if (!v.is_string()) return Error("must be a select value");
    const std::string& chosen = v.get_ref<const std::string&>();
    // Compared exactly and without trimming, so " a" does not match the option "a".
    for (const SourceOption& option : field.options) {
      if (option.value == chosen) return json::Value(nlohmann::ordered_json(chosen));
    }
    return Error("is not a supported option");
  }
  if (field.type == "switch") {
    // Only a JSON boolean will do; the text "true" and the number 1 are refused.
    if (!v.is_boolean()) return Error("must be a boolean");
    return json::Value(nlohmann::ordered_json(v.get<bool>()));
  }
  if (field.type == "url-list") return NormalizeURLList(v, field);
  // Validated definitions do not get here, but a field passed in directly may.
  return Errorf("uses unsupported type %q", field.type);
}

// Trims the id before comparing. The result points into the catalog and must not outlive it; null
// when there is no such profile.
const DownloadSourceProfile* FindRuntimeDownloadSourceProfile(const SourceSettingsCatalog& catalog,
                                                              std::string_view id) {
  const std::string_view wanted = strings::TrimSpace(id);
  for (const DownloadSourceProfile& profile : catalog.profiles) {
    if (profile.id == wanted) return &profile;
  }
  return nullptr;
}

// Starts from the defaults and replaces one field at a time with the stored value. If a stored
// section holds a valid value for one field and an invalid one for another, the first is used and
// the second keeps its default.
Result<SectionState> EffectiveRuntimeSourceSettingsState(access::AppSettingStore* store,
                                                         const SourceSectionDefinition& section,
                                                         const SourceSettingsCatalog& catalog) {
  SectionState state;
  if (auto it = catalog.defaults.find(section.id); it != catalog.defaults.end()) {
    state = it->second;
  } else {
    // A section that the catalog does not know gets its defaults computed here, which can fail,
    // unlike copying the prepared ones.
    for (const DownloadSourceProfile& profile : catalog.profiles) {
      PLUVO_ASSIGN_OR_RETURN(state[profile.id], DefaultSectionValues(section, profile));
    }
  }
  Result<std::optional<std::string>> stored =
      ReadStoredSetting(store, RuntimeSourceSettingsKey(section.id));
  if (!stored.ok()) {
    return Errorf("load runtime source settings for %q: %w", section.id, stored.error());
  }
  if (!*stored) return state;
  StoredSourceSettings doc;
  // An Error is true when it holds a failure, so decoding problems, another schema version and
  // missing profile values all take this branch.
  if (json::UnmarshalComplete(**stored, &doc) ||
      doc.schema_version != kSourceSettingsSchemaVersion || !doc.profile_values) {
    return state;  // unusable: the defaults stand, the stored text stays as it is
  }
  for (const auto& [profile_id, values] : *doc.profile_values) {
    auto current = state.find(profile_id);
    // Values stored for a profile that has since left the catalog are ignored.
    if (current == state.end()) continue;
    // Goes through the defined fields and not the stored ones, so a stored field that the section
    // no longer has never enters the state.
    for (const SourceGroupDefinition& group : section.groups) {
      for (const SourceFieldDefinition& field : group.fields) {
        auto value = values.find(field.id);
        if (value == values.end()) continue;
        Result<json::Value> normalized = NormalizeRuntimeSourceSettingValue(value->second, field);
        // The rules may have tightened since the value was saved; one that no longer passes is
        // dropped without an error.
        if (normalized.ok()) current->second[field.id] = std::move(normalized).value();
      }
    }
  }
  return state;
}

Result<std::string> EffectiveRuntimeSourceActiveProfile(access::AppSettingStore* store,
                                                        const SourceSettingsCatalog& catalog) {
  Result<std::optional<std::string>> stored = ReadStoredSetting(store, kActiveProfileKey);
  if (!stored.ok()) return Errorf("load active Runtime source profile: %w", stored.error());
  if (*stored) {
    StoredActiveProfile doc;
    if (!json::UnmarshalComplete(**stored, &doc) &&
        doc.schema_version == kSourceSettingsSchemaVersion && doc.active_profile) {
      // A stored profile that the catalog no longer contains falls through to the default one.
      if (const DownloadSourceProfile* profile =
              FindRuntimeDownloadSourceProfile(catalog, *doc.active_profile)) {
        // Gives the catalog's own spelling of the id, as the stored text may carry blanks around
        // it.
        return profile->id;
      }
    }
  }
  return catalog.default_profile;
}

// The fallback is on unless a readable document of the current schema version says false; absent
// or unusable text counts as true.
Result<bool> EffectiveRuntimeSourceOfficialFallback(access::AppSettingStore* store) {
  Result<std::optional<std::string>> stored = ReadStoredSetting(store, kOfficialFallbackKey);
  if (!stored.ok()) return Errorf("load Runtime official source fallback: %w", stored.error());
  if (*stored) {
    StoredOfficialFallback doc;
    // enabled is an optional, so a document that lacks the field can be told from one that stores
    // false.
    if (!json::UnmarshalComplete(**stored, &doc) &&
        doc.schema_version == kSourceSettingsSchemaVersion && doc.enabled) {
      return *doc.enabled;
    }
  }
  return true;
}

}  // namespace pluvo::service::runtimemanager::sources
