// Server: an MCP server (JSON-RPC 2.0): initialize, ping, logging/setLevel, tools/list
// with cursors and tools/call, behind a chain of receiving middlewares. A transport
// connects to it and hands it each message it receives; the connection answers requests
// and carries the server's notifications (the tool list changed). Methods may run on
// several threads at once; a request whose context ends, or that the peer cancels, sees
// its context cancelled.
//
//   auto server = sdk::Server::New({"host", "1.0.0"}, {.instructions = "Use echo."});
//   server->AddTool(tool, [](const Context& ctx, const sdk::CallToolRequest& req) {
//     return Result<sdk::CallToolResult>(sdk::TextResult("done"));
//   });
//   auto conn = server->Connect([&](std::string_view message) { return out.Write(message); });
//   std::optional<std::string> reply = conn->Handle(ctx, line);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/protocol.h"

namespace pluvo::mcp::sdk {

// A request's method handler: the params (JSON text; empty when the request had none) to
// the result's JSON text, or an error (RPCError for a code of its own).
using MethodHandler = std::function<Result<std::string>(const Context& ctx, std::string_view method,
                                                        const json::Raw& params)>;
// Wraps the rest of the chain; the first middleware added runs first.
using Middleware = std::function<MethodHandler(MethodHandler next)>;
using ToolHandler =
    std::function<Result<CallToolResult>(const Context& ctx, const CallToolRequest& req)>;

struct ServerOptions {
  std::string instructions;  // sent with the initialize answer when not empty
  size_t page_size = 1000;   // tools per tools/list page
};

class Connection;

// The id (as JSON text) of the request a "notifications/cancelled" message names; none for
// any other message.
std::optional<std::string> CancelledRequestID(const Message& message);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Implementation implementation, ServerOptions options = {});

  // Adds a tool or replaces the one of the same name.
  void AddTool(Tool tool, ToolHandler handler);
  // Removes the named tools; connected peers are told the list changed.
  void RemoveTools(const std::vector<std::string>& names);
  void AddReceivingMiddleware(Middleware middleware);

  std::vector<Tool> Tools() const;
  const Implementation& implementation() const { return implementation_; }
  const ServerOptions& options() const { return options_; }

  // A connection whose outgoing messages (notifications) go to send. protocol_version is the
  // revision the transport already knows is in force (empty: none yet; initialize sets it).
  std::shared_ptr<Connection> Connect(std::function<Error(std::string_view message)> send,
                                      std::string protocol_version = {});

 private:
  friend class Connection;
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  Server(Implementation implementation, ServerOptions options);
  void NotifyToolsChanged();
  // The request through the middleware chain to the method itself.
  Result<std::string> Dispatch(const Context& ctx, std::string_view method,
                               const json::Raw& params);
  Result<std::string> HandleMethod(const Context& ctx, std::string_view method,
                                   const json::Raw& params);
  Result<std::string> Initialize(const json::Raw& params) const;
  Result<std::string> ListTools(const json::Raw& params) const;
  Result<std::string> CallTool(const Context& ctx, const json::Raw& params) const;

  const Implementation implementation_;
  const ServerOptions options_;
  mutable std::mutex mu_;
  std::vector<Entry> tools_;                            // guarded by mu_; in order added
  std::vector<Middleware> middleware_;                  // guarded by mu_
  std::vector<std::weak_ptr<Connection>> connections_;  // guarded by mu_
};

class Connection {
 public:
  Connection(std::shared_ptr<Server> server, std::function<Error(std::string_view)> send,
             std::string protocol_version = {});

  // Handles one frame (a message, or a batch where the revision allows): a request gives
  // its reply, a batch the array of its replies, a notification or a reply from the peer
  // none; a message the decoder refused gives its error answer. ctx bounds the requests.
  std::optional<std::string> Handle(const Context& ctx, std::string_view message);
  std::optional<std::string> Handle(const Context& ctx, const Incoming& incoming);
  std::optional<std::string> Handle(const Context& ctx, const Message& message);
  // Admits a request to run later, on any thread: from now on the peer's cancellation and
  // CancelAll reach it, also while it waits. The returned call must be run once; it answers
  // the reply, without running the method when the request was cancelled before it ran, and
  // none at all for a request the peer cancelled, as the protocol has it.
  std::function<std::optional<std::string>()> Admit(const Context& ctx, Message request);
  // Whether a batch is served under the revision in force.
  bool AcceptsBatches() const;
  // Sends a notification to the peer.
  Error Notify(std::string_view method, std::string_view params_json);
  // Cancels every request still running.
  void CancelAll();

 private:
  std::shared_ptr<Server> server_;
  std::function<Error(std::string_view)> send_;
  mutable std::mutex mu_;
  struct Running {
    CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> by_peer;  // the peer cancelled it: no reply goes out
  };
  std::map<std::string, Running> running_;  // guarded by mu_; by request id text
  std::string protocol_version_;            // guarded by mu_
};

}  // namespace pluvo::mcp::sdk
