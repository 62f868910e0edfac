// The host side of plug-in tool calls: host services called by method name (a host service
// id, a slash and the operation), optionally streaming events; one host per tool call; and
// the executor that runs a tool.
//
//   Result<json::Raw> out = host.Call(ctx, "connection-store@1/list", json::Raw("{}"));
//   ToolExecutorFunc run([](const Context& ctx, const ToolRequest& r) { ... });
//   PLUVO_ASSIGN_OR_RETURN(ToolResult result, run.Execute(ctx, request));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"

namespace pluvo::modelplugins::pluginapi {

class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual Result<json::Raw> Call(const Context& ctx, std::string_view method,
                                 const json::Raw& input) = 0;
};

// Receives the events of one call in order; an error ends the call.
using ToolEventFunc = std::function<Error(const json::Raw& event)>;

// A host that can deliver a call's events as they happen. Hosts that offer it derive from
// both interfaces.
class StreamingToolHost {
 public:
  virtual ~StreamingToolHost() = default;
  virtual Result<json::Raw> CallWithEvents(const Context& ctx, std::string_view method,
                                           const json::Raw& input, const ToolEventFunc& emit) = 0;
};

// A host valid for one tool call, and the release to run once the call is over.
struct ToolCallHost {
  std::shared_ptr<ToolHost> host;
  std::function<void()> release;
};

class InvocationHost {
 public:
  virtual ~InvocationHost() = default;
  virtual Result<ToolCallHost> BeginToolCall(const Context& ctx, std::string_view plugin_id) = 0;
};

struct ToolScope {
  std::string project_id;  // empty in the global scope
  std::string session_id;
  std::string run_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &ToolScope::project_id, json::kOmitEmpty),
      json::Field("sessionId", &ToolScope::session_id), json::Field("runId", &ToolScope::run_id));
};

struct ToolRequest {
  std::string id;  // the tool called
  json::Raw arguments;
  ToolScope scope;
  std::map<std::string, std::string> values;  // the plug-in's configuration values
  std::shared_ptr<ToolHost> host;             // host side only, never in JSON

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ToolRequest::id), json::Field("arguments", &ToolRequest::arguments),
      json::Field("scope", &ToolRequest::scope),
      json::Field("values", &ToolRequest::values, json::kOmitEmpty));
};

struct ToolResult {
  std::string text;
  json::Raw data;
  bool is_error = false;
  json::Raw mcp;  // a complete MCP tool result passed through

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("text", &ToolResult::text),
                      json::Field("data", &ToolResult::data, json::kOmitEmpty),
                      json::Field("isError", &ToolResult::is_error, json::kOmitEmpty),
                      json::Field("mcp", &ToolResult::mcp, json::kOmitEmpty));
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual Result<ToolResult> Execute(const Context& ctx, const ToolRequest& request) = 0;
};

// A plain function as a ToolExecutor.
class ToolExecutorFunc : public ToolExecutor {
 public:
  using Func = std::function<Result<ToolResult>(const Context&, const ToolRequest&)>;
  explicit ToolExecutorFunc(Func func) : func_(std::move(func)) {}
  Result<ToolResult> Execute(const Context& ctx, const ToolRequest& request) override {
    return func_(ctx, request);
  }

 private:
  Func func_;
};

}  // namespace pluvo::modelplugins::pluginapi
