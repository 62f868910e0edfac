// Binding the serve command's port: the preferred host and port, or, when the desktop
// shell allows it and the port is merely taken, a port the system chooses; and the
// addresses derived from what was bound.
//
//   PLUVO_ASSIGN_OR_RETURN(ServerListener bound, ListenForServer(server, "127.0.0.1", 8080,
//                                                                /*fallback=*/true));
//   PLUVO_ASSIGN_OR_RETURN(std::string host, BoundHost("127.0.0.1", bound.port));
//   std::string address = JoinHostPort(host, bound.port);        // "127.0.0.1:49152"
//   std::string bridge = AgentBridgeHost("0.0.0.0");                // "127.0.0.1"
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/httpserver/server.h"

namespace pluvo::cmd {

// "host:port", with the host in square brackets when it holds a ":".
[[nodiscard]] std::string JoinHostPort(std::string_view host, int port);

// The host child processes reach the server at: the trimmed host, with a blank host and
// the wildcard addresses ("0.0.0.0", "::", "[::]") replaced by "127.0.0.1".
[[nodiscard]] std::string AgentBridgeHost(std::string_view host);

struct ServerListener {
  int port = 0;
  bool fallback_used = false;
};

// Binds server at host and port. Only when that fails because the address is in use, the
// switch is on and the port is not 0, binds the same host at a port the system chooses
// ("binding dynamic fallback after <address> was occupied: ..." when that fails too).
// Other failures are returned as they are.
[[nodiscard]] Result<ServerListener> ListenForServer(httpserver::Server& server,
                                                     std::string_view host, int port,
                                                     bool fallback);

// The numeric address a listener on the configured host is bound to: the first address the
// host resolves to, which is the one the server binds first.
[[nodiscard]] Result<std::string> BoundHost(std::string_view host, int port);

}  // namespace pluvo::cmd
