// The in-memory transport: a client's line transport joined straight to a server, with no
// process or socket between them (a host listing a built-in server's tools). Each request
// runs on a thread of its own; replies and the server's notifications queue for Receive.
//
//   std::shared_ptr<client::Transport> pipe = sdk::ConnectInMemory(server);
//   auto session = client::Session::Connect(ctx, pipe, {"catalog", "1"});
#pragma once

#include <memory>

#include "packages/mcp/client/transport.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::mcp::sdk {

// Close cancels the requests still running and waits for them.
std::shared_ptr<client::Transport> ConnectInMemory(std::shared_ptr<Server> server);

}  // namespace pluvo::mcp::sdk
