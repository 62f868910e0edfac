/*
 * Checks a plug-in's UI declaration against limits of its own and against the facts of the
 * plug-in's manifest. Both public methods enter ValidateUI with a different Mode, and it runs the
 * page, shape, integration, button and field checks in turn, stopping at the first error. The
 * connection adapter named by the UI ties the later checks together: CheckIntegration compares it
 * with the one ExpectedAdapter derives from the manifest, and then it decides which panels,
 * actions and fields are allowed. Nothing is modified.
 */
#include "packages/generationengine/pluginrpc/ui.h"

#include <algorithm>
#include <set>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/pluginrpc/errors.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using modelplugins::pluginapi::Complete;

constexpr size_t kMaxUIBytes = 262144;
constexpr size_t kMaxCatalogLabels = 256;
constexpr size_t kMaxCatalogLabelBytes = 4096;
constexpr size_t kMaxGroupIDBytes = 100;
constexpr size_t kMaxUIFields = 64;
constexpr size_t kMaxActions = 16;
constexpr size_t kMaxPanels = 8;
constexpr size_t kMaxBrands = 64;
constexpr size_t kMaxFamilyIDBytes = 160;
constexpr size_t kMaxUICredentials = 32;
constexpr size_t kMaxOptions = 64;
constexpr int64_t kMaxFieldLength = 8192;
constexpr size_t kMaxToolFieldNameBytes = 100;

constexpr std::string_view kLowCodeService = "plugin-low-code@1";
constexpr std::string_view kPageService = "plugin-ui@1";
constexpr std::string_view kAccountCapability = "account.settings@1";

bool OneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool UIListContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool UIHasAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// Both texts present; the UI's own texts carry no byte limit.
bool Filled(const LocalizedText& text) { return Complete(text); }

// The official flag opens up logins and actions that a local plug-in may not use. The catalog flag
// drops the page checks that need the manifest and loosens the adapter match. ValidateCatalog sets
// both.
struct Mode {
  bool official = false;
  bool catalog = false;
};

// Later assignments override earlier ones, so the order of the steps is the precedence. A version
// 4 manifest that declares connections and has the agent service "pi-account@1" starts as
// "instances" and ends as "agent-account". An unlisted service keeps the adapter chosen before it.
std::string ExpectedAdapter(const UIManifestFacts& m) {
  std::string adapter = m.declares_connections ? "instances" : "provider";
  // Only a plug-in that is nothing but agent tools gets this adapter; an agent service or a
  // generation section rules it out.
  if (m.agent && m.agent->tools && m.agent->service.empty() && !m.generation) {
    adapter = "agent-tools";
  }
  if (m.schema_version == 4 && m.agent) {
    const std::string& service = m.agent->service;
    if (service == "pi-account@1") adapter = "agent-account";
    if (service == "account-bridge@1") adapter = "account";
    if (service == "model-profiles@1") adapter = "api-profiles";
  }
  return adapter;
}

// Gathers the ids a low-code page may refer to: the management resources plus the projects of the
// agent tools' runtime. Both inner optionals are tested before the projects are read.
std::vector<std::string> PluginResourceIDs(const UIManifestFacts& m) {
  std::vector<std::string> ids = m.management_resource_ids;
  if (m.agent && m.agent->tools && m.agent->tools->runtime) {
    const auto& projects = m.agent->tools->runtime->project_ids;
    ids.insert(ids.end(), projects.begin(), projects.end());
  }
  return ids;
}

// Each page validates itself first, in every mode. The requirements on the manifest, such as the
// service the page depends on, apply outside catalog mode only. A UI without either page passes.
Error CheckPages(const UI& ui, const UIManifestFacts& m, Mode mode) {
  if (ui.low_code) {
    PLUVO_TRY(ui.low_code->Validate());
    if (!mode.catalog) {
      if (!UIListContains(m.required_services, kLowCodeService)) {
        return Error("low-code page requires plugin-low-code@1");
      }
      std::vector<std::string> resources = PluginResourceIDs(m);
      for (const auto& [id, resource] : ui.low_code->resources) {
        // One foreign id rejects the page, so it cannot name resources that the manifest does not
        // list.
        if (!UIListContains(resources, id))
          return Error("low-code resource must belong to the plugin");
      }
    }
  }
  if (ui.management_page) {
    PLUVO_TRY(ui.management_page->Validate());
    if (!mode.catalog) {
      if (!m.declares_management) return Error("plugin page requires management actions");
      if (!UIListContains(m.required_services, kPageService)) {
        return Error("plugin page requires plugin-ui@1");
      }
    }
  }
  return Error();
}

// Establishes what the later checks rely on: once this returns without error, actions, panels and
// fields are present and within their limits, and those checks dereference them without testing
// again.
Error CheckShape(const UI& ui) {
  if (ui.catalog_labels.size() > kMaxCatalogLabels) return Error("too many catalog translations");
  for (const auto& [key, label] : ui.catalog_labels) {
    auto en = label.find("en");
    auto zh = label.find("zh-CN");
    if (key.empty() || key.size() > kMaxCatalogLabelBytes || en == label.end() ||
        en->second.empty() || en->second.size() > kMaxCatalogLabelBytes || zh == label.end() ||
        zh->second.empty()) {
      return Error("invalid catalog translation");
    }
  }
  // The limit applies to the encoded declaration as a whole, so many parts that are each small
  // enough can still exceed 262144 bytes together. A failure to encode is reported the same way.
  Result<std::string> encoded = json::MarshalChecked(ui);
  // The order matters: the size is read only after encoding succeeded, and the three lists are
  // counted only after they are known to be present. An empty list is accepted, a missing one is
  // not.
  if (!encoded.ok() || encoded->size() > kMaxUIBytes || ui.schema_version != 1 || !ui.actions ||
      !ui.panels || !ui.fields || ui.group.id.empty() || ui.group.id.size() > kMaxGroupIDBytes ||
      !Filled(ui.group.title) || ui.fields->size() > kMaxUIFields ||
      ui.actions->size() > kMaxActions || ui.panels->size() > kMaxPanels) {
    return Error("invalid plugin UI declaration");
  }
  PLUVO_TRY(ui.icon.Validate());
  if (ui.model_families.size() > kMaxBrands) return Error("too many model brand declarations");
  for (const auto& [family, brand] : ui.model_families) {
    // The explicit length of 3 keeps the trailing NUL in the set of forbidden characters; without
    // it the view would end at the NUL. A name with outer spaces, such as " a", differs from its
    // trimmed form and is refused.
    if (family.empty() || family.size() > kMaxFamilyIDBytes ||
        strings::TrimSpace(family) != family || UIHasAny(family, std::string_view("/\\\0", 3)) ||
        !Filled(brand.label) || brand.icon.data.empty()) {
      return Error("invalid model brand declaration");
    }
    PLUVO_TRY(brand.icon.Validate());
  }
  return Error();
}

Error CheckIntegration(const UI& ui, const UIManifestFacts& m, const std::string& adapter,
                       Mode mode) {
  std::string expected = ExpectedAdapter(m);
  // The catalog has one exception: a UI that says "instances" passes where the manifest leads to
  // "provider". The reverse is refused in every mode.
  bool accepted = ui.connection == expected ||
                  (mode.catalog && expected == "provider" && ui.connection == "instances");
  if (!accepted) {
    return Errorf(
        "%w: 不支持此插件连接界面，请使用匹配的插件版本 / Unsupported plugin connection adapter; "
        "use a matching plugin version",
        ErrUnsupportedHost());
  }
  // An empty capability is fine for every plug-in. The single named one needs official mode and
  // the "account" adapter together.
  if (!ui.required_capability.empty() &&
      (!mode.official || ui.required_capability != kAccountCapability || adapter != "account")) {
    return Error("unsupported plugin edition capability");
  }
  // With a generation section the provider id must equal its id. Without one it may be empty or
  // name the host integration, and an agent-tools UI may also use the plug-in's own id.
  if (m.generation) {
    if (ui.provider_id != m.generation->id) {
      return Error("UI provider identity must match generation");
    }
  } else if (!ui.provider_id.empty() && ui.provider_id != m.host_integration &&
             !(adapter == "agent-tools" && ui.provider_id == m.id)) {
    return Error("UI host identity mismatch");
  }
  const std::string& auth = ui.auth.kind;
  if (!OneOf(auth, {"none", "api-key", "browser", "account", "device", "interactive"})) {
    return Error("unknown plugin authentication");
  }
  if (!mode.official && auth != "none" && auth != "api-key") {
    return Error("local plugin login integration is unsupported");
  }
  // Binds these two sign-ins to their adapters in one direction only: an "account" adapter may
  // still use another kind, such as "none".
  if ((auth == "browser" && adapter != "agent-account") ||
      (auth == "account" && adapter != "account")) {
    return Error("authentication adapter mismatch");
  }
  // The sign-in for these kinds runs in the plug-in's executable, so the UI must offer the kind
  // that the generation section declares. Without that section there is nothing to compare.
  if ((auth == "device" || auth == "interactive") && m.generation &&
      m.generation->authentication != auth) {
    return Error("authentication must match executor declaration");
  }
  return Error();
}

// First come the rules for all adapters, then the narrower ones for agent tools. It dereferences
// the action and panel lists, so CheckShape must have passed.
Error CheckButtonsAndPanels(const UI& ui, const UIManifestFacts& m, const std::string& adapter,
                            Mode mode) {
  for (const std::string& action : *ui.actions) {
    if (!OneOf(action, {"configure", "login", "logout", "switch-account", "clear-credential",
                        "manage-account", "add-connection", "remove-connection", "refresh",
                        "enable-connection", "check-connection"})) {
      return Error("unknown plugin action");
    }
    if (!mode.official && action != "configure" && action != "clear-credential") {
      return Error("unsupported local plugin action");
    }
  }
  for (const std::string& panel : *ui.panels) {
    if (!OneOf(panel, {"queues", "models", "workflows", "runtime"})) {
      return Error("unknown plugin panel");
    }
    // Queues suit every adapter at this point, models need "api-profiles", and workflows and
    // runtime need "instances". Agent tools lose even queues further down.
    bool allowed = panel == "queues" || (panel == "models" && adapter == "api-profiles") ||
                   ((panel == "workflows" || panel == "runtime") && adapter == "instances");
    if (!allowed) return Error("unsupported plugin panel");
  }
  if (ui.credential_ids.size() > kMaxUICredentials) {
    return Error("too many UI credential references");
  }
  if (m.generation) {
    for (const std::string& credential : ui.credential_ids) {
      if (!UIListContains(m.generation->credential_ids, credential)) {
        return Error("UI credentials must belong to the plugin");
      }
    }
  }
  if (adapter == "agent-tools") {
    if (ui.auth.kind != "none" || !ui.required_capability.empty() || !ui.panels->empty()) {
      return Error("unsupported Agent tool UI integration");
    }
    for (const std::string& credential : ui.credential_ids) {
      // The dot is part of the prefix: a plug-in "tool" owns "tool.key" but not "tools.key".
      if (!strings::HasPrefix(credential, m.id + ".")) {
        return Error("tool credential outside plugin namespace");
      }
    }
    for (const std::string& action : *ui.actions) {
      if (action != "configure") return Error("unsupported Agent tool action");
    }
  }
  return Error();
}

// Name and kind must match on the same setup field; a name from one and a kind from another do not
// count.
bool MatchesSetupField(const UIField& field, const UIManifestFacts::Generation& generation) {
  return std::any_of(
      generation.setup_fields.begin(), generation.setup_fields.end(),
      [&](const auto& setup) { return setup.name == field.name && setup.kind == field.kind; });
}

// The set is shared by all fields of the UI, so a repeated name is found across calls. It holds
// views into the field names, so the UI must outlive it.
Error CheckUIField(const UIField& field, std::set<std::string_view>& names, const UI& ui,
                   const UIManifestFacts& m, const std::string& adapter) {
  // The insert both records the name and detects a duplicate, and an empty name is refused before
  // it gets there.
  if (field.name.empty() || !names.insert(field.name).second || !Filled(field.label) ||
      !OneOf(field.kind, {"text", "url", "path", "secret", "boolean", "select"}) ||
      field.options.size() > kMaxOptions || field.max_length < 0 ||
      field.max_length > kMaxFieldLength) {
    return Error("invalid plugin UI field");
  }
  if (adapter == "agent-tools") {
    // The name becomes part of a credential id after "plugin id, dot", so separators are refused.
    // The length of 5 again includes the NUL.
    if (field.name.size() > kMaxToolFieldNameBytes ||
        UIHasAny(field.name, std::string_view(".:/\\\0", 5))) {
      return Error("invalid Agent tool configuration field name");
    }
    // For a plug-in "tool" with a secret field "key", the UI must list the credential "tool.key".
    if (field.kind == "secret" && !UIListContains(ui.credential_ids, m.id + "." + field.name)) {
      return Error("tool secret field requires an owned credential");
    }
  }
  std::set<std::string_view> values;
  for (const UIOption& option : field.options) {
    if (option.value.empty() || !values.insert(option.value).second || !Filled(option.label)) {
      return Error("invalid plugin field option");
    }
  }
  // Both sides are equal in exactly the two wrong cases: a select without options (true and true)
  // and another kind with options (false and false).
  if (field.options.empty() == (field.kind == "select")) {
    return Error("select fields must declare options");
  }
  if (adapter == "account" || adapter == "agent-account") {
    return Error("account fields are owned by the authentication adapter");
  }
  // This adapter writes to fixed host settings, so a field must use one of these names with its
  // exact kind: "enabled" as "boolean" passes, "enabled" as "text" does not.
  if (adapter == "api-profiles") {
    static const std::map<std::string_view, std::string_view> kProfileFields = {
        {"name", "text"},
        {"baseURL", "url"},
        {"enabled", "boolean"},
        {"protocol", "select"},
        {"apiKey", "secret"}};
    auto bound = kProfileFields.find(field.name);
    if (bound == kProfileFields.end() || bound->second != field.kind) {
      return Error("unsupported host field binding");
    }
  }
  if (adapter == "provider" && m.generation && !MatchesSetupField(field, *m.generation)) {
    return Error("UI field must reference a matching setup field");
  }
  return Error();
}

// All fields go through first, which leaves their names in the set. The MCP lookup depends on
// that, because a server may refer to a field declared anywhere in the list.
Error CheckFields(const UI& ui, const UIManifestFacts& m, const std::string& adapter) {
  std::set<std::string_view> names;
  for (const UIField& field : *ui.fields) PLUVO_TRY(CheckUIField(field, names, ui, m, adapter));
  if (m.agent && m.agent->tools) {
    for (const auto& server : m.agent->tools->mcp) {
      for (const auto& [variable, field] : server.environment) {
        if (!names.contains(field)) {
          return Error("MCP environment must reference a declared configuration field");
        }
      }
    }
  }
  return Error();
}

Error ValidateUI(const UI& ui, const UIManifestFacts& manifest, Mode mode) {
  PLUVO_TRY(CheckPages(ui, manifest, mode));
  // Must run before the three checks below, which read the optional lists without testing them;
  // CheckPages does not touch them and can go first.
  PLUVO_TRY(CheckShape(ui));
  // The rules below read the adapter the UI names; it has been checked against the
  // manifest first.
  const std::string& adapter = ui.connection;
  PLUVO_TRY(CheckIntegration(ui, manifest, adapter, mode));
  PLUVO_TRY(CheckButtonsAndPanels(ui, manifest, adapter, mode));
  return CheckFields(ui, manifest, adapter);
}

}  // namespace

Error UI::Validate(const UIManifestFacts& manifest, bool official) const {
  return ValidateUI(*this, manifest, Mode{.official = official, .catalog = false});
}

Error UI::ValidateCatalog(const UIManifestFacts& manifest) const {
  return ValidateUI(*this, manifest, Mode{.official = true, .catalog = true});
}

}  // namespace pluvo::generationengine::pluginrpc
