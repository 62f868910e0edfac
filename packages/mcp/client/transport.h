// Transport: the line channel an MCP client session speaks over, one JSON-RPC message per
// line. The stdio transport of a child process writes to its standard input and reads its
// standard output; tests may give any other pair of streams.
//
//   class ChildTransport : public mcp::client::Transport { ... };
//   auto session = mcp::client::Session::Connect(ctx, transport, {"host", "1"});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::mcp::client {

class Transport {
 public:
  virtual ~Transport() = default;
  // One message, without its line feed; may be called from several threads at once.
  [[nodiscard]] virtual Error Send(std::string_view message) = 0;
  // The next message without its line feed, or nullopt once the peer closed the stream.
  // Called by one reader thread only; bounds its lines itself.
  [[nodiscard]] virtual Result<std::optional<std::string>> Receive() = 0;
  // Ends the channel: a Receive that waits returns soon after.
  virtual void Close() = 0;
};

}  // namespace pluvo::mcp::client
