// The ui member of a plug-in manifest: how the host's settings present the plug-in (group,
// icon and model brands, connection adapter, sign-in kind, buttons, panels and fields), with
// an optional low-code page or management web page, and the check that ties it to the rest
// of the manifest.
//
//   PLUVO_TRY(ui.Validate(facts, /*official=*/false));   // a step of manifest validation
//   PLUVO_TRY(ui.ValidateCatalog(facts));                // official catalog entries
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "packages/modelplugins/pluginapi/localized_text.h"
#include "packages/modelplugins/pluginapi/lowcode.h"

namespace pluvo::generationengine::pluginrpc {

using modelplugins::pluginapi::LocalizedText;

// Icons are embedded data URLs of at most this many bytes.
inline constexpr size_t kMaxIconBytes = 262144;

struct UIIcon {
  std::string data;         // a data URL of an embedded image
  bool monochrome = false;  // the client inverts the icon in its dark theme

  // "plugin icons must be embedded images", "plugin icon exceeds size limit" or
  // "invalid plugin icon"; an empty icon passes.
  Error Validate() const;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("data", &UIIcon::data, json::kOmitEmpty),
                      json::Field("monochrome", &UIIcon::monochrome, json::kOmitEmpty));
};

struct UIModelBrand {
  UIIcon icon;
  LocalizedText label;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("icon", &UIModelBrand::icon),
                                                      json::Field("label", &UIModelBrand::label));
};

struct UIGroup {
  std::string id;
  int64_t order = 0;
  LocalizedText title;
  LocalizedText description;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &UIGroup::id), json::Field("order", &UIGroup::order),
                      json::Field("title", &UIGroup::title),
                      json::Field("description", &UIGroup::description, json::kOmitEmpty));
};

struct UIAuth {
  std::string kind;  // none, api-key, browser, account, device, interactive

  static constexpr auto kJsonFields = std::make_tuple(json::Field("kind", &UIAuth::kind));
};

struct UIOption {
  std::string value;
  LocalizedText label;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("value", &UIOption::value),
                                                      json::Field("label", &UIOption::label));
};

struct UIField {
  std::string name;
  std::string kind;  // text, url, path, secret, boolean, select
  LocalizedText label;
  LocalizedText help;
  LocalizedText placeholder;
  bool advanced = false;
  int64_t max_length = 0;
  std::vector<UIOption> options;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &UIField::name), json::Field("kind", &UIField::kind),
      json::Field("label", &UIField::label), json::Field("help", &UIField::help, json::kOmitEmpty),
      json::Field("placeholder", &UIField::placeholder, json::kOmitEmpty),
      json::Field("advanced", &UIField::advanced, json::kOmitEmpty),
      json::Field("maxLength", &UIField::max_length, json::kOmitEmpty),
      json::Field("options", &UIField::options, json::kOmitEmpty));
};

// The plug-in's own web page for its management actions, loaded as a remote module.
struct ManagementPage {
  int64_t api_version = 0;
  std::string entry;
  std::string module;
  std::vector<std::string> files;  // package-relative page assets

  Error Validate() const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("apiVersion", &ManagementPage::api_version),
      json::Field("entry", &ManagementPage::entry), json::Field("module", &ManagementPage::module),
      json::Field("files", &ManagementPage::files));
};

// A page asset: below "ui/", at most 240 bytes, in clean form, without "\", ":" or NUL, and
// ending in one of the page file extensions (case-sensitive).
bool IsUIAsset(std::string_view path);

// What the UI check needs to know of the rest of the manifest.
struct UIManifestFacts {
  // The manifest's generation descriptor.
  struct Generation {
    std::string id;
    std::vector<std::string> credential_ids;
    std::string authentication;  // the descriptor's sign-in kind
    struct SetupField {
      std::string name;
      std::string kind;
    };
    std::vector<SetupField> setup_fields;
  };

  std::string id;
  int64_t schema_version = 0;
  std::string host_integration;
  std::vector<std::string> required_services;  // the services of requires
  bool declares_connections = false;
  bool declares_management = false;
  std::vector<std::string> management_resource_ids;
  std::optional<modelplugins::pluginapi::AgentContribution> agent;
  std::optional<Generation> generation;
};

struct UI {
  std::map<std::string, LocalizedText> catalog_labels;
  std::optional<modelplugins::pluginapi::LowCodePage> low_code;
  std::optional<ManagementPage> management_page;
  int64_t schema_version = 0;
  UIIcon icon;
  std::map<std::string, UIModelBrand> model_families;
  UIGroup group;
  int64_t order = 0;
  std::string connection;  // the client's connection adapter
  std::string provider_id;
  std::vector<std::string> credential_ids;
  std::string required_capability;
  UIAuth auth;
  // Present when read, even when empty: a missing list is a broken declaration.
  std::optional<std::vector<std::string>> actions;
  std::optional<std::vector<std::string>> panels;
  std::optional<std::vector<UIField>> fields;
  std::map<std::string, LocalizedText> copy;

  // Full mode; official is true for packages of the official catalog.
  Error Validate(const UIManifestFacts& manifest, bool official) const;
  // For catalog entries, whose manifest is only partly known; counts as official.
  Error ValidateCatalog(const UIManifestFacts& manifest) const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("catalogLabels", &UI::catalog_labels, json::kOmitEmpty),
      json::Field("lowCode", &UI::low_code, json::kOmitEmpty),
      json::Field("managementPage", &UI::management_page, json::kOmitEmpty),
      json::Field("schemaVersion", &UI::schema_version), json::Field("icon", &UI::icon),
      json::Field("modelFamilies", &UI::model_families, json::kOmitEmpty),
      json::Field("group", &UI::group), json::Field("order", &UI::order),
      json::Field("connection", &UI::connection),
      json::Field("providerID", &UI::provider_id, json::kOmitEmpty),
      json::Field("credentialIDs", &UI::credential_ids, json::kOmitEmpty),
      json::Field("requiredCapability", &UI::required_capability, json::kOmitEmpty),
      json::Field("auth", &UI::auth), json::Field("actions", &UI::actions),
      json::Field("panels", &UI::panels), json::Field("fields", &UI::fields),
      json::Field("copy", &UI::copy, json::kOmitEmpty));
};

}  // namespace pluvo::generationengine::pluginrpc
