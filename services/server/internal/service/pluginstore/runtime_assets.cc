/*
 * Lets plug-ins list, normalize and create resources by running the control actions named in their
 * manifests, and runs their prepare and inspect hooks. Creation takes two calls: normalizing
 * rewrites the arguments and stamps the plug-in's version on the input, and applying refuses if
 * that version has changed. Both hold a lease on the plug-in from before its record is read until
 * they return. Answers are decoded as untyped plug-in data, and the host sets the plug-in id on
 * returned assets itself.
 */
#include "services/server/internal/service/pluginstore/runtime_assets.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/on_exit.h"

namespace pluvo::service::pluginstore {
namespace {

namespace api = modelplugins::pluginapi;
using Json = nlohmann::ordered_json;

// The pointer leads into the record passed in, so it must not outlive that record. A non-null
// result also proves that manifest.management is set, which CreationSchema relies on.
const api::ResourceAssets* AssetsOf(const Installation& record) {
  if (!record.manifest.management || !record.manifest.management->assets) return nullptr;
  return &*record.manifest.management->assets;
}

// Plug-ins answer with records of their own making: keys this host does not read are
// ignored, as in manifests.
template <typename T>
bool DecodePluginData(const json::Raw& data, T* out) {
  if (data.empty()) return false;
  // UnmarshalComplete returns an error, so the negation makes true mean decoded.
  return !json::UnmarshalComplete(data.text(), out, {.allow_unknown_fields = true});
}

// The action's result data, or nothing when it answered no result (ran in the background).
Result<std::optional<json::Raw>> RunAction(ManagementActions& actions, const Context& ctx,
                                           const std::string& plugin_id, const std::string& action,
                                           std::string arguments) {
  PLUVO_ASSIGN_OR_RETURN(ControlResponse answer,
                         actions.InvokeControl(ctx, plugin_id, action, json::Raw(arguments)));
  if (!answer.result) return std::optional<json::Raw>();
  return std::optional<json::Raw>(answer.result->data);
}

// Absent arguments are sent as an empty object, so the action receives JSON in either case.
std::string ArgumentsText(const json::Value& arguments) {
  return arguments.is_null() ? "{}" : arguments.get().dump();
}

// The form for creating a resource is the input schema of the normalize action, the first one to
// receive the arguments. If the manifest does not declare that action or its schema cannot be
// marshalled, an empty schema is given.
json::Value CreationSchema(const Installation& record, const api::ResourceAssets& assets) {
  const api::ControlAction* action = record.manifest.management->Action(assets.normalize);
  Result<std::string> schema =
      action == nullptr ? Result<std::string>("{}") : json::MarshalChecked(action->input);
  return json::Value(Json::parse(schema.ok() ? *schema : "{}"));
}

}  // namespace

RuntimeAssets::RuntimeAssets(std::shared_ptr<ToolPlugins> plugins,
                             std::shared_ptr<ManagementActions> actions)
    : plugins_(std::move(plugins)), actions_(std::move(actions)) {}

// An empty plugin_id or kind means no filter. The kind narrows the assets only; operations and
// warnings are returned for each plug-in that matched.
Result<RuntimeAssetListOutput> RuntimeAssets::ListRuntimeAssets(const Context& ctx,
                                                                const std::string& plugin_id,
                                                                const std::string& kind) {
  RuntimeAssetListOutput out;
  for (const Installation& record : plugins_->List()) {
    const std::string& id = record.manifest.id;
    const api::ResourceAssets* assets = AssetsOf(record);
    if (!record.Usable() || assets == nullptr || (!plugin_id.empty() && id != plugin_id)) continue;
    // Added before the plug-in is asked, so creation stays on offer even if its inventory cannot
    // be fetched.
    out.operations.push_back(
        {.plugin_id = id, .operation = "create", .input = CreationSchema(record, *assets)});
    Result<std::optional<json::Raw>> data = RunAction(*actions_, ctx, id, assets->list, "{}");
    // A failed call costs only this plug-in's assets and leaves a warning. An answer that is
    // missing or does not decode fails the whole listing instead.
    if (!data.ok()) {
      out.warnings.push_back("Plugin resources unavailable / 插件资源暂不可用: " + id);
      continue;
    }
    RuntimeAssetListOutput inventory;
    if (!*data || !DecodePluginData(**data, &inventory)) {
      return Error("invalid plugin resource inventory");
    }
    for (RuntimeAssetSummary& asset : inventory.assets) {
      if (!kind.empty() && asset.kind != kind) continue;
      // Overwrites whatever id the plug-in put there, so it cannot list an asset under another
      // plug-in's name.
      asset.plugin_id = id;
      out.assets.push_back(std::move(asset));
    }
    for (std::string& warning : inventory.warnings) out.warnings.push_back(std::move(warning));
  }
  return out;
}

// Returns the input as it should be confirmed and later passed to ApplyRuntimeAssetChange. Nothing
// is created here, and "create" is the only operation accepted.
Result<RuntimeAssetChangeInput> RuntimeAssets::NormalizeRuntimeAssetChange(
    const Context& ctx, RuntimeAssetChangeInput input) {
  PLUVO_ASSIGN_OR_RETURN(Release lease, plugins_->Acquire(input.plugin_id));
  OnExit give_back([&lease] { lease(); });

  std::optional<Installation> record = plugins_->Lookup(input.plugin_id);
  const api::ResourceAssets* assets = record ? AssetsOf(*record) : nullptr;
  if (!record || !record->Usable() || assets == nullptr || input.operation != "create") {
    return Error("plugin authoring operation unavailable");
  }
  PLUVO_ASSIGN_OR_RETURN(std::optional<json::Raw> data,
                         RunAction(*actions_, ctx, input.plugin_id, assets->normalize,
                                   ArgumentsText(input.arguments)));
  // With exceptions turned off, malformed text parses to a discarded value, which is neither null
  // nor an object and so is refused below. No result, empty data or a JSON null leaves the
  // caller's arguments as they were.
  Json normalized = data && !data->empty() ? Json::parse(data->text(), nullptr, false) : Json();
  if (!normalized.is_null() && !normalized.is_object()) {
    return Error("invalid normalized resource");
  }
  if (normalized.is_object()) {
    Json merged = !input.arguments.is_null() && input.arguments.get().is_object()
                      ? input.arguments.get()
                      : Json::object();
    // Top-level keys from the plug-in win and the others are kept: {"name":"a","size":1} with the
    // answer {"size":2} becomes {"name":"a","size":2}. A nested object is replaced whole, not
    // merged.
    for (auto& [key, value] : normalized.items()) merged[key] = value;
    input.arguments = json::Value(std::move(merged));
  }
  input.plugin_version = record->manifest.version;
  if (input.timeout_seconds < 0) input.timeout_seconds = 0;
  return input;
}

Result<RuntimeAssetChangeOutput> RuntimeAssets::ApplyRuntimeAssetChange(
    const Context& ctx, const RuntimeAssetChangeInput& input) {
  PLUVO_ASSIGN_OR_RETURN(Release lease, plugins_->Acquire(input.plugin_id));
  OnExit give_back([&lease] { lease(); });

  std::optional<Installation> record = plugins_->Lookup(input.plugin_id);
  const api::ResourceAssets* assets = record ? AssetsOf(*record) : nullptr;
  // The version must equal the one stamped during normalizing, since another version may read the
  // confirmed arguments differently.
  if (!record || record->manifest.version != input.plugin_version || assets == nullptr) {
    return Error("plugin changed; confirm the resource again / 插件已更新，请重新确认资源");
  }
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<json::Raw> data,
      RunAction(*actions_, ctx, input.plugin_id, assets->create, ArgumentsText(input.arguments)));
  RuntimeAssetChangeOutput out;
  // Creation needs a result with an asset in it; an action that went on in the background has none
  // and is reported as an error.
  if (!data || !DecodePluginData(*data, &out) || !out.asset) {
    return Error("invalid plugin resource result");
  }
  out.asset->plugin_id = input.plugin_id;
  return out;
}

// The first usable plug-in in List order that declares the resource handles it, and no later one
// is asked. An empty result means that there was nothing to run: either no plug-in declares the
// resource or the declared hook has no action.
Result<std::optional<json::Raw>> RuntimeAssets::InvokeResourceHook(const Context& ctx,
                                                                   const std::string& resource_id,
                                                                   const std::string& hook) {
  for (const Installation& record : plugins_->List()) {
    if (!record.Usable() || !record.manifest.management) continue;
    const auto& hooks = record.manifest.management->resource_hooks;
    auto declared = hooks.find(resource_id);
    if (declared == hooks.end()) continue;
    // Reached only once a plug-in declares the resource, so an unknown hook name for an undeclared
    // resource yields an empty result, not this error.
    if (hook != kResourceHookPrepare && hook != kResourceHookInspect) {
      return Error("unknown resource hook");
    }
    const std::string& action =
        hook == kResourceHookPrepare ? declared->second.prepare : declared->second.inspect;
    if (action.empty()) return std::optional<json::Raw>();
    const std::string arguments = Json{{"resourceId", resource_id}}.dump();
    PLUVO_ASSIGN_OR_RETURN(std::optional<json::Raw> data,
                           RunAction(*actions_, ctx, record.manifest.id, action, arguments));
    // Passing on the missing result would look like "no hook declared", so a hook that gave no
    // result is an error.
    if (!data) return Error("resource hook did not complete");
    return data;
  }
  return std::optional<json::Raw>();
}

}  // namespace pluvo::service::pluginstore
