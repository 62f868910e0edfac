/*
 * Multiplexes JSON-RPC calls from several threads over one transport. Request files a Pending
 * under a fresh id, sends the line and waits; the reader thread runs ReadLoop, and Dispatch finds
 * the Pending by the reply's id, fills it in and wakes the caller. mu_ guards the id counter, the
 * map and ended_, and is released before anything is sent or waited for. FailAll sets ended_ when
 * the transport ends or the session closes; from then on new requests fail with that error.
 */
#include "packages/mcp/client/session.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/thread_start.h"

namespace pluvo::mcp::client {
namespace {

using Json = nlohmann::ordered_json;

// The revisions whose tool listing and calls this client reads the same way.
constexpr std::array<std::string_view, 4> kKnownVersions = {"2025-11-25", "2025-06-18",
                                                            "2025-03-26", "2024-11-05"};

constexpr int kMethodNotFound = -32601;

// Dumping without indentation escapes line feeds inside strings and adds none, so a message stays
// on one line as the transport requires.
std::string Message(Json message) {
  message["jsonrpc"] = "2.0";
  return message.dump(-1, ' ', false, Json::error_handler_t::strict);
}

bool KnownVersion(std::string_view version) {
  for (std::string_view known : kKnownVersions) {
    if (known == version) return true;
  }
  return false;
}

// An absent member and one of another type both read as empty text.
std::string TextMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const Error& ErrRemote() {
  static const Error err = Sentinel("MCP server error", ErrorKind::kUnavailable);
  return err;
}

const Error& ErrSessionClosed() {
  static const Error err = Sentinel("MCP session closed", ErrorKind::kUnavailable);
  return err;
}

Session::Session(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

Session::~Session() { Close(); }

// Kept out of the constructor so that a thread that cannot start is reported as an Error. The
// thread captures this, so the session must keep its address; Connect holds it by unique_ptr.
Error Session::Start() {
  PLUVO_ASSIGN_OR_RETURN(reader_, StartThread<std::thread>([this] { ReadLoop(); }));
  return Error();
}

Result<std::unique_ptr<Session>> Session::Connect(const Context& ctx,
                                                  std::shared_ptr<Transport> transport,
                                                  const Implementation& client) {
  std::unique_ptr<Session> session(new Session(std::move(transport)));
  // The reader has to run before the first Request, since nothing else can deliver the answer to
  // initialize.
  PLUVO_TRY(session->Start());
  Json params = {{"protocolVersion", std::string(kProtocolVersion)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", client.name}, {"version", client.version}}}};
  PLUVO_ASSIGN_OR_RETURN(json::Raw answer, session->Request(ctx, "initialize", params.dump()));
  Json result = Json::parse(answer.text(), nullptr, false);
  const std::string version = result.is_object() ? TextMember(result, "protocolVersion") : "";
  // An answer that is not JSON, not an object or lacks the version leaves version empty and is
  // refused here too. A server asked for 2025-06-18 may answer 2024-11-05, which is listed and so
  // accepted.
  if (!KnownVersion(version)) {
    return Errorf("unsupported MCP protocol version %q", version);
  }
  session->protocol_version_ = version;
  PLUVO_TRY(session->transport_->Send(Message({{"method", "notifications/initialized"}})));
  return session;
}

Result<ToolPage> Session::ListTools(const Context& ctx, std::string_view cursor) {
  Json params = Json::object();
  if (!cursor.empty()) params["cursor"] = std::string(cursor);
  PLUVO_ASSIGN_OR_RETURN(json::Raw answer, Request(ctx, "tools/list", params.dump()));
  Json result = Json::parse(answer.text(), nullptr, false);
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (tools == result.end() || !tools->is_array()) return Error("invalid MCP tool listing");
  ToolPage page;
  // A null cursor counts as absent and marks the last page; any other type than text fails the
  // listing.
  if (auto next = result.find("nextCursor"); next != result.end() && !next->is_null()) {
    if (!next->is_string()) return Error("invalid MCP tool listing");
    page.next_cursor = next->get<std::string>();
  }
  for (const Json& tool : *tools) {
    if (!tool.is_object()) return Error("invalid MCP tool listing");
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) return Error("invalid MCP tool listing");
    Tool listed{.name = name->get<std::string>(),
                .description = TextMember(tool, "description"),
                .record = json::Raw(tool.dump())};
    if (auto schema = tool.find("inputSchema"); schema != tool.end()) {
      listed.input_schema = json::Raw(schema->dump());
    }
    page.tools.push_back(std::move(listed));
  }
  return page;
}

Result<json::Raw> Session::CallTool(const Context& ctx, std::string_view name,
                                    const json::Raw& arguments) {
  Json params = {{"name", std::string(name)}};
  if (!arguments.empty()) {
    // Parsing and dumping again rejects broken JSON before it is spliced into the request line,
    // and drops line feeds between tokens that would split that line.
    Json parsed = Json::parse(arguments.text(), nullptr, false);
    if (parsed.is_discarded()) return Error("invalid MCP tool arguments");
    params["arguments"] = std::move(parsed);
  }
  return Request(ctx, "tools/call", params.dump());
}

Result<json::Raw> Session::Request(const Context& ctx, std::string_view method,
                                   std::string params) {
  if (Error err = ctx.Err()) return err;
  // Shared with the map: Dispatch may have taken the entry out and still be filling it when the
  // context ends and this call returns.
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that adds the entry. FailAll sets ended_ and empties the map
    // under it as well, so a call either sees ended_ or is among those FailAll wakes.
    if (ended_) return ended_;
    id = next_id_++;
    pending_[id] = pending;
  }
  // params goes in as raw text and must be valid JSON on one line. Connect's initialize takes id
  // 1, so a first tools/list reads {"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}.
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                     ",\"method\":" + Json(std::string(method)).dump() + ",\"params\":" + params +
                     "}";
  if (Error err = transport_->Send(line)) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Errorf("%w: %w", ErrSessionClosed(), err);
  }
  if (!pending->done.WaitOrEnd(ctx)) {
    {
      std::lock_guard lock(mu_);
      // A reply that comes after this finds no entry and is dropped by Dispatch.
      pending_.erase(id);
    }
    transport_
        ->Send(Message({{"method", "notifications/cancelled"},
                        {"params", {{"requestId", id}, {"reason", "request ended"}}}}))
        .Ignore();
    return ctx.Err();
  }
  return pending->reply;
}

void Session::ReadLoop() {
  for (;;) {
    Result<std::optional<std::string>> line = transport_->Receive();
    if (!line.ok()) return FailAll(Errorf("%w: %w", ErrSessionClosed(), line.error()));
    if (!line->has_value()) return FailAll(ErrSessionClosed());
    if (!(*line)->empty()) Dispatch(**line);
  }
}

// Runs on the reader thread. A message with a method comes from the server itself, one without is
// a reply; a line that is not a JSON object is skipped and the session goes on.
void Session::Dispatch(const std::string& line) {
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  auto id = message.find("id");
  auto method = message.find("method");
  if (method != message.end()) {
    // A request of the server: only ping is offered; notifications need no answer.
    if (id == message.end()) return;
    Json answer = {{"id", *id}};
    if (method->is_string() && method->get<std::string>() == "ping") {
      answer["result"] = Json::object();
    } else {
      answer["error"] = {{"code", kMethodNotFound}, {"message", "method not found"}};
    }
    transport_->Send(Message(std::move(answer))).Ignore();
    return;
  }
  if (id == message.end() || !id->is_number_integer()) return;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;
    pending = it->second;
    // Removing the entry before firing means a second reply with the same id finds nothing, so a
    // call is completed once.
    pending_.erase(it);
  }
  if (auto result = message.find("result"); result != message.end()) {
    pending->reply = json::Raw(result->dump());
  } else {
    const Json error = message.value("error", Json::object());
    const int64_t code = error.is_object() ? error.value("code", int64_t{0}) : 0;
    const std::string text = error.is_object() ? TextMember(error, "message") : "";
    pending->reply = Errorf("%w %d: %s", ErrRemote(), code, text);
  }
  pending->done.Fire();
}

// The first cause is kept: a Close after the transport failed leaves the earlier error in ended_.
// The waiting calls are moved out under the lock and woken without it.
void Session::FailAll(const Error& err) {
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mu_);
    if (!ended_) ended_ = err;
    waiting.swap(pending_);
  }
  for (auto& [id, pending] : waiting) {
    pending->reply = err;
    pending->done.Fire();
  }
}

void Session::Close() {
  std::call_once(close_once_, [this] {
    // The transport closes first, because the reader may be blocked in Receive and the join would
    // wait for it. The FailAll after the join matters when the reader never started, as no
    // ReadLoop has then set ended_.
    transport_->Close();
    if (reader_.joinable()) reader_.join();
    FailAll(ErrSessionClosed());
  });
}

}  // namespace pluvo::mcp::client
