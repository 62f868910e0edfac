// The records of the runtime asset tools: the resources and creation operations installed
// plug-ins offer, and the creation the agent asks for with the answer it gets. Members with
// omit-empty are optional in the tool's schema and left out of the JSON when empty; the
// change's JSON is also what its fingerprint hashes.
//
//   runtimeasset::RuntimeAssetChangeInput in{.plugin_id = "acme.assets", .operation = "create"};
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"

namespace pluvo::mcp::tools::runtimeasset {

using Descriptions = std::pair<std::string_view, std::string_view>;

// Both members are filters. An empty string is left out of the JSON, so it means the same as an
// absent key.
struct RuntimeAssetListInput {
  std::string plugin_id;
  std::string kind;
  using R = RuntimeAssetListInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &R::plugin_id, json::kOmitEmpty),
                      json::Field("kind", &R::kind, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"pluginId", "已安装插件的 id；省略时列出所有提供资源创作的插件。"},
      {"kind", "插件资源清单中的资源类型。"},
  }};
};

// The id, kind, name and status keys are written even when blank, so a reader can rely on them;
// the other three have to be treated as optional.
struct RuntimeAssetSummary {
  std::string plugin_id;
  std::string id;
  std::string kind;
  std::string name;
  std::string description;
  std::string relative_path;
  std::string status;
  using R = RuntimeAssetSummary;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pluginId", &R::plugin_id, json::kOmitEmpty), json::Field("id", &R::id),
      json::Field("kind", &R::kind), json::Field("name", &R::name),
      json::Field("description", &R::description, json::kOmitEmpty),
      json::Field("relativePath", &R::relative_path, json::kOmitEmpty),
      json::Field("status", &R::status));
};

// What an agent needs to fill in a RuntimeAssetChangeInput: plugin_id and operation are repeated
// there as they stand, and input describes the arguments to send.
struct RuntimeAssetOperation {
  std::string plugin_id;
  std::string operation;
  json::Value input;  // the JSON schema of the operation's arguments
  using R = RuntimeAssetOperation;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &R::plugin_id),
                      json::Field("operation", &R::operation), json::Field("input", &R::input));
};

// An empty assets list is still written under its key, while empty operations and warnings
// disappear. A reader must take their absence as none.
struct RuntimeAssetListOutput {
  std::vector<RuntimeAssetSummary> assets;
  std::vector<RuntimeAssetOperation> operations;
  std::vector<std::string> warnings;
  using R = RuntimeAssetListOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assets", &R::assets),
                      json::Field("operations", &R::operations, json::kOmitEmpty),
                      json::Field("warnings", &R::warnings, json::kOmitEmpty));
};

// With plugin_version empty and timeout_seconds 0, the JSON holds just pluginId, operation and
// arguments. Renaming a key or dropping an omit-empty changes that text, and with it the
// fingerprint of an otherwise equal change.
struct RuntimeAssetChangeInput {
  std::string plugin_id;
  std::string operation;
  json::Value arguments;  // a JSON object
  // Resolved by the host, as the agent is told in the description, so a call without it is normal.
  std::string plugin_version;
  // Zero stands for not given, and the key is then left out. The agent is told of a default of 90
  // and a range of 30 to 600; the record itself does not enforce either.
  int64_t timeout_seconds = 0;
  using R = RuntimeAssetChangeInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pluginId", &R::plugin_id), json::Field("operation", &R::operation),
      json::Field("arguments", &R::arguments),
      json::Field("pluginVersion", &R::plugin_version, json::kOmitEmpty),
      json::Field("timeoutSeconds", &R::timeout_seconds, json::kOmitEmpty));
  // Entries are matched to fields by JSON key, not by member name, so a renamed key must be
  // changed here too. The array size has to follow the entries: a larger one would leave blank
  // pairs at the end.
  static constexpr std::array<Descriptions, 5> kJsonDescriptions = {{
      {"pluginId", "list_runtime_assets 中已安装插件的 id。"},
      {"operation", "list_runtime_assets 中的操作；目前为 create。"},
      {"arguments", "恰好是该操作输入 schema 所描述的资源参数。"},
      {"pluginVersion", "由宿主解析；调用方可省略。"},
      {"timeoutSeconds", "等待页面确认的秒数，默认 90（30 到 600）。"},
  }};
};

// Only status is sure to be present in the JSON.
struct RuntimeAssetChangeOutput {
  std::string status;
  std::string selection_id;
  std::string fingerprint;
  std::string message;
  // Optional, so that an answer without an asset differs from one whose asset has blank members.
  std::optional<RuntimeAssetSummary> asset;
  std::vector<std::string> warnings;
  // False is left out, so an absent key reads as not replayed.
  bool replayed = false;
  using R = RuntimeAssetChangeOutput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("status", &R::status),
                      json::Field("selectionId", &R::selection_id, json::kOmitEmpty),
                      json::Field("fingerprint", &R::fingerprint, json::kOmitEmpty),
                      json::Field("message", &R::message, json::kOmitEmpty),
                      json::Field("asset", &R::asset, json::kOmitEmpty),
                      json::Field("warnings", &R::warnings, json::kOmitEmpty),
                      json::Field("replayed", &R::replayed, json::kOmitEmpty));
};

}  // namespace pluvo::mcp::tools::runtimeasset
