/*
 * Connects the MCP servers of a run plan, offers their tools to the model and carries out the
 * calls it makes. OpenRunTools binds every listed tool under a derived name, and that name is the
 * key by which ValidateToolCalls and ExecuteTool later find it. A reply is meant to be validated
 * as a whole first; each call is then executed, which may involve an approval through the event
 * sink and the interaction source. Refusals the model can react to come back as error results,
 * while broken connections, invalid calls and unknown outcomes end in an Error. RunTools owns the
 * open sessions until Close.
 */
#include "services/server/internal/service/agentapp/engine/weave/tools.h"

#include <algorithm>
#include <set>

#include "packages/agent/errors.h"
#include "packages/agent/json_schema.h"
#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/mcp/client/streamable_http.h"

namespace pluvo::service::agentapp::engine::weave {

namespace {

using pluvo::agent::Event;
using pluvo::agent::ToolEvent;

// A missing key, a value that is not a string and a non-object all give an empty string. Callers
// test for emptiness instead of handling each case.
std::string ToolText(const Json& object, const char* key) {
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works byte by byte, so a character of several UTF-8 bytes becomes as many underscores. Different
// inputs can give the same result: "a.b" and "a_b" both end as "a_b", which BindTool catches as a
// name conflict.
std::string SanitizedToolPart(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// The HTTP transport of one server's client: only the server's endpoint, re-authorised
// for every request, with the run's fixed headers. The MCP transport sends on threads of its
// own without the caller's context, so the account check runs on the run's context.
class ToolTransport final : public httpclient::Transport {
 public:
  ToolTransport(const Context& run_ctx, URL endpoint, httpclient::Headers headers,
                std::function<Error(const Context&)> authorize)
      : run_ctx_(run_ctx),
        endpoint_(std::move(endpoint)),
        headers_(std::move(headers)),
        authorize_(std::move(authorize)),
        next_(httpclient::CurlTransport()) {}

  Error RoundTrip(const Context& ctx, const httpclient::Request& request,
                  std::chrono::milliseconds timeout, httpclient::ResponseSink& sink) override {
    // Scheme, host and path must equal those of the server's endpoint, which keeps a request to
    // another address, such as a redirect target passed through here, from carrying the run's
    // credentials.
    Result<URL> target = ParseURL(request.url);
    if (!target.ok() || target->scheme != endpoint_.scheme || target->host != endpoint_.host ||
        target->path != endpoint_.path) {
      return Error("受控工具请求越界");
    }
    // A plan without an authorize function fails here instead of counting as permission. The run's
    // end is checked next, so a cancelled run reports its own error and not a lost login.
    if (!authorize_) return Error("工具运行授权不可用");
    if (run_ctx_.Done()) return run_ctx_.Err();
    if (authorize_(run_ctx_)) return Error("登录状态已失效，请重新登录");
    httpclient::Request copy = request;
    // The fixed headers are set last and replace headers of the same name in the request. The
    // request is const, hence the copy.
    for (const auto& [name, value] : headers_.entries()) copy.headers.Set(name, value);
    return next_->RoundTrip(ctx, copy, timeout, sink);
  }

 private:
  // A copy of the run's context, kept because requests may come from threads whose own context
  // knows nothing of the account.
  Context run_ctx_;
  URL endpoint_;
  httpclient::Headers headers_;
  std::function<Error(const Context&)> authorize_;
  std::shared_ptr<httpclient::Transport> next_;
};

// Checks one listed tool and adds it to both the definitions for the model and the lookup table.
// The first tool that fails makes the whole run's setup fail, so the model is not shown a partial
// catalogue.
Error BindTool(RunTools& tools, const CapabilityMCPServer& server, const std::string& capability,
               const std::shared_ptr<mcp::client::Session>& session, const mcp::client::Tool& tool,
               size_t* bound) {
  // The counter lives in the caller and runs across all pages of the list, so paging does not get
  // round the limit. Exactly kMaxToolsPerServer tools are still accepted.
  if (++*bound > kMaxToolsPerServer) return Error("受控工具目录过大");
  const std::string name = ModelToolName(server.name, tool.name);
  if (tools.tools.contains(name)) return Error("受控工具名称冲突");
  const std::string schema = tool.input_schema.text();
  if (schema.empty() || schema.size() > kMaxToolSchemaBytes ||
      !pluvo::agent::internal::JSONSchema::Compile(schema).ok()) {
    return Error("受控工具参数格式无效");
  }
  Json record = Json::parse(tool.record.text(), nullptr, false);
  // A tool counts as writing unless it says otherwise. Missing annotations, an unreadable record
  // or a hint such as the string "true" leave this false, so the tool stays subject to the
  // permission rules in ExecuteTool.
  bool read_only = false;
  if (record.is_object()) {
    auto annotations = record.find("annotations");
    if (annotations != record.end() && annotations->is_object()) {
      auto hint = annotations->find("readOnlyHint");
      read_only = hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
    }
  }
  BoundTool bound_tool{
      .definition = {.name = name, .description = tool.description, .parameters = schema},
      .native_name = tool.name,
      .capability = capability,
      .read_only = read_only,
      .interaction_only =
          std::find(server.user_interaction_tools.begin(), server.user_interaction_tools.end(),
                    tool.name) != server.user_interaction_tools.end(),
      .timeout = server.tool_timeout,
      .session = session};
  // The definition is copied before the next line moves bound_tool away; the other order would
  // store an empty one.
  tools.definitions.push_back(bound_tool.definition);
  tools.tools.emplace(name, std::move(bound_tool));
  return Error();
}

// Opens one server in three stages: match it against the plan, connect, then list its tools. The
// names set spans all servers of the run, so a second server with the same name is refused.
Error OpenServer(const Context& ctx, const CoordinatorRunPlan& plan, const URL& bridge,
                 const CapabilityMCPServer& server, std::set<std::string>& names, RunTools& tools) {
  Result<URL> url = ParseURL(server.url);
  // The server has to share scheme and host with the bridge, without user information or a
  // fragment. The raw text is searched for '#' as well, because an empty fragment leaves nothing
  // in the parsed fields.
  if (!url.ok() || url->scheme != bridge.scheme || url->host != bridge.host || url->user ||
      !url->fragment.empty() || !url->raw_fragment.empty() ||
      server.url.find('#') != std::string::npos || !names.insert(server.name).second) {
    return Error("受控工具范围与运行计划不匹配");
  }
  const pluvo::agent::Capability* capability = nullptr;
  for (const pluvo::agent::Capability& c : plan.capabilities.capabilities) {
    auto label = c.labels.find("server");
    if (c.kind == "mcp" && label != c.labels.end() && label->second == server.name) {
      capability = &c;
      break;
    }
  }
  // A server needs an mcp capability whose server label equals its name, and it must be marked
  // required. There is no path that continues a run without one of its servers.
  if (capability == nullptr || !server.required) {
    return Error("Weave 仅支持本轮必需的受控工具服务");
  }
  const auto& env = plan.capabilities.environment;
  // Variables come from the plan's environment, not from the process. An unknown variable gives an
  // empty value.
  auto value = [&](const std::string& variable) {
    auto it = env.find(variable);
    return it == env.end() ? std::string() : it->second;
  };
  httpclient::Headers headers;
  if (!server.bearer_token_env_var.empty()) {
    headers.Set("Authorization", "Bearer " + value(server.bearer_token_env_var));
  }
  for (const auto& [header, variable] : server.env_http_headers)
    headers.Set(header, value(variable));
  auto transport = mcp::client::NewStreamableHTTPTransport(
      {.url = server.url,
       .http = std::make_shared<ToolTransport>(ctx, *url, std::move(headers), plan.authorize)});
  std::shared_ptr<mcp::client::Session> session;
  {
    // The start timeout limits only the connecting; the listing below gets a fresh one. A timeout
    // of zero or less leaves just the run's own context as the limit.
    auto [connect_ctx, cancel] = server.startup_timeout.count() > 0
                                     ? WithTimeout(ctx, server.startup_timeout)
                                     : WithCancel(ctx);
    Result<std::unique_ptr<mcp::client::Session>> connected = mcp::client::Session::Connect(
        connect_ctx, transport,
        {.name = std::string(kMCPClientName), .version = std::string(kConfigurationID)});
    cancel();
    if (!connected.ok()) {
      transport->Close();
      return Error("无法连接本轮受控工具服务，请重新登录或检查服务状态");
    }
    session = std::shared_ptr<mcp::client::Session>(std::move(*connected));
  }
  // The session is recorded before its tools are read, so that OpenRunTools can close it when the
  // listing or a tool check fails.
  tools.sessions.push_back(session);
  auto [list_ctx, cancel] = server.startup_timeout.count() > 0
                                ? WithTimeout(ctx, server.startup_timeout)
                                : WithCancel(ctx);
  size_t bound = 0;
  std::string cursor;
  // One context covers all pages, so a server with many pages has to deliver them within a single
  // timeout. An empty cursor marks the last page.
  do {
    Result<mcp::client::ToolPage> page = session->ListTools(list_ctx, cursor);
    if (!page.ok()) {
      cancel();
      return Error("无法读取本轮受控工具目录");
    }
    for (const mcp::client::Tool& tool : page->tools) {
      if (Error err = BindTool(tools, server, capability->id.String(), session, tool, &bound)) {
        cancel();
        return err;
      }
    }
    cursor = page->next_cursor;
  } while (!cursor.empty());
  cancel();
  if (bound == 0) return Error("必需的受控工具服务没有可用工具");
  return Error();
}

// Shapes a refusal like an MCP tool result with isError set. ExecuteTool can then treat it like a
// server's answer, and the model reads the reason as text.
Json ErrorResult(std::string_view message) {
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = message;
  Json result = Json::object();
  result["content"] = Json::array({text});
  result["isError"] = true;
  return result;
}

Error PublishTool(const Context& ctx, pluvo::agent::EventSink& sink, std::string_view kind,
                  ToolEvent tool) {
  return sink.Publish(ctx, Event{.kind = kind, .tool = std::move(tool)});
}

}  // namespace

// Closes in the reverse order of opening. Clearing the list makes a second call do nothing; bound
// tools still hold their sessions, but those are closed.
void RunTools::Close() {
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->Close();
  sessions.clear();
}

// Server "my server" and tool "add.item" give mcp__my_server__add_item. A name that is too long
// keeps its first 47 characters, then an underscore and 16 hex digits from 8 bytes of the hash, 64
// in all. The hash covers the full name, so long names with the same beginning stay distinct.
std::string ModelToolName(std::string_view server, std::string_view tool) {
  std::string name = "mcp__" + SanitizedToolPart(server) + "__" + SanitizedToolPart(tool);
  if (name.size() <= kMaxToolNameChars) return name;
  return name.substr(0, 47) + "_" + crypto::HexEncode(crypto::Sha256(name).substr(0, 8));
}

// Either all servers of the plan are open or none: the first failure closes those already
// connected. A plan without servers gives an empty RunTools, but still needs a valid bridge
// address.
Result<std::unique_ptr<RunTools>> OpenRunTools(const Context& ctx, const CoordinatorRunPlan& plan) {
  Result<URL> bridge = ParseURL(plan.request.bridge_url);
  if (!bridge.ok() || bridge->host.empty()) return Error("受控工具地址无效");
  auto tools = std::make_unique<RunTools>();
  std::set<std::string> names;
  for (const CapabilityMCPServer& server : plan.capabilities.mcp_servers) {
    if (Error err = OpenServer(ctx, plan, *bridge, server, names, *tools)) {
      tools->Close();
      return err;
    }
  }
  return tools;
}

// Returns the calls in block order and checks nothing about them. ValidateToolCalls also uses it
// on history messages, where a message without content blocks simply has no calls.
std::vector<ToolCall> ReplyToolCalls(const Json& reply) {
  std::vector<ToolCall> calls;
  auto blocks = reply.find("content_blocks");
  if (blocks == reply.end() || !blocks->is_array()) return calls;
  for (const Json& block : *blocks) {
    if (ToolText(block, "type") != "function_tool_call") continue;
    const Json& call = block["function_tool_call"];
    calls.push_back({.call_id = ToolText(call, "call_id"),
                     .name = ToolText(call, "name"),
                     .arguments = ToolText(call, "arguments")});
  }
  return calls;
}

// Judges the whole reply before any of its tools runs, so one bad call stops the good ones too.
Error ValidateToolCalls(const HistorySnapshot& snapshot, const Json& reply, const RunTools& tools) {
  // Starts with the call ids of the history and grows with each call of the reply. An id is
  // therefore refused when it was used in an earlier turn and also when it appears twice in this
  // reply.
  std::set<std::string> seen;
  for (const Json& message : snapshot.messages) {
    for (const ToolCall& call : ReplyToolCalls(message)) seen.insert(call.call_id);
  }
  bool visible = false;
  size_t calls = 0;
  auto blocks = reply.find("content_blocks");
  if (blocks != reply.end() && blocks->is_array()) {
    for (const Json& block : *blocks) {
      const std::string type = ToolText(block, "type");
      if (type == "assistant_gen_text") {
        if (!strings::TrimSpace(ToolText(block["assistant_gen_text"], "text")).empty()) {
          visible = true;
        }
        continue;
      }
      if (type != "function_tool_call") continue;
      const Json& call = block["function_tool_call"];
      const std::string id = ToolText(call, "call_id");
      const std::string arguments = ToolText(call, "arguments");
      if (!tools.tools.contains(ToolText(call, "name")) || id.empty() || seen.contains(id) ||
          arguments.size() > kMaxToolArgumentBytes) {
        return Error("模型工具调用无效或身份重复；没有执行新工具");
      }
      // Arguments have to be a JSON object. An empty string does not parse and an array is not an
      // object, so both are refused; a tool without parameters needs {}.
      Json parsed = Json::parse(arguments, nullptr, false);
      if (!parsed.is_object()) return Error("模型工具参数必须是 JSON 对象");
      seen.insert(id);
      ++calls;
    }
  }
  if (calls > kMaxToolCallsPerReply) return Error("模型单步工具调用数量过多");
  // A reply with calls may come without text. One without calls needs text that is more than white
  // space, and reasoning alone does not count.
  if (calls == 0 && !visible) return Error("模型没有返回可见回复");
  return Error();
}

// The same run and call always give the same id, with 32 hex digits from the first 16 bytes of the
// hash. ApproveTool relies on it to match an answer to its question.
std::string ApprovalID(std::string_view run_id, std::string_view call_id) {
  std::string input(run_id);
  input += "/";
  input += call_id;
  return "weave-approval-" + crypto::HexEncode(crypto::Sha256(input).substr(0, 16));
}

// Asks the user and waits for the answer. False means the user declined or cancelled, while an
// Error means no valid decision was obtained.
Result<bool> ApproveTool(const Context& ctx, pluvo::agent::EventSink& sink, const ToolCall& call,
                         const pluvo::agent::RunRequest& request) {
  if (!request.interactions) return Error("工具确认服务不可用");
  const std::string id = ApprovalID(request.run_id.String(), call.call_id);
  Json arguments = Json::parse(call.arguments, nullptr, false);
  if (arguments.is_discarded()) return Error("工具参数不是有效 JSON");
  pluvo::agent::InteractionRequest interaction{
      .id = pluvo::agent::InteractionID(id),
      .kind = pluvo::agent::kInteractionApproval,
      .title = "允许执行此工具？",
      .prompt = "此操作将调用受控服务提供的写入工具，请确认下方参数后允许执行。",
      .labels = {{"engine", "weave"}, {"method", "confirm"}, {"item_id", call.call_id}},
      .actions = {{.id = "approve", .label = "允许"}, {.id = "reject", .label = "拒绝"}},
      .details = {{.label = "tool", .value = call.name, .format = "text"},
                  {.label = "arguments",
                   .value = arguments.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                   .format = "json"}},
      .confirm_delivery = true};
  // The request has to be published before waiting, since nobody could answer a question that was
  // not shown.
  PLUVO_TRY(sink.Publish(ctx, Event{.kind = pluvo::agent::kEventInteractionRequested,
                                    .interaction = pluvo::agent::InteractionEvent{
                                        .request = std::move(interaction)}}));
  PLUVO_ASSIGN_OR_RETURN(pluvo::agent::InteractionResponse response,
                         request.interactions->Receive(ctx));
  // An answer meant for another question ends the call with an error and is not put back. The
  // sender learns the outcome through ConfirmDelivery in both branches.
  if (response.interaction_id.String() != id) {
    response.ConfirmDelivery(pluvo::agent::ErrRunNotOwner());
    return pluvo::agent::ErrRunNotOwner();
  }
  response.ConfirmDelivery(Error());
  // Only the action "approve" on a response that was not cancelled counts as consent; an unknown
  // action is a refusal.
  return !response.cancelled && response.action_id == "approve";
}

// Runs one call and returns its result as JSON text. A refused call is still reported as started
// and then completed with status failed, so the model gets an answer to it. When an Error is
// returned, no completed event has been published.
Result<std::string> ExecuteTool(const Context& ctx, std::string_view permission,
                                const RunTools& tools, const ToolCall& call,
                                pluvo::agent::EventSink& sink, const std::function<bool()>& pending,
                                const pluvo::agent::RunRequest& request) {
  auto found = tools.tools.find(call.name);
  // The call is checked again here, before the first event, so this method does not depend on
  // ValidateToolCalls having run.
  if (found == tools.tools.end() || call.call_id.empty() ||
      call.arguments.size() > kMaxToolArgumentBytes ||
      Json::parse(call.arguments, nullptr, false).is_discarded()) {
    return Error("模型请求了未授权或无效的工具");
  }
  const BoundTool& tool = found->second;
  ToolEvent event{.call_id = call.call_id,
                  .capability_id = pluvo::agent::CapabilityID(tool.capability),
                  .name = call.name,
                  .status = "running",
                  .input = call.arguments};
  PLUVO_TRY(PublishTool(ctx, sink, pluvo::agent::kEventToolStarted, event));
  Json result;
  // Read-only tools and those that only interact with the user skip both the read-only permission
  // and the approval.
  const bool restricted = !tool.read_only && !tool.interaction_only;
  if (pending && pending()) {
    result = ErrorResult("本轮收到新的补充消息；此工具尚未执行，先处理新消息");
  } else if (permission == "read-only" && restricted) {
    result = ErrorResult("本轮仅允许只读工具");
  } else {
    bool approved = true;
    if (permission == "ask" && restricted) {
      PLUVO_ASSIGN_OR_RETURN(approved, ApproveTool(ctx, sink, call, request));
    }
    // Asked a second time because an approval can take long. A message that arrived while the user
    // was deciding goes first, even if the tool was approved.
    if (pending && pending()) {
      result = ErrorResult("工具执行前收到新补充；此工具尚未执行，先处理新消息");
    } else if (approved) {
      auto [call_ctx, cancel] =
          tool.timeout.count() > 0 ? WithTimeout(ctx, tool.timeout) : WithCancel(ctx);
      Result<json::Raw> answered =
          tool.session->CallTool(call_ctx, tool.native_name, json::Raw(call.arguments));
      cancel();
      if (!answered.ok()) {
        // If the run itself ended, its own error is returned. Otherwise the failure may be the
        // tool's timeout, after which the server might still have done the work, so the call is
        // not repeated.
        if (ctx.Done()) return ctx.Err();
        return Error("受控工具调用中断，效果可能未知；不会自动重试");
      }
      result = Json::parse(answered->text(), nullptr, false);
      if (result.is_discarded() || result.is_null()) {
        return Error("受控工具返回了空结果；不会自动重试");
      }
    } else {
      result = ErrorResult("用户未批准此工具调用");
    }
  }
  std::string encoded = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The limit applies to the serialized text, as it would enter the history. The tool has already
  // run at this point, so the error ends the call without a second attempt.
  if (encoded.size() > kMaxToolResultBytes) return Error("受控工具结果过大；不会自动重试");
  bool failed = false;
  // A result without a boolean isError counts as a success.
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) {
    failed = flag->get<bool>();
  }
  event.status = failed ? "failed" : "succeeded";
  event.output = encoded;
  PLUVO_TRY(PublishTool(ctx, sink, pluvo::agent::kEventToolCompleted, event));
  return encoded;
}

}  // namespace pluvo::service::agentapp::engine::weave
