// The stdio transport: newline-delimited JSON-RPC messages over two descriptors. Each
// request runs on a thread of its own so that a slow tool does not hold up the peer's other
// messages, and a cancellation notification reaches the request it names. Neither
// descriptor is closed.
//
//   Error err = sdk::ServeStdio(ctx, server, STDIN_FILENO, STDOUT_FILENO);
//   if (Is(err, sdk::ErrEOF())) { /* the peer closed its end */ }
#pragma once

#include <cstddef>
#include <memory>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::mcp::sdk {

// The input ended cleanly.
const Error& ErrEOF();  // "EOF"

// The longest message line read; a longer one fails the connection.
inline constexpr size_t kMaxStdioLine = 32u << 20;

// Serves until the input ends (ErrEOF), ctx ends (its error) or reading or writing fails.
// Requests still running are cancelled and waited for before it returns.
[[nodiscard]] Error ServeStdio(const Context& ctx, const std::shared_ptr<Server>& server, int in_fd,
                               int out_fd);

}  // namespace pluvo::mcp::sdk
