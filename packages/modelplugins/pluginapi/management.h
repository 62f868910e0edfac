// Management declarations: the actions a plug-in offers on its settings page (one of them
// renders the view), their input forms, resource hooks and asset actions, and the buttons
// that views and connection lists carry.
//
//   PLUVO_TRY(manifest.management->Validate());
//   PLUVO_TRY(CheckButton(button, *manifest.management));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/modelplugins/pluginapi/localized_text.h"
#include "packages/modelplugins/pluginapi/lowcode.h"
#include "packages/modelplugins/pluginapi/runtime_resources.h"
#include "packages/modelplugins/pluginapi/tool_schema.h"

namespace pluvo::modelplugins::pluginapi {

inline constexpr std::string_view kManagementService = "plugin-management@1";

struct ControlOption {
  std::string value;
  LocalizedText label;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("value", &ControlOption::value),
                                                      json::Field("label", &ControlOption::label));
};

struct ControlField {
  std::optional<LowCodeCollection> collection;
  std::string name;  // an input property
  std::string kind;  // text, textarea, directory, number, boolean, select, collection
  LocalizedText label;
  LocalizedText help;
  LocalizedText placeholder;
  std::vector<ControlOption> options;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("collection", &ControlField::collection, json::kOmitEmpty),
      json::Field("name", &ControlField::name), json::Field("kind", &ControlField::kind),
      json::Field("label", &ControlField::label),
      json::Field("help", &ControlField::help, json::kOmitEmpty),
      json::Field("placeholder", &ControlField::placeholder, json::kOmitEmpty),
      json::Field("options", &ControlField::options, json::kOmitEmpty));
};

struct ControlAction {
  std::string id;
  ToolSchema input;
  bool read_only = false;
  bool background = false;  // runs as a background operation with progress
  int64_t timeout_seconds = 0;
  std::vector<ControlField> form;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ControlAction::id), json::Field("input", &ControlAction::input),
      json::Field("readOnly", &ControlAction::read_only, json::kOmitEmpty),
      json::Field("background", &ControlAction::background, json::kOmitEmpty),
      json::Field("timeoutSeconds", &ControlAction::timeout_seconds),
      json::Field("form", &ControlAction::form, json::kOmitEmpty));
};

struct ResourceHooks {
  std::string prepare;
  std::string inspect;  // a read-only action

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("prepare", &ResourceHooks::prepare, json::kOmitEmpty),
                      json::Field("inspect", &ResourceHooks::inspect, json::kOmitEmpty));
};

struct ResourceAssets {
  std::string list;
  std::string normalize;
  std::string create;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("list", &ResourceAssets::list),
                      json::Field("normalize", &ResourceAssets::normalize),
                      json::Field("create", &ResourceAssets::create));
};

// The lists that can be absent are optional: the agent tools' declaration fills in only
// absent ones (an empty list stays empty).
struct ToolManagement {
  std::string service;
  std::string view;  // the action that renders the view
  std::vector<ControlAction> actions;
  std::optional<std::vector<std::string>> host_services;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> resource_ids;
  std::optional<std::map<std::string, LocalizedText>> resource_labels;
  std::map<std::string, ResourceHooks> resource_hooks;
  std::optional<ToolRuntimeResources> runtime;  // preferred over the agent tools' runtime
  std::optional<ResourceAssets> assets;

  Error Validate() const;
  // The action with this id, or nullptr.
  const ControlAction* Action(std::string_view id) const;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("service", &ToolManagement::service), json::Field("view", &ToolManagement::view),
      json::Field("actions", &ToolManagement::actions),
      json::Field("hostServices", &ToolManagement::host_services, json::kOmitEmpty),
      json::Field("args", &ToolManagement::args, json::kOmitEmpty),
      json::Field("resourceIds", &ToolManagement::resource_ids, json::kOmitEmpty),
      json::Field("resourceLabels", &ToolManagement::resource_labels, json::kOmitEmpty),
      json::Field("resourceHooks", &ToolManagement::resource_hooks, json::kOmitEmpty),
      json::Field("runtime", &ToolManagement::runtime, json::kOmitEmpty),
      json::Field("assets", &ToolManagement::assets, json::kOmitEmpty));
};

struct ManagementButton {
  std::string action;
  LocalizedText label;
  json::Raw arguments;  // with prompt: the form's defaults
  bool disabled = false;
  bool destructive = false;
  LocalizedText confirmation;
  bool prompt = false;  // show the action's form first

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("action", &ManagementButton::action),
      json::Field("label", &ManagementButton::label),
      json::Field("arguments", &ManagementButton::arguments),
      json::Field("disabled", &ManagementButton::disabled, json::kOmitEmpty),
      json::Field("destructive", &ManagementButton::destructive, json::kOmitEmpty),
      json::Field("confirmation", &ManagementButton::confirmation, json::kOmitEmpty),
      json::Field("prompt", &ManagementButton::prompt, json::kOmitEmpty));
};

// A button of a view, a connection list or a preview against the plug-in's declaration.
Error CheckButton(const ManagementButton& button, const ToolManagement& management);

}  // namespace pluvo::modelplugins::pluginapi
