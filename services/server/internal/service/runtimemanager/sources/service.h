// Service: the download-source settings of the settings pages. It keeps no state of its own:
// every operation reloads the catalog tree (so a plug-in catalog registered in between
// shows at once) and the stored values, inside one admitted runtime use.
//
//   Service service(settings, &manager, [&] { return manager.PluginCatalogFS(); });
//   PLUVO_ASSIGN_OR_RETURN(RuntimeSourceSettingsDocument doc,
//                          service.GetRuntimeSourceSettings(ctx));
//   service.SetRuntimeSourceActiveProfile(ctx, {.profile_id = "official"});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"
#include "services/server/internal/service/runtimemanager/sources/catalog.h"

namespace pluvo::service::runtimemanager::sources {

// kJsonFields pairs each JSON name with its member. Empty labels and description are left out of
// the output, while id and label are written even when empty.
struct RuntimeSourceProfile {
  std::map<std::string, std::string> labels;
  std::string id;
  std::string label;
  std::string description;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labels", &RuntimeSourceProfile::labels, json::kOmitEmpty),
      json::Field("id", &RuntimeSourceProfile::id),
      json::Field("label", &RuntimeSourceProfile::label),
      json::Field("description", &RuntimeSourceProfile::description, json::kOmitEmpty));
};

// Describes one input of the settings form without its current value, which is found in the
// section's profile_values under the same id.
struct RuntimeSourceSettingField {
  std::map<std::string, std::string> labels;
  std::string id;
  std::string type;
  std::string label;
  std::string description;
  std::string placeholder;
  // Omitted from the JSON when false, so a reader must take a missing key as false.
  bool required = false;
  std::vector<SourceOption> options;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labels", &RuntimeSourceSettingField::labels, json::kOmitEmpty),
      json::Field("id", &RuntimeSourceSettingField::id),
      json::Field("type", &RuntimeSourceSettingField::type),
      json::Field("label", &RuntimeSourceSettingField::label),
      json::Field("description", &RuntimeSourceSettingField::description, json::kOmitEmpty),
      json::Field("placeholder", &RuntimeSourceSettingField::placeholder, json::kOmitEmpty),
      json::Field("required", &RuntimeSourceSettingField::required, json::kOmitEmpty),
      json::Field("options", &RuntimeSourceSettingField::options, json::kOmitEmpty));
};

struct RuntimeSourceSettingGroup {
  std::map<std::string, std::string> labels;
  std::string id;
  std::string label;
  std::string description;
  // Written without kOmitEmpty, so the key is there even for a group that has no fields.
  std::vector<RuntimeSourceSettingField> fields;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labels", &RuntimeSourceSettingGroup::labels, json::kOmitEmpty),
      json::Field("id", &RuntimeSourceSettingGroup::id),
      json::Field("label", &RuntimeSourceSettingGroup::label),
      json::Field("description", &RuntimeSourceSettingGroup::description, json::kOmitEmpty),
      json::Field("fields", &RuntimeSourceSettingGroup::fields));
};

// Answers a section save and also forms one entry of the whole document, so both carry the same
// JSON shape.
struct RuntimeSourceSettingsSection {
  std::map<std::string, std::string> labels;
  std::string id;
  std::string label;
  std::string description;
  std::vector<RuntimeSourceSettingGroup> groups;
  // Keyed by profile id, then by field id: profileValues.cn.miseDownloadUrls is the list the cn
  // profile uses.
  SectionState profile_values;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("labels", &RuntimeSourceSettingsSection::labels, json::kOmitEmpty),
      json::Field("id", &RuntimeSourceSettingsSection::id),
      json::Field("label", &RuntimeSourceSettingsSection::label),
      json::Field("description", &RuntimeSourceSettingsSection::description, json::kOmitEmpty),
      json::Field("groups", &RuntimeSourceSettingsSection::groups),
      json::Field("profileValues", &RuntimeSourceSettingsSection::profile_values));
};

// The complete state of the settings page. None of its keys is omitted when empty, so false for
// officialFallback is written out too.
struct RuntimeSourceSettingsDocument {
  // The initial values here are replaced while the service builds the document; this one comes
  // from the catalog.
  int schema_version = 0;
  std::string active_profile;
  bool official_fallback = false;
  // The default profile comes first and the others follow in catalog order. The entries carry no
  // values.
  std::vector<RuntimeSourceProfile> profiles;
  std::vector<RuntimeSourceSettingsSection> sections;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &RuntimeSourceSettingsDocument::schema_version),
      json::Field("activeProfile", &RuntimeSourceSettingsDocument::active_profile),
      json::Field("officialFallback", &RuntimeSourceSettingsDocument::official_fallback),
      json::Field("profiles", &RuntimeSourceSettingsDocument::profiles),
      json::Field("sections", &RuntimeSourceSettingsDocument::sections));
};

// Callers fill this by position as {"official", values}, so the order of the two members matters.
struct RuntimeSourceSettingsMutation {
  std::string profile_id;
  // The optional tells a request without values, refused as "values are required", from one with
  // an empty object, which is checked field by field.
  std::optional<FieldValues> values;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("profileId", &RuntimeSourceSettingsMutation::profile_id),
                      json::Field("values", &RuntimeSourceSettingsMutation::values));
};

struct RuntimeSourceActiveProfileMutation {
  // May carry surrounding spaces: " official " is accepted and saved as "official".
  std::string profile_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("profileId", &RuntimeSourceActiveProfileMutation::profile_id));
};

struct RuntimeSourceOfficialFallbackMutation {
  // Starts as false, so a mutation built without a value switches the fallback off.
  bool enabled = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("enabled", &RuntimeSourceOfficialFallbackMutation::enabled));
};

// Each public operation admits its own use, so none of them should be called from inside another.
// The private helpers admit nothing and rely on the caller's guard.
class Service {
 public:
  using CatalogSource = std::function<Result<std::shared_ptr<const catalog::Tree>>()>;

  // app_settings may be null (reads give the defaults, writes fail); operations admits
  // every call and must outlive the service.
  Service(std::shared_ptr<access::AppSettingStore> app_settings, access::Lifecycle* operations,
          CatalogSource catalog)
      : app_settings_(std::move(app_settings)),
        operations_(operations),
        catalog_(std::move(catalog)) {}

  // The one operation that works without a store; it writes nothing, even when a stored value
  // turns out to be unusable.
  Result<RuntimeSourceSettingsDocument> GetRuntimeSourceSettings(const Context& ctx);
  // Replaces the values of one profile of one section; every field that is not readonly
  // must be given.
  Result<RuntimeSourceSettingsSection> SetRuntimeSourceSettings(
      const Context& ctx, std::string_view section_id,
      const RuntimeSourceSettingsMutation& mutation);
  // An id that the catalog does not know is refused with kErrInvalid before anything is saved.
  Result<RuntimeSourceSettingsDocument> SetRuntimeSourceActiveProfile(
      const Context& ctx, const RuntimeSourceActiveProfileMutation& mutation);
  // Answers with the whole document, read back after the save.
  Result<RuntimeSourceSettingsDocument> SetRuntimeSourceOfficialFallback(
      const Context& ctx, const RuntimeSourceOfficialFallbackMutation& mutation);
  // Writes the defaults of every section, the default profile and the fallback enabled.
  Result<RuntimeSourceSettingsDocument> ResetRuntimeSourceSettings(const Context& ctx);

 private:
  // Calls catalog_ each time and caches nothing, so a changed catalog file takes effect with the
  // next operation.
  Result<SourceSettingsCatalog> LoadCatalog() const;
  // Expects the catalog the operation has already loaded, so that checks and answer rest on the
  // same definitions.
  Result<RuntimeSourceSettingsDocument> Document(const SourceSettingsCatalog& catalog) const;

  // Shared ownership keeps the store alive as long as the service. Writers test it for null before
  // they use it.
  std::shared_ptr<access::AppSettingStore> app_settings_;
  // Not owned, and dereferenced without a null test at the start of every operation, so it must
  // point to a live object.
  access::Lifecycle* operations_;
  // May be empty, in which case the catalog loader receives a null tree. Whatever a callback
  // captures must live as long as the service.
  CatalogSource catalog_;
};

}  // namespace pluvo::service::runtimemanager::sources
