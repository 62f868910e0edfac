// Session: an MCP client session over a line transport (JSON-RPC 2.0, one message per
// line). Connect performs the initialisation handshake; ListTools reads one page of the
// server's tool listing and CallTool calls a tool. Calls from several threads are
// multiplexed over the one transport: a reader thread hands each reply to the call that
// waits for it, answers the server's pings and ignores its notifications. A call whose
// context ends is abandoned (the server is told with a cancellation notification).
//
//   PLUVO_ASSIGN_OR_RETURN(auto session, Session::Connect(ctx, transport, {"host", "1"}));
//   PLUVO_ASSIGN_OR_RETURN(ToolPage page, session->ListTools(ctx, ""));
//   PLUVO_ASSIGN_OR_RETURN(json::Raw result, session->CallTool(ctx, "echo", args));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/mcp/client/transport.h"
#include "packages/mcp/sdk/protocol.h"

namespace pluvo::mcp::client {

// The protocol revision this client asks for; older revisions a server answers with are
// accepted as long as they are known.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// The client's name and version, as the initialisation handshake names it.
using Implementation = ::pluvo::mcp::sdk::Implementation;

// One listed tool: the fields a host reads, and the record exactly as the server sent it.
struct Tool {
  std::string name;
  std::string description;
  json::Raw input_schema;  // the inputSchema member as sent; empty when absent
  json::Raw record;
};

struct ToolPage {
  std::vector<Tool> tools;
  std::string next_cursor;  // empty on the last page
};

// The server answered a request with a JSON-RPC error.
const Error& ErrRemote();
// The transport ended, or the session was closed.
const Error& ErrSessionClosed();

class Session {
 public:
  // Sends initialize, checks the answer and sends the initialized notification. The
  // session owns the transport from here on.
  [[nodiscard]] static Result<std::unique_ptr<Session>> Connect(
      const Context& ctx, std::shared_ptr<Transport> transport, const Implementation& client);
  ~Session();  // Close()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the server said it speaks, from its initialisation answer.
  const std::string& ProtocolVersion() const { return protocol_version_; }

  // tools/list from cursor (empty: the first page).
  [[nodiscard]] Result<ToolPage> ListTools(const Context& ctx, std::string_view cursor);
  // tools/call with arguments (a JSON object, passed on as given); the call's result
  // object as the server sent it.
  [[nodiscard]] Result<json::Raw> CallTool(const Context& ctx, std::string_view name,
                                           const json::Raw& arguments);

  // Once, from any thread: closes the transport, fails the calls that wait and joins the
  // reader.
  void Close();

 private:
  struct Pending {
    OneShot done;
    Result<json::Raw> reply = Error("no reply");
  };

  explicit Session(std::shared_ptr<Transport> transport);
  [[nodiscard]] Error Start();
  // Sends a request whose params member is the JSON text params, and waits for its result.
  Result<json::Raw> Request(const Context& ctx, std::string_view method, std::string params);
  void ReadLoop();
  void Dispatch(const std::string& line);
  void FailAll(const Error& err);

  std::shared_ptr<Transport> transport_;
  std::string protocol_version_;
  std::mutex mu_;
  int64_t next_id_ = 1;                                  // guarded by mu_
  std::map<int64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  Error ended_;                                          // guarded by mu_
  std::once_flag close_once_;
  std::thread reader_;
};

}  // namespace pluvo::mcp::client
