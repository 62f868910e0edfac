#include "packages/mcp/sdk/server.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/json.h"

namespace pluvo::mcp::sdk {
namespace {

using Json = nlohmann::json;

struct InitializeResult {
  std::string protocol_version;
  pluvo::json::Raw capabilities;
  Implementation server_info;
  std::string instructions;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("protocolVersion", &InitializeResult::protocol_version),
      pluvo::json::Field("capabilities", &InitializeResult::capabilities),
      pluvo::json::Field("serverInfo", &InitializeResult::server_info),
      pluvo::json::Field("instructions", &InitializeResult::instructions, pluvo::json::kOmitEmpty));
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("tools", &ListToolsResult::tools),
      pluvo::json::Field("nextCursor", &ListToolsResult::next_cursor, pluvo::json::kOmitEmpty));
};

// Params as an object: absent params read as an empty object.
Result<Json> ParamsObject(const pluvo::json::Raw& params) {
  if (params.empty()) return Json::object();
  Json parsed = Json::parse(params.text(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return RPCError(kInvalidParams, "invalid params: an object is required");
  }
  return parsed;
}

std::string ResultReply(std::string_view id_json, const std::string& result) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kResult = R"(,"result":)";
  // Sized once: a large result is copied a single time.
  std::string reply;
  reply.reserve(kHead.size() + id_json.size() + kResult.size() + result.size() + 1);
  reply.append(kHead).append(id_json).append(kResult).append(result).append("}");
  return reply;
}

// Appends JSON text this process encoded, escaped as a JSON string's content. Such text
// holds no control characters, no < > & and no U+2028 or U+2029 (the writer escaped them
// all) and is valid UTF-8, so only quotes and backslashes need a backslash; false, leaving
// out as it was, when the text has anything else a JSON string must escape after all.
bool AppendOwnJSONEscaped(std::string& out, std::string_view text) {
  size_t marks = 0;
  bool other = false;
  for (unsigned char c : text) {
    marks += (c == '"') | (c == '\\');
    other |= (c < 0x20) | (c == '<') | (c == '>') | (c == '&');
  }
  if (other) return false;
  for (size_t at = text.find("\xE2\x80"); at != std::string_view::npos;
       at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) return false;
  }
  const size_t start = out.size();
  out.resize(start + text.size() + marks);
  char* o = out.data() + start;
  // Without a branch: the backslash is written ahead of every character and kept only
  // before a quote or a backslash; any other character overwrites it.
  for (char c : text) {
    *o = '\\';
    o += (c == '"') | (c == '\\');
    *o++ = c;
  }
  return true;
}

// A typed tool's usual answer, {"content":[{"type":"text","text":T}],"structuredContent":S}
// where T is S as text, written as the generic encoder would write it; nothing when the
// result is not that form.
std::optional<std::string> EncodeOwnOutputResult(const CallToolResult& result) {
  if (!result.own_encoding || result.is_error || result.content.size() != 1) return std::nullopt;
  const Content& item = result.content.front();
  const std::string& structured = result.structured_content.text();
  if (item.type != "text" || !item.data.empty() || !item.mime_type.empty() || structured.empty() ||
      item.text != structured) {
    return std::nullopt;
  }
  constexpr std::string_view kHead = R"({"content":[{"type":"text","text":")";
  constexpr std::string_view kMiddle = R"("}],"structuredContent":)";
  std::string out;
  out.reserve(kHead.size() + structured.size() * 2 + kMiddle.size() + 1);
  out.append(kHead);
  if (!AppendOwnJSONEscaped(out, structured)) return std::nullopt;
  out.append(kMiddle).append(structured).append("}");
  return out;
}

// The result's JSON in a buffer sized for it up front: a large listing, escaped once into
// the text item and kept once as the structured content, is not copied as it grows.
Result<std::string> EncodeCallToolResult(const CallToolResult& result) {
  if (std::optional<std::string> own = EncodeOwnOutputResult(result)) return std::move(*own);
  size_t size = result.structured_content.text().size() + 64;
  for (const Content& item : result.content) {
    size += item.text.size() + item.text.size() / 4 + item.data.size() + 64;
  }
  pluvo::json::Writer w;
  w.Reserve(size);
  pluvo::json::internal::Encode(w, result, 0);
  return std::move(w).Take();
}

constexpr std::string_view kLoggingLevels[] = {"debug", "info",     "notice", "warning",
                                               "error", "critical", "alert",  "emergency"};

Result<std::string> SetLoggingLevel(const Json& params) {
  auto level = params.find("level");
  if (level == params.end() || !level->is_string()) {
    return RPCError(kInvalidParams, "invalid params: level is required");
  }
  const std::string& name = level->get_ref<const std::string&>();
  for (std::string_view known : kLoggingLevels) {
    if (name == known) return std::string("{}");
  }
  return RPCError(kInvalidParams,
                  Sprintf("invalid params: unknown logging level %q", ClipForMessage(name)));
}

}  // namespace

std::shared_ptr<Server> Server::New(Implementation implementation, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(implementation), std::move(options)));
}

Server::Server(Implementation implementation, ServerOptions options)
    : implementation_(std::move(implementation)), options_(std::move(options)) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  if (tool.input_schema.empty()) tool.input_schema = pluvo::json::Raw(R"({"type":"object"})");
  {
    std::lock_guard lock(mu_);
    auto same = std::find_if(tools_.begin(), tools_.end(),
                             [&](const Entry& e) { return e.tool.name == tool.name; });
    if (same != tools_.end()) {
      *same = Entry{std::move(tool), std::move(handler)};
    } else {
      tools_.push_back(Entry{std::move(tool), std::move(handler)});
    }
  }
  NotifyToolsChanged();
}

void Server::RemoveTools(const std::vector<std::string>& names) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto end = std::remove_if(tools_.begin(), tools_.end(), [&](const Entry& e) {
      return std::find(names.begin(), names.end(), e.tool.name) != names.end();
    });
    removed = end != tools_.end();
    tools_.erase(end, tools_.end());
  }
  if (removed) NotifyToolsChanged();
}

void Server::AddReceivingMiddleware(Middleware middleware) {
  std::lock_guard lock(mu_);
  middleware_.push_back(std::move(middleware));
}

std::vector<Tool> Server::Tools() const {
  std::lock_guard lock(mu_);
  std::vector<Tool> tools;
  tools.reserve(tools_.size());
  for (const Entry& e : tools_) tools.push_back(e.tool);
  return tools;
}

std::shared_ptr<Connection> Server::Connect(std::function<Error(std::string_view)> send,
                                            std::string protocol_version) {
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(send),
                                                 std::move(protocol_version));
  std::lock_guard lock(mu_);
  std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
  connections_.push_back(connection);
  return connection;
}

void Server::NotifyToolsChanged() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    for (const std::weak_ptr<Connection>& c : connections_) {
      if (std::shared_ptr<Connection> connection = c.lock()) live.push_back(connection);
    }
  }
  // A peer that went away cannot be told; its transport ends on its own.
  for (const auto& connection : live) {
    connection->Notify("notifications/tools/list_changed", "").Ignore();
  }
}

Result<std::string> Server::Dispatch(const Context& ctx, std::string_view method,
                                     const pluvo::json::Raw& params) {
  std::vector<Middleware> chain;
  {
    std::lock_guard lock(mu_);
    chain = middleware_;
  }
  MethodHandler handler = [this](const Context& c, std::string_view m, const pluvo::json::Raw& p) {
    return HandleMethod(c, m, p);
  };
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(std::move(handler));
  return handler(ctx, method, params);
}

Result<std::string> Server::HandleMethod(const Context& ctx, std::string_view method,
                                         const pluvo::json::Raw& params) {
  if (method == "initialize") return Initialize(params);
  if (method == "ping") return std::string("{}");
  if (method == "logging/setLevel") {
    PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
    return SetLoggingLevel(object);
  }
  if (method == "tools/list") return ListTools(params);
  if (method == "tools/call") return CallTool(ctx, params);
  return RPCError(kMethodNotFound, Sprintf("method %q not found", ClipForMessage(method)));
}

Result<std::string> Server::Initialize(const pluvo::json::Raw& params) const {
  PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
  std::string requested;
  if (auto it = object.find("protocolVersion"); it != object.end() && it->is_string()) {
    requested = it->get<std::string>();
  }
  bool has_tools = false;
  {
    std::lock_guard lock(mu_);
    has_tools = !tools_.empty();
  }
  InitializeResult result{
      .protocol_version = NegotiateProtocolVersion(requested),
      .capabilities = pluvo::json::Raw(has_tools ? R"({"logging":{},"tools":{"listChanged":true}})"
                                                 : R"({"logging":{}})"),
      .server_info = implementation_,
      .instructions = options_.instructions,
  };
  return pluvo::json::MarshalChecked(result);
}

Result<std::string> Server::ListTools(const pluvo::json::Raw& params) const {
  PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
  size_t start = 0;
  if (auto it = object.find("cursor"); it != object.end() && !it->is_null()) {
    const std::string cursor = it->is_string() ? it->get<std::string>() : std::string();
    size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(cursor, &used);
    } catch (...) {
      used = 0;
    }
    if (cursor.empty() || used != cursor.size()) {
      return RPCError(kInvalidParams, Sprintf("invalid cursor %q", ClipForMessage(cursor)));
    }
    start = value;
  }
  ListToolsResult result;
  {
    std::lock_guard lock(mu_);
    const size_t page = std::max<size_t>(options_.page_size, 1);
    for (size_t i = start; i < tools_.size() && i < start + page; ++i) {
      result.tools.push_back(tools_[i].tool);
    }
    if (start + page < tools_.size()) result.next_cursor = std::to_string(start + page);
  }
  return pluvo::json::MarshalChecked(result);
}

Result<std::string> Server::CallTool(const Context& ctx, const pluvo::json::Raw& params) const {
  PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) {
    return RPCError(kInvalidParams, "invalid params: the tool name is required");
  }
  CallToolRequest request{.name = name->get<std::string>()};
  if (auto args = object.find("arguments"); args != object.end() && !args->is_null()) {
    if (!args->is_object())
      return RPCError(kInvalidParams, "invalid params: arguments must be an object");
    request.arguments =
        pluvo::json::Raw(args->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  ToolHandler handler;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : tools_) {
      if (e.tool.name == request.name) handler = e.handler;
    }
  }
  if (!handler)
    return RPCError(kInvalidParams, Sprintf("unknown tool %q", ClipForMessage(request.name)));
  PLUVO_ASSIGN_OR_RETURN(CallToolResult result, handler(ctx, request));
  return EncodeCallToolResult(result);
}

Connection::Connection(std::shared_ptr<Server> server, std::function<Error(std::string_view)> send,
                       std::string protocol_version)
    : server_(std::move(server)),
      send_(std::move(send)),
      protocol_version_(std::move(protocol_version)) {}

std::optional<std::string> Connection::Handle(const Context& ctx, std::string_view message) {
  // The transports bound their frames themselves; this bound only keeps the decoder's.
  return Handle(ctx, DecodeIncoming(message, message.size()));
}

std::optional<std::string> Connection::Handle(const Context& ctx, const Incoming& incoming) {
  if (incoming.error_code != 0) return ErrorResponse("", incoming.error_code, incoming.error);
  if (!incoming.batch) return Handle(ctx, incoming.messages.front());
  if (!AcceptsBatches()) {
    return ErrorResponse("", kInvalidRequest,
                         "Invalid Request: batches are not allowed in this protocol revision");
  }
  std::string replies;
  for (const Message& message : incoming.messages) {
    if (std::optional<std::string> reply = Handle(ctx, message)) {
      replies += replies.empty() ? "[" : ",";
      replies += *reply;
    }
  }
  if (replies.empty()) return std::nullopt;
  return replies + "]";
}

std::optional<std::string> Connection::Handle(const Context& ctx, const Message& message) {
  switch (message.kind) {
    case Message::Kind::kInvalid:
      return ErrorResponse(message.id, message.error_code, message.error);
    case Message::Kind::kReply:
      return std::nullopt;  // this server sends no requests
    case Message::Kind::kNotification:
      if (message.method == "notifications/cancelled") {
        Json object =
            Json::parse(message.params.empty() ? "{}" : message.params.text(), nullptr, false);
        if (object.is_object() && object.contains("requestId")) {
          std::lock_guard lock(mu_);
          if (auto it = running_.find(object["requestId"].dump()); it != running_.end()) {
            it->second(Error("request cancelled by the client"));
          }
        }
      }
      return std::nullopt;
    case Message::Kind::kRequest:
      return Admit(ctx, message)();
  }
  return std::nullopt;
}

std::function<std::optional<std::string>()> Connection::Admit(const Context& ctx, Message request) {
  auto [request_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    running_[request.id] = cancel;
  }
  return [this, request = std::move(request), request_ctx = request_ctx,
          cancel = cancel]() -> std::optional<std::string> {
    // A call cancelled while it waited for a worker never starts its method.
    Result<std::string> result =
        request_ctx.Done()
            ? Result<std::string>(RPCError(kInternalError, request_ctx.Err().Message()))
            : server_->Dispatch(request_ctx, request.method, request.params);
    {
      std::lock_guard lock(mu_);
      running_.erase(request.id);
    }
    cancel();
    if (!result.ok()) {
      return ErrorResponse(request.id, RPCErrorCode(result.error()), result.error().Message());
    }
    if (request.method == "initialize") {
      Json answer = Json::parse(*result, nullptr, false);
      if (answer.is_object() && answer.contains("protocolVersion") &&
          answer["protocolVersion"].is_string()) {
        std::lock_guard lock(mu_);
        protocol_version_ = answer["protocolVersion"].get<std::string>();
      }
    }
    return ResultReply(request.id, *result);
  };
}

bool Connection::AcceptsBatches() const {
  std::lock_guard lock(mu_);
  return AllowsBatches(protocol_version_);
}

Error Connection::Notify(std::string_view method, std::string_view params_json) {
  Json note = {{"jsonrpc", "2.0"}, {"method", method}};
  std::string text = note.dump();
  if (!params_json.empty()) {
    text.pop_back();
    text += R"(,"params":)" + std::string(params_json) + "}";
  }
  return send_ ? send_(text) : Error();
}

void Connection::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, cancel] : running_) cancel();
}

}  // namespace pluvo::mcp::sdk
