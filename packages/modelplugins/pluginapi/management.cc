/*
 * Checks a plug-in's management declaration and the buttons that refer to it.
 * ToolManagement::Validate goes from cheap limits to single actions and then to references between
 * parts: the view, the resource hooks and the asset actions. Forms are checked against the input
 * schema of their action, so each form field edits a property of a fitting type. CheckButton
 * relies on the same schemas and forms for the arguments of one button. Checks stop at the first
 * error, so their order decides which message a caller sees.
 */
#include "packages/modelplugins/pluginapi/management.h"

#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/json.h"
#include "packages/modelplugins/pluginapi/identifiers.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr size_t kMaxManagementActions = 32;
constexpr size_t kMaxArgs = 8;
constexpr size_t kMaxManagementArgBytes = 256;
constexpr size_t kMaxManagementHostServices = 16;
constexpr size_t kMaxResourceIDs = 16;
constexpr int64_t kMaxActionSeconds = 7200;
constexpr size_t kMaxSelectOptions = 128;

bool CompleteManagementLabel(const LocalizedText& text) { return Complete(text, kMaxLabelBytes); }
// An optional text may be missing altogether, but a half-translated one is refused like any other
// incomplete label.
bool EmptyOrCompleteManagementText(const LocalizedText& text) {
  return text.empty() || CompleteManagementLabel(text);
}

// Lets the checks treat an absent list as an empty one without a copy. The result refers either
// into the optional, which must outlive it, or to one shared empty object per type.
template <typename T>
const T& OrEmpty(const std::optional<T>& value) {
  static const T kEmpty{};
  return value ? *value : kEmpty;
}

// The pointer leads into the schema passed in and is null when the property isn't declared.
const ToolSchema* Property(const ToolSchema& input, const std::string& name) {
  auto it = input.properties.find(name);
  return it == input.properties.end() ? nullptr : &it->second;
}

// The options must be 1 to 128 distinct strings that the property itself accepts, so whatever a
// user picks fits the schema.
Error CheckSelectField(const ControlField& field, const ToolSchema& property) {
  if (property.type != "string" || field.options.empty() ||
      field.options.size() > kMaxSelectOptions) {
    return Error("invalid selection field");
  }
  std::set<std::string_view> values;
  for (const ControlOption& option : field.options) {
    // Matches applies the schema's own limits: with the enum "s" and "m", an option "xl" is
    // refused. The set holds views into field.options, which outlives it.
    if (!values.insert(option.value).second || !CompleteManagementLabel(option.label) ||
        !property.Matches(nlohmann::ordered_json(option.value))) {
      return Error("invalid selection option");
    }
  }
  return Error();
}

// A collection form edits an array of objects with a low-code collection: the collection
// passes the page check on a page of its own, and each of its fields is an item property.
Error CheckCollectionField(const ControlField& field, const ToolSchema& property) {
  if (!field.collection || property.type != "array" || !property.items ||
      property.items->type != "object") {
    return Error("collection form requires an object array");
  }
  // The section is there because a page needs one; the collection is what gets checked. Its faults
  // therefore surface with the page's own error messages.
  LowCodePage page{
      .api_version = 1,
      .sections = {{.id = "form",
                    .title = {{"en", "Form"}, {"zh-CN", "表单"}},
                    .blocks = {"configuration"}}},
      .collections = {*field.collection},
  };
  PLUVO_TRY(page.Validate());
  // Goes one way only: a form field without an item property is an error, while an item property
  // without a form field goes unreported here.
  for (const LowCodeField& collection_field : field.collection->fields) {
    if (!property.items->properties.contains(collection_field.name)) {
      return Error("unknown collection form field");
    }
  }
  return Error();
}

// Pairs each kind with the property types it can fill; "number" takes both integer and number. A
// new kind needs a branch here, or it ends in the unsupported error.
Error CheckFormField(const ControlField& field, const ToolSchema& property) {
  const std::string& kind = field.kind;
  if (kind == "text" || kind == "textarea" || kind == "directory") {
    if (property.type != "string") return Error("form field must be a string");
  } else if (kind == "number") {
    if (property.type != "integer" && property.type != "number") {
      return Error("form field must be numeric");
    }
  } else if (kind == "boolean") {
    if (property.type != "boolean") return Error("form field must be boolean");
  } else if (kind == "select") {
    return CheckSelectField(field, property);
  } else if (kind == "collection") {
    return CheckCollectionField(field, property);
  } else {
    return Error("unsupported management form field");
  }
  return Error();
}

// The caller passes the same ids set for all actions, which is how a repeated id is found. A
// read-only action can't run in the background, and the timeout has to lie in 1 to 7200 seconds.
Error CheckAction(const ControlAction& action, std::set<std::string_view>& ids) {
  if (!IsActionID(action.id) || !ids.insert(action.id).second || action.timeout_seconds < 1 ||
      action.timeout_seconds > kMaxActionSeconds || action.input.type != "object" ||
      (action.read_only && action.background)) {
    return Error("invalid management action");
  }
  // The schema is checked before the form, because the form fields are then looked up in its
  // properties.
  PLUVO_TRY(action.input.Validate(0));
  std::set<std::string_view> names;
  for (const ControlField& field : action.form) {
    // One form field per property at most. A property that has no field is fine here; CheckButton
    // sees to it that required ones get a value.
    const ToolSchema* property = Property(action.input, field.name);
    if (property == nullptr || !names.insert(field.name).second ||
        !CompleteManagementLabel(field.label) || !EmptyOrCompleteManagementText(field.help) ||
        !EmptyOrCompleteManagementText(field.placeholder)) {
      return Error("invalid management form field");
    }
    PLUVO_TRY(CheckFormField(field, *property));
  }
  return Error();
}

// Looks actions up by id, so it runs after the actions have passed their own checks.
Error CheckHooksAndAssets(const ToolManagement& m) {
  const std::vector<std::string>& resource_ids = OrEmpty(m.resource_ids);
  for (const auto& [resource, hooks] : m.resource_hooks) {
    if (std::find(resource_ids.begin(), resource_ids.end(), resource) == resource_ids.end()) {
      return Error("undeclared resource hook");
    }
    // Iterates over addresses, so that the test below can tell inspect from prepare even if both
    // name the same action.
    for (const std::string* hook : {&hooks.prepare, &hooks.inspect}) {
      // An empty name means that the resource has no such hook.
      if (hook->empty()) continue;
      const ControlAction* action = m.Action(*hook);
      if (action == nullptr || action->background ||
          (hook == &hooks.inspect && !action->read_only)) {
        return Error("invalid resource hook");
      }
    }
  }
  if (m.assets) {
    // All three actions are mandatory once assets are declared. Just create may write; list and
    // normalize have to be read-only.
    for (const std::string* name : {&m.assets->list, &m.assets->normalize, &m.assets->create}) {
      const ControlAction* action = m.Action(*name);
      if (action == nullptr || action->background ||
          (name != &m.assets->create && !action->read_only)) {
        return Error("invalid resource authoring action");
      }
    }
  }
  return Error();
}

}  // namespace

// Returns the first match, as a pointer into actions: it stays valid until that vector changes.
// Ids are unique once Validate has passed.
const ControlAction* ToolManagement::Action(std::string_view id) const {
  for (const ControlAction& action : actions) {
    if (action.id == id) return &action;
  }
  return nullptr;
}

// The runtime goes first, so its error wins over a wrong service or an empty action list.
Error ToolManagement::Validate() const {
  if (runtime) PLUVO_TRY(runtime->Validate());
  if (service != kManagementService || actions.empty() || actions.size() > kMaxManagementActions) {
    return Error("invalid management declaration");
  }
  const std::vector<std::string>& services = OrEmpty(host_services);
  const std::vector<std::string>& resources = OrEmpty(resource_ids);
  if (args.size() > kMaxArgs || services.size() > kMaxManagementHostServices ||
      resources.size() > kMaxResourceIDs) {
    return Error("management declaration exceeds limits");
  }
  for (const std::string& arg : args) {
    if (arg.size() > kMaxManagementArgBytes || arg.find('\0') != std::string::npos) {
      return Error("invalid management argument");
    }
  }
  for (const std::string& service_id : services) {
    if (!IsHostServiceID(service_id)) return Error("invalid management host service");
  }
  const std::map<std::string, LocalizedText>& labels = OrEmpty(resource_labels);
  // Map keys are unique, so two labels for one resource mean that at least one label names an
  // undeclared resource.
  if (labels.size() > resources.size()) return Error("invalid resource labels");
  for (const auto& [resource, label] : labels) {
    if (std::find(resources.begin(), resources.end(), resource) == resources.end() ||
        !CompleteManagementLabel(label)) {
      return Error("invalid resource label");
    }
  }
  // Declared outside the loop so that ids are compared across all actions.
  std::set<std::string_view> ids;
  for (const ControlAction& action : actions) PLUVO_TRY(CheckAction(action, ids));
  // Comes after the loop: by now ids are unique, so the view's name can mean one action only.
  const ControlAction* view_action = Action(view);
  if (view_action == nullptr || !view_action->read_only || view_action->background) {
    return Error("management view must be a synchronous read-only action");
  }
  return CheckHooksAndAssets(*this);
}

Error CheckButton(const ManagementButton& button, const ToolManagement& management) {
  const ControlAction* action = management.Action(button.action);
  if (action == nullptr || !CompleteManagementLabel(button.label) ||
      !EmptyOrCompleteManagementText(button.confirmation) ||
      (button.destructive && button.confirmation.empty())) {
    return Error("invalid management button");
  }
  // Without a prompt the arguments are sent as they are and have to satisfy the whole schema. With
  // one they are just the form's defaults and may be incomplete.
  if (!button.prompt) return action->input.Check(button.arguments.text());
  if (action->form.empty()) return Error("prompt requires declared form");
  const std::string& text = button.arguments.text();
  // The size is tested first, so that oversized text is never parsed; both failures end in the
  // same error below.
  Result<json::Value> defaults = text.size() > kMaxToolInputBytes
                                     ? Result<json::Value>(Error("too large"))
                                     : json::Parse(text);
  if (!defaults.ok() || !defaults->get().is_object()) return Error("invalid management defaults");
  // Defaults are matched one property at a time, since the whole schema would refuse an object
  // whose required members are still to be filled in.
  for (const auto& [name, value] : defaults->get().items()) {
    const ToolSchema* property = Property(action->input, name);
    if (property == nullptr || !property->Matches(value)) {
      return Error("invalid management default");
    }
  }
  // Each required property needs a default or a form field. If id and name are required and the
  // form has just name, {"id":"a"} passes and {} fails on id.
  for (const std::string& name : action->input.required) {
    if (defaults->get().contains(name)) continue;
    bool editable = std::any_of(action->form.begin(), action->form.end(),
                                [&](const ControlField& field) { return field.name == name; });
    if (!editable) return Error("required argument is not editable");
  }
  return Error();
}

}  // namespace pluvo::modelplugins::pluginapi
