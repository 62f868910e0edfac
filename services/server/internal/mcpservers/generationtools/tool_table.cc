/*
 * Connects the generation operations to an MCP server. Raw arguments pass a retired-key check, are
 * decoded into a typed input and go to the operations with the registered project; one shared step
 * then turns the result or error into the tool's answer. Both tools declare json::Value as their
 * output type, so that step does the encoding itself. The definitions are function-local statics,
 * built on first use.
 */
#include "services/server/internal/mcpservers/generationtools/tool_table.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/mcpservers/generationtools/message_input.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace sdk = mcp::sdk;
using mcp::ToolDefinition;

// The output as structured content and as one text item, without an output schema.
template <typename Out>
sdk::ToolOutcome<json::Value> Answer(Result<Out> out) {
  if (!out.ok()) return {.error = out.error()};
  Result<std::string> text = json::MarshalChecked(*out);
  if (!text.ok()) return {.error = Errorf("encoding tool output: %w", text.error())};
  sdk::CallToolResult result;
  // The text is copied into the content item before it is moved into the structured content; the
  // other order would read a moved-from string. Both forms come from one encoding, so they agree.
  result.content.push_back(sdk::Content{.text = *text});
  result.structured_content = json::Raw(std::move(text).value());
  return {.result = std::move(result)};
}

// Each batch item's request is read as one generation request, retired keys included.
Error RetiredKeyInBatch(const json::Value& arguments) {
  const nlohmann::ordered_json& tree = arguments.get();
  // A wrong shape is no error here: non-object arguments, a missing or non-array items and entries
  // without a request are passed over and left to the schema check that follows.
  if (!tree.is_object()) return Error();
  auto items = tree.find("items");
  if (items == tree.end() || !items->is_array()) return Error();
  for (const nlohmann::ordered_json& item : *items) {
    if (!item.is_object()) continue;
    auto request = item.find("request");
    if (request == item.end()) continue;
    // The first retired key ends the scan: with one in the second item and one in the fifth, only
    // the second item's is reported.
    PLUVO_TRY(RetiredGenerationKey(json::Value(*request)));
  }
  return Error();
}

}  // namespace

const ToolDefinition& GenerateMediaTool() {
  static const ToolDefinition kTool{
      .name = std::string(kGenerateMediaName),
      .title = "提交媒体生成",
      .description =
          "提交一个图片、视频、音频或文本生成请求。prompt 必填，kind 默认 image。Agent "
          "发起图片或视频生成时，必须传入已提交的 generation_plan 的 confirmationSelectionId，"
          "并原样使用 generation_settings 字段中确认的 routeId、params、referenceAssetIds 和 "
          "promptSupplements；一次确认只授权一个完整请求，服务会校验项目、会话、运行以及完整意图。"
          "图片或视频请求返回任务 ID 后，Agent "
          "必须结束本轮；后续状态和跟进通过通知与生成工作台进行。",
  };
  return kTool;
}

const ToolDefinition& GenerateMediaBatchTool() {
  static const ToolDefinition kTool{
      .name = std::string(kGenerateMediaBatchName),
      .title = "批量提交媒体生成",
      .description =
          "一次提交最多 50 个相互独立的媒体生成请求。Agent 的图片或视频批次必须传入一个批次级 "
          "confirmationSelectionId，它授权一个完整且有序的批次，条目不得自带确认 ID；服务整体校验"
          "意图、routeId、params、referenceAssetIds 和 promptSupplements。结果包含批次 ID，以及每个"
          "条目的任务 ID 或它自己的错误。图片或视频批次返回各条目任务 ID 后，Agent 必须结束本轮，"
          "不得查询或轮询完成情况。",
  };
  return kTool;
}

// Each handler holds its own copies of operations and project_id, so both outlive this call. The
// project travels as a separate argument; the input's own project_id is left as sent.
void RegisterGenerationTools(sdk::Server& server,
                             std::shared_ptr<const GenerationOperations> operations,
                             std::string project_id, bool open_world,
                             const mcp::ToolRegistered& registered) {
  // The retired keys of a request are answered by their own message: the input schema would
  // only call them undeclared.
  mcp::AddTool<GenerationMessageInput, json::Value>(
      server, open_world, registered, GenerateMediaTool(),
      [operations, project_id](const Context& ctx, const sdk::CallToolRequest&,
                               GenerationMessageInput input) {
        return Answer(operations->CreateGenerationMessage(ctx, project_id, std::move(input)));
      },
      RetiredGenerationKey);
  mcp::AddTool<GenerationBatchInput, json::Value>(
      server, open_world, registered, GenerateMediaBatchTool(),
      [operations, project_id](const Context& ctx, const sdk::CallToolRequest&,
                               GenerationBatchInput batch) {
        return Answer(operations->CreateGenerationBatch(ctx, project_id, std::move(batch)));
      },
      RetiredKeyInBatch);
}

}  // namespace pluvo::mcpservers::generationtools
