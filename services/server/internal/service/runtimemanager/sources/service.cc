/*
 * Serves the download-source settings: every public operation first gets a runtime use admitted,
 * then loads the catalog, checks its input against it, and reads or writes JSON documents in the
 * app setting store. The helpers before the operations copy catalog definitions into the records
 * that go out, check submitted values, and encode and save one document under one key. Section
 * values, the active profile and the official fallback have separate keys, and a reset writes them
 * one after another. Except for the section save, which answers with its section, the writers
 * finish by building the whole document from the store again.
 */
#include "services/server/internal/service/runtimemanager/sources/service.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::service::runtimemanager::sources {
namespace {

// Releases the admitted use when the operation returns, whichever way.
class SourceUseGuard {
 public:
  // A refused admission returns before a guard exists, so the destructor runs just for uses that
  // were granted.
  explicit SourceUseGuard(access::RuntimeUse use) : use_(std::move(use)) {}
  ~SourceUseGuard() {
    // A use may come without a release callback, so it is tested before the call.
    if (use_.release) use_.release();
  }
  // A copy would release one admission twice. Deleting the copies also leaves the class without
  // implicit moves.
  SourceUseGuard(const SourceUseGuard&) = delete;
  SourceUseGuard& operator=(const SourceUseGuard&) = delete;

 private:
  access::RuntimeUse use_;
};

// Joins a section definition with the values of its profiles. A field's runtime_binding is not
// copied, so it stays on the server.
RuntimeSourceSettingsSection PublicSection(const SourceSectionDefinition& section,
                                           SectionState state) {
  RuntimeSourceSettingsSection out{.labels = section.labels,
                                   .id = section.id,
                                   .label = section.label,
                                   .description = section.description,
                                   .profile_values = std::move(state)};
  for (const SourceGroupDefinition& group : section.groups) {
    // The reference g is used just until the next group is added: growing out.groups may move its
    // elements.
    RuntimeSourceSettingGroup& g = out.groups.emplace_back(RuntimeSourceSettingGroup{
        .labels = group.labels,
        .id = group.id,
        .label = group.label,
        .description = group.description,
    });
    for (const SourceFieldDefinition& field : group.fields) {
      // Designated initialisers must follow the declaration order in RuntimeSourceSettingField, so
      // reordering that struct stops this from compiling.
      g.fields.push_back({.labels = field.labels,
                          .id = field.id,
                          .type = field.type,
                          .label = field.label,
                          .description = field.description,
                          .placeholder = field.placeholder,
                          .required = field.required,
                          .options = field.options});
    }
  }
  return out;
}

RuntimeSourceProfile PublicProfile(const DownloadSourceProfile& profile) {
  return {.labels = profile.labels,
          .id = profile.id,
          .label = profile.label,
          .description = profile.description};
}

// Builds the complete value set of one profile, never a partial one. With a readonly field "fixed"
// (default "B") and a list "urls", submitting fixed="x" and one URL gives fixed="B" and the
// normalised list. Any failure returns before the caller has changed anything.
Result<FieldValues> NormalizeSubmittedValues(const SourceSectionDefinition& section,
                                             const FieldValues& defaults,
                                             const std::optional<FieldValues>& submitted) {
  // A missing object is refused here, while an empty one goes on and fails at the first field that
  // is not readonly.
  if (!submitted) return Errorf("%w: values are required", access::kErrInvalid);
  // The pointers lead into section, which must outlive this map. Its sorted order decides which
  // field error is reported first.
  std::map<std::string, const SourceFieldDefinition*, std::less<>> fields;
  for (const SourceGroupDefinition& group : section.groups) {
    for (const SourceFieldDefinition& field : group.fields) fields[field.id] = &field;
  }
  // Runs before any value is checked, so a misspelt key is named instead of being dropped
  // silently.
  for (const auto& [key, value] : *submitted) {
    if (!fields.contains(key)) return Errorf("%w: unknown field %q", access::kErrInvalid, key);
  }
  FieldValues out;
  for (const auto& [id, field] : fields) {
    // Comes before the look-up in submitted, so a readonly field may be left out. Without a
    // default it is absent from the result.
    if (field->type == "readonly") {
      // The catalog owns a readonly value: whatever was sent, its default is saved.
      if (auto it = defaults.find(id); it != defaults.end()) out[id] = it->second;
      continue;
    }
    // Presence counts here, not field->required: an optional list must still be sent, if only as
    // [].
    auto given = submitted->find(id);
    if (given == submitted->end()) {
      return Errorf("%w: field %q is required", access::kErrInvalid, id);
    }
    Result<json::Value> normalized = NormalizeRuntimeSourceSettingValue(given->second, *field);
    if (!normalized.ok()) {
      return Errorf("%w: field %q: %v", access::kErrInvalid, id, normalized.error().Message());
    }
    // Keeps the normaliser's result, not the input: a list is stored trimmed and without
    // duplicates.
    out[id] = std::move(normalized).value();
  }
  return out;
}

// Encodes before it touches the store, so an encoding failure changes nothing. Both failure texts
// are format strings that receive the error as their one argument.
template <typename T>
Error SaveSourceSetting(access::AppSettingStore& store, std::string_view key, const T& doc,
                        std::string_view encode_failure, std::string_view save_failure) {
  Result<std::string> text = json::MarshalChecked(doc);
  if (!text.ok()) return Errorf(encode_failure, text.error());
  if (Error err = store.SetAppSetting(key, *text)) return Errorf(save_failure, err);
  return Error();
}

}  // namespace

Result<SourceSettingsCatalog> Service::LoadCatalog() const {
  // Owns the tree while the loader reads it through a raw pointer. It stays null when no catalog
  // callback was given.
  std::shared_ptr<const catalog::Tree> tree;
  if (catalog_) {
    PLUVO_ASSIGN_OR_RETURN(tree, catalog_());
  }
  return LoadRuntimeSourceSettingsCatalog(tree.get());
}

// Reads the stored settings anew and lets the first error end the whole document. The store
// pointer may be null here and is passed on as such.
Result<RuntimeSourceSettingsDocument> Service::Document(
    const SourceSettingsCatalog& catalog) const {
  RuntimeSourceSettingsDocument doc{.schema_version = catalog.schema_version};
  PLUVO_ASSIGN_OR_RETURN(doc.active_profile,
                         EffectiveRuntimeSourceActiveProfile(app_settings_.get(), catalog));
  PLUVO_ASSIGN_OR_RETURN(doc.official_fallback,
                         EffectiveRuntimeSourceOfficialFallback(app_settings_.get()));
  // Two passes put the default profile first and keep catalog order for the rest: official, cn
  // with default cn becomes cn, official.
  for (const DownloadSourceProfile& profile : catalog.profiles) {
    if (profile.id == catalog.default_profile) doc.profiles.push_back(PublicProfile(profile));
  }
  for (const DownloadSourceProfile& profile : catalog.profiles) {
    if (profile.id != catalog.default_profile) doc.profiles.push_back(PublicProfile(profile));
  }
  for (const SourceSectionDefinition& section : catalog.sections) {
    PLUVO_ASSIGN_OR_RETURN(SectionState state, EffectiveRuntimeSourceSettingsState(
                                                   app_settings_.get(), section, catalog));
    doc.sections.push_back(PublicSection(section, std::move(state)));
  }
  return doc;
}

Result<RuntimeSourceSettingsDocument> Service::GetRuntimeSourceSettings(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, operations_->BeginRuntimeUse(ctx));
  // Must directly follow the admission: a return between the two would leave the use unreleased.
  SourceUseGuard guard(std::move(use));
  PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog catalog, LoadCatalog());
  return Document(catalog);
}

// Replaces one profile's values but stores the effective values of every profile in the section,
// so the other profiles' defaults become stored values too.
Result<RuntimeSourceSettingsSection> Service::SetRuntimeSourceSettings(
    const Context& ctx, std::string_view section_id,
    const RuntimeSourceSettingsMutation& mutation) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, operations_->BeginRuntimeUse(ctx));
  SourceUseGuard guard(std::move(use));
  // Tested after admission, so a closed manager is reported as unavailable even when there is no
  // store either.
  if (!app_settings_) return access::kErrStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog catalog, LoadCatalog());
  // The look-up trims, so " runtime " finds "runtime". The key below is built from section->id,
  // not from the raw argument.
  const SourceSectionDefinition* section = catalog.FindSection(strings::TrimSpace(section_id));
  if (!section) return Errorf("%w: unknown section %q", access::kErrInvalid, section_id);
  const DownloadSourceProfile* profile =
      FindRuntimeDownloadSourceProfile(catalog, mutation.profile_id);
  if (!profile) return Errorf("%w: unknown profile %q", access::kErrInvalid, mutation.profile_id);
  PLUVO_ASSIGN_OR_RETURN(
      FieldValues values,
      NormalizeSubmittedValues(*section, catalog.defaults[section->id][profile->id],
                               mutation.values));
  // Read after the input has passed and before the write, so the other profiles are carried over
  // and a failed read overwrites nothing.
  PLUVO_ASSIGN_OR_RETURN(SectionState state, EffectiveRuntimeSourceSettingsState(
                                                 app_settings_.get(), *section, catalog));
  state[profile->id] = std::move(values);
  // state is copied into the document because the return below still needs it.
  PLUVO_TRY(SaveSourceSetting(
      *app_settings_, RuntimeSourceSettingsKey(section->id),
      StoredSourceSettings{.schema_version = kSourceSettingsSchemaVersion, .profile_values = state},
      "encode runtime source settings: %w", "save runtime source settings: %w"));
  return PublicSection(*section, std::move(state));
}

Result<RuntimeSourceSettingsDocument> Service::SetRuntimeSourceActiveProfile(
    const Context& ctx, const RuntimeSourceActiveProfileMutation& mutation) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, operations_->BeginRuntimeUse(ctx));
  SourceUseGuard guard(std::move(use));
  if (!app_settings_) return access::kErrStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog catalog, LoadCatalog());
  const DownloadSourceProfile* profile =
      FindRuntimeDownloadSourceProfile(catalog, mutation.profile_id);
  if (!profile) return Errorf("%w: unknown profile %q", access::kErrInvalid, mutation.profile_id);
  // Stores profile->id, the catalog's spelling, so " official " is saved as "official".
  PLUVO_TRY(SaveSourceSetting(*app_settings_, kActiveProfileKey,
                              StoredActiveProfile{.schema_version = kSourceSettingsSchemaVersion,
                                                  .active_profile = profile->id},
                              "encode active Runtime source profile: %w",
                              "save active Runtime source profile: %w"));
  return Document(catalog);
}

Result<RuntimeSourceSettingsDocument> Service::SetRuntimeSourceOfficialFallback(
    const Context& ctx, const RuntimeSourceOfficialFallbackMutation& mutation) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, operations_->BeginRuntimeUse(ctx));
  SourceUseGuard guard(std::move(use));
  if (!app_settings_) return access::kErrStoreUnavailable;
  // Loaded before the save although the input needs no look-up: a broken catalog then refuses the
  // call with the store unchanged.
  PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog catalog, LoadCatalog());
  PLUVO_TRY(SaveSourceSetting(*app_settings_, kOfficialFallbackKey,
                              StoredOfficialFallback{.schema_version = kSourceSettingsSchemaVersion,
                                                     .enabled = mutation.enabled},
                              "encode Runtime official source fallback: %w",
                              "save Runtime official source fallback: %w"));
  return Document(catalog);
}

// Writes the defaults out instead of removing keys. The first failure ends it and keeps what was
// already written; another run writes the same values again.
Result<RuntimeSourceSettingsDocument> Service::ResetRuntimeSourceSettings(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(access::RuntimeUse use, operations_->BeginRuntimeUse(ctx));
  SourceUseGuard guard(std::move(use));
  if (!app_settings_) return access::kErrStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(SourceSettingsCatalog catalog, LoadCatalog());
  for (const SourceSectionDefinition& section : catalog.sections) {
    // The null store makes this yield pure catalog defaults. Passing app_settings_ would write the
    // user's stored values back.
    PLUVO_ASSIGN_OR_RETURN(SectionState defaults,
                           EffectiveRuntimeSourceSettingsState(nullptr, section, catalog));
    PLUVO_TRY(SaveSourceSetting(*app_settings_, RuntimeSourceSettingsKey(section.id),
                                StoredSourceSettings{.schema_version = kSourceSettingsSchemaVersion,
                                                     .profile_values = std::move(defaults)},
                                "encode runtime source settings: %w",
                                "save runtime source settings: %w"));
  }
  PLUVO_TRY(SaveSourceSetting(*app_settings_, kActiveProfileKey,
                              StoredActiveProfile{.schema_version = kSourceSettingsSchemaVersion,
                                                  .active_profile = catalog.default_profile},
                              "encode active Runtime source profile: %w",
                              "save active Runtime source profile: %w"));
  PLUVO_TRY(SaveSourceSetting(
      *app_settings_, kOfficialFallbackKey,
      StoredOfficialFallback{.schema_version = kSourceSettingsSchemaVersion, .enabled = true},
      "encode Runtime official source fallback: %w", "save Runtime official source fallback: %w"));
  return Document(catalog);
}

}  // namespace pluvo::service::runtimemanager::sources
