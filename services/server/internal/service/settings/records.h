// What clients see of the settings service: provider setup forms with their current
// values, model platforms, the JianYing drafts root. Each record declares its JSON keys
// in wire order.
//
//   PLUVO_ASSIGN_OR_RETURN(GenerationProviderSettingsList list,
//                          settings.ListGenerationProviderSettings(ctx));
//   std::string body = json::Marshal(list);   // {"providers":[{"id":...}]}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::service::settings {

// One form field as shown: `default` is always blank and so never sent; secret values are
// never part of a view.
struct GenerationProviderSettingField {
  std::string name;
  std::string label;
  std::string kind;
  std::string default_value;
  std::string placeholder;
  std::string help;
  std::string credential_id;
  bool read_only = false;

  bool operator==(const GenerationProviderSettingField&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &GenerationProviderSettingField::name),
      json::Field("label", &GenerationProviderSettingField::label),
      json::Field("kind", &GenerationProviderSettingField::kind),
      json::Field("default", &GenerationProviderSettingField::default_value, json::kOmitEmpty),
      json::Field("placeholder", &GenerationProviderSettingField::placeholder, json::kOmitEmpty),
      json::Field("help", &GenerationProviderSettingField::help, json::kOmitEmpty),
      json::Field("credentialId", &GenerationProviderSettingField::credential_id, json::kOmitEmpty),
      json::Field("readOnly", &GenerationProviderSettingField::read_only, json::kOmitEmpty));
};

struct GenerationProviderSettings {
  std::string id;
  std::string label;
  std::string description;
  std::vector<GenerationProviderSettingField> fields;
  std::vector<std::string> credential_ids;
  // Every non-secret field to its effective value.
  std::map<std::string, std::string> values;
  // The credential id of every secret field to whether it holds a value.
  std::map<std::string, bool> credentials;
  uint64_t revision = 0;  // 0 while nothing is stored
  std::string problem;    // ErrGenerationSetupUnavailable's text when the setup cannot be read

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &GenerationProviderSettings::id),
      json::Field("label", &GenerationProviderSettings::label),
      json::Field("description", &GenerationProviderSettings::description),
      json::Field("fields", &GenerationProviderSettings::fields),
      json::Field("credentialIds", &GenerationProviderSettings::credential_ids),
      json::Field("values", &GenerationProviderSettings::values),
      json::Field("credentials", &GenerationProviderSettings::credentials),
      json::Field("revision", &GenerationProviderSettings::revision),
      json::Field("problem", &GenerationProviderSettings::problem, json::kOmitEmpty));
};

struct GenerationProviderSettingsList {
  std::vector<GenerationProviderSettings> providers;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("providers", &GenerationProviderSettingsList::providers));
};

// A save of one provider's form: the revision it was edited at and the changed values.
struct GenerationProviderSettingsUpdate {
  uint64_t revision = 0;
  std::optional<std::map<std::string, std::string>> values;  // required

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("revision", &GenerationProviderSettingsUpdate::revision),
                      json::Field("values", &GenerationProviderSettingsUpdate::values));
};

struct ModelPlatformModelGroup {
  std::string label;
  std::vector<std::string> models;

  bool operator==(const ModelPlatformModelGroup&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("label", &ModelPlatformModelGroup::label),
                      json::Field("models", &ModelPlatformModelGroup::models));
};

struct ModelPlatform {
  std::string id;
  std::string label;
  std::string kind;
  std::string description;  // always present, always ""
  std::string api_key_provider_id;
  std::vector<ModelPlatformModelGroup> model_groups;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ModelPlatform::id), json::Field("label", &ModelPlatform::label),
      json::Field("kind", &ModelPlatform::kind),
      json::Field("description", &ModelPlatform::description),
      json::Field("apiKeyProviderId", &ModelPlatform::api_key_provider_id),
      json::Field("modelGroups", &ModelPlatform::model_groups, json::kOmitEmpty));
};

struct ModelPlatformList {
  std::vector<ModelPlatform> platforms;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("platforms", &ModelPlatformList::platforms));
};

struct JianyingDraftSettings {
  std::string drafts_root;  // an absolute folder, or "" for the default

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("draftsRoot", &JianyingDraftSettings::drafts_root));
};

}  // namespace pluvo::service::settings
