// RuntimeAssets: the resources of local runtimes (models, workflows a local tool service
// loads) that plug-ins manage through management actions, offered as two host features: the
// inventory and creation of runtime assets that the global authoring MCP server shows the
// agent (the records below are its tools' records; the change's descriptions are what the
// creation tool's schema tells the agent), and the resource hooks "prepare" and "inspect"
// that the runtime manager calls on the plug-in declaring a runtime resource.
// Every call to plug-in code is a management action (ManagementActions::InvokeControl).
//
//   RuntimeAssets assets(plugins, actions);
//   PLUVO_ASSIGN_OR_RETURN(RuntimeAssetListOutput listed, assets.ListRuntimeAssets(ctx, "", ""));
//   PLUVO_ASSIGN_OR_RETURN(auto change, assets.NormalizeRuntimeAssetChange(ctx, input));
//   PLUVO_ASSIGN_OR_RETURN(RuntimeAssetChangeOutput made, assets.ApplyRuntimeAssetChange(ctx,
//   change));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/service/pluginstore/management_actions.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::service::pluginstore {

inline constexpr std::string_view kResourceHookPrepare = "prepare";
inline constexpr std::string_view kResourceHookInspect = "inspect";

struct RuntimeAssetSummary {
  std::string plugin_id;
  std::string id;
  std::string kind;
  std::string name;
  std::string description;
  std::string relative_path;
  std::string status;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pluginId", &RuntimeAssetSummary::plugin_id, json::kOmitEmpty),
      json::Field("id", &RuntimeAssetSummary::id), json::Field("kind", &RuntimeAssetSummary::kind),
      json::Field("name", &RuntimeAssetSummary::name),
      json::Field("description", &RuntimeAssetSummary::description, json::kOmitEmpty),
      json::Field("relativePath", &RuntimeAssetSummary::relative_path, json::kOmitEmpty),
      json::Field("status", &RuntimeAssetSummary::status));
};

struct RuntimeAssetOperation {
  std::string plugin_id;
  std::string operation;
  json::Value input;  // the creation input schema

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &RuntimeAssetOperation::plugin_id),
                      json::Field("operation", &RuntimeAssetOperation::operation),
                      json::Field("input", &RuntimeAssetOperation::input));
};

struct RuntimeAssetListOutput {
  std::vector<RuntimeAssetSummary> assets;
  std::vector<RuntimeAssetOperation> operations;
  std::vector<std::string> warnings;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("assets", &RuntimeAssetListOutput::assets),
      json::Field("operations", &RuntimeAssetListOutput::operations, json::kOmitEmpty),
      json::Field("warnings", &RuntimeAssetListOutput::warnings, json::kOmitEmpty));
};

struct RuntimeAssetChangeInput {
  std::string plugin_id;
  std::string operation;
  json::Value arguments;  // a JSON object
  std::string plugin_version;
  int64_t timeout_seconds = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pluginId", &RuntimeAssetChangeInput::plugin_id),
      json::Field("operation", &RuntimeAssetChangeInput::operation),
      json::Field("arguments", &RuntimeAssetChangeInput::arguments),
      json::Field("pluginVersion", &RuntimeAssetChangeInput::plugin_version, json::kOmitEmpty),
      json::Field("timeoutSeconds", &RuntimeAssetChangeInput::timeout_seconds, json::kOmitEmpty));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kJsonDescriptions =
      {{
          {"pluginId", "list_runtime_assets 中已安装插件的 id。"},
          {"operation", "list_runtime_assets 中的操作；目前为 create。"},
          {"arguments", "恰好是该操作输入 schema 所描述的资源参数。"},
          {"pluginVersion", "由宿主解析；调用方可省略。"},
          {"timeoutSeconds", "等待页面确认的秒数，默认 90（30 到 600）。"},
      }};
};

struct RuntimeAssetChangeOutput {
  std::string status;
  std::string selection_id;
  std::string fingerprint;
  std::string message;
  std::optional<RuntimeAssetSummary> asset;
  std::vector<std::string> warnings;
  bool replayed = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("status", &RuntimeAssetChangeOutput::status),
      json::Field("selectionId", &RuntimeAssetChangeOutput::selection_id, json::kOmitEmpty),
      json::Field("fingerprint", &RuntimeAssetChangeOutput::fingerprint, json::kOmitEmpty),
      json::Field("message", &RuntimeAssetChangeOutput::message, json::kOmitEmpty),
      json::Field("asset", &RuntimeAssetChangeOutput::asset, json::kOmitEmpty),
      json::Field("warnings", &RuntimeAssetChangeOutput::warnings, json::kOmitEmpty),
      json::Field("replayed", &RuntimeAssetChangeOutput::replayed, json::kOmitEmpty));
};

class RuntimeAssets {
 public:
  RuntimeAssets(std::shared_ptr<ToolPlugins> plugins, std::shared_ptr<ManagementActions> actions);

  // The inventories of the enabled and ready plug-ins that declare runtime assets (only
  // plugin_id's when given), with their assets of kind (all when empty). A plug-in whose
  // inventory action fails adds a warning; one whose answer does not decode ends the listing.
  [[nodiscard]] Result<RuntimeAssetListOutput> ListRuntimeAssets(const Context& ctx,
                                                                 const std::string& plugin_id,
                                                                 const std::string& kind);
  // The plug-in's normalize action completes the arguments; the plug-in's version is
  // recorded, so that a change confirmed before an update is refused when applied.
  [[nodiscard]] Result<RuntimeAssetChangeInput> NormalizeRuntimeAssetChange(
      const Context& ctx, RuntimeAssetChangeInput input);
  [[nodiscard]] Result<RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context& ctx, const RuntimeAssetChangeInput& input);
  // The runtime manager's resource hook: the raw result data of the declaring plug-in's
  // hook action, or nothing when no plug-in (or no action) answers for the resource.
  [[nodiscard]] Result<std::optional<json::Raw>> InvokeResourceHook(const Context& ctx,
                                                                    const std::string& resource_id,
                                                                    const std::string& hook);

 private:
  std::shared_ptr<ToolPlugins> plugins_;
  std::shared_ptr<ManagementActions> actions_;
};

}  // namespace pluvo::service::pluginstore
