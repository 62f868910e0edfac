// Typed tool registration: the input and output records give the tool's schemas, each
// call's arguments are checked against the input schema and decoded into the input record
// before the handler runs, and the handler's output becomes the structured content. Every
// failure, argument checks included, is answered as a tool error result with one text
// item, never as a protocol error. An output of json::Value is untyped: no output schema;
// a typed output may also go undeclared and is still checked against its record's schema,
// unless its record is one whose encoding always fits that schema (MatchesOwnSchema).
//
//   sdk::AddTypedTool<EchoInput, EchoOutput>(
//       *server, sdk::Tool{.name = "echo"},
//       [](const Context& ctx, const sdk::CallToolRequest&, EchoInput in) {
//         return sdk::ToolOutcome<EchoOutput>{.output = {.text = in.text}};
//       });
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/mcp/sdk/protocol.h"
#include "packages/mcp/sdk/schema.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::mcp::sdk {

template <typename Out>
struct ToolOutcome {
  std::optional<CallToolResult> result;  // a result the handler shaped itself
  Out output{};
  Error error;
};

template <typename In, typename Out>
using TypedToolHandler =
    std::function<ToolOutcome<Out>(const Context& ctx, const CallToolRequest& req, In input)>;

// Reads a call's arguments as sent, before the input schema does: its refusal is the tool's
// error text, for keys the schema does not declare that deserve a message of their own.
using ArgumentsCheck = std::function<Error(const json::Value& arguments)>;

template <typename In, typename Out>
void AddTypedTool(Server& server, Tool tool, TypedToolHandler<In, Out> handler,
                  ArgumentsCheck precheck = nullptr, bool declare_output_schema = true) {
  static_assert(json::internal::Declared<In>, "a tool's input must be a declared JSON record");
  constexpr bool kUntyped = std::is_same_v<Out, json::Value>;
  tool.input_schema = json::Raw(SchemaFor<In>());
  if constexpr (!kUntyped) {
    if (declare_output_schema) tool.output_schema = json::Raw(SchemaFor<Out>());
  }
  // The size of the tool's last output: a listing of hundreds of KiB is written into a
  // buffer sized once rather than grown, and copied, a dozen times on the way.
  auto last_size = std::make_shared<std::atomic<size_t>>(0);
  server.AddTool(
      std::move(tool),
      [handler = std::move(handler), precheck = std::move(precheck), last_size](
          const Context& ctx, const CallToolRequest& req) -> Result<CallToolResult> {
        const std::string arguments = req.arguments.empty() ? "{}" : req.arguments.text();
        if (precheck) {
          if (Result<json::Value> sent = json::Parse(arguments); sent.ok()) {
            if (Error err = precheck(*sent)) return TextResult(err.Message(), true);
          }
        }
        if (Error err = CompiledSchemaFor<In>().Validate(arguments)) {
          return TextResult("validating \"arguments\": " + err.Message(), true);
        }
        In input{};
        if (Error err = json::UnmarshalComplete(arguments, &input)) {
          return TextResult("decoding \"arguments\": " + err.Message(), true);
        }
        ToolOutcome<Out> outcome = handler(ctx, req, std::move(input));
        if (outcome.error) return TextResult(outcome.error.Message(), true);
        // An error result the handler shaped carries no output.
        if (outcome.result && outcome.result->is_error) return *outcome.result;
        CallToolResult result = outcome.result.value_or(CallToolResult{});
        if constexpr (kUntyped) {
          if (outcome.output.is_null()) return result;
        }
        // Bounded, so that one very large answer does not size every later one.
        constexpr size_t kMaxSizeHint = size_t{8} << 20;
        Result<std::string> text = json::MarshalCheckedSized(
            outcome.output, std::min(last_size->load(std::memory_order_relaxed), kMaxSizeHint));
        if (!text.ok()) return TextResult("encoding tool output: " + text.error().Message(), true);
        last_size->store(text->size(), std::memory_order_relaxed);
        // Parsing a listing of a thousand records back to check it cost more
        // than building it; a record that cannot miss its schema skips that.
        if constexpr (!kUntyped && !internal::MatchesOwnSchema<Out>()) {
          if (Error err = CompiledSchemaFor<Out>().Validate(*text)) {
            return TextResult("validating tool output: " + err.Message(), true);
          }
        }
        if (result.content.empty()) {
          // An output the answer writes itself needs no copy for its text item.
          result.own_encoding = json::internal::CannotFail<Out>();
          result.content.push_back(Content{.text = result.own_encoding ? std::string() : *text});
        }
        result.structured_content = json::Raw(std::move(text).value());
        return result;
      });
}

}  // namespace pluvo::mcp::sdk
