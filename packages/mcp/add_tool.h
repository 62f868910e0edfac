// AddTool: registers one row of a tool table with a typed handler. The row gives the
// tool's name, title, description and its read-only and destructive hints; the records
// give its schemas (sdk::AddTypedTool); each call runs under ToolRequestContext, so a call
// served over HTTP ends with its request.
//
//   inline const mcp::ToolDefinition kListDocuments{.name = "list_documents", .read_only = true};
//   mcp::AddTool<ListInput, ListOutput>(server, false, on_registered, kListDocuments,
//                                       mcp::ShortForm<ListInput, ListOutput>(list));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/typed_tool.h"
#include "packages/mcp/transports.h"

namespace pluvo::mcp {

// One static row of a tool table.
struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  bool destructive = false;
  bool read_only = false;
  // A tool whose table declares no output schema still answers its record as structured
  // content.
  bool without_output_schema = false;
};

// Told the name of each tool registered; may be empty.
using ToolRegistered = std::function<void(std::string_view name)>;

template <typename In, typename Out>
using TypedHandler = sdk::TypedToolHandler<In, Out>;

// The handler form of the tool families: (context, input) to output or error.
template <typename In, typename Out>
TypedHandler<In, Out> ShortForm(std::function<Result<Out>(const Context& ctx, In input)> fn) {
  return [fn = std::move(fn)](const Context& ctx, const sdk::CallToolRequest&, In input) {
    Result<Out> out = fn(ctx, std::move(input));
    if (!out.ok()) return sdk::ToolOutcome<Out>{.error = out.error()};
    return sdk::ToolOutcome<Out>{.output = std::move(out).value()};
  };
}

template <typename In, typename Out>
void AddTool(sdk::Server& server, bool open_world, const ToolRegistered& registered,
             const ToolDefinition& definition, TypedHandler<In, Out> handler,
             sdk::ArgumentsCheck precheck = nullptr) {
  sdk::ToolAnnotations annotations{.destructive_hint = definition.destructive,
                                   .open_world_hint = open_world};
  if (definition.read_only) annotations.read_only_hint = true;
  sdk::Tool tool{.name = definition.name,
                 .title = definition.title,
                 .description = definition.description,
                 .annotations = annotations};
  sdk::AddTypedTool<In, Out>(
      server, std::move(tool),
      [handler = std::move(handler)](const Context& ctx, const sdk::CallToolRequest& req, In in) {
        auto [call_ctx, release] = ToolRequestContext(ctx);
        sdk::ToolOutcome<Out> outcome = handler(call_ctx, req, std::move(in));
        release();
        return outcome;
      },
      std::move(precheck), !definition.without_output_schema);
  if (registered) registered(definition.name);
}

}  // namespace pluvo::mcp
