// The stdio transport: newline-delimited JSON-RPC messages over two descriptors. Tool calls
// run on a bounded pool of worker threads so that a slow tool does not hold up the peer's
// other messages (which are answered as they are read), and a cancellation notification
// reaches the call it names: one still waiting for a worker gives its place in the queue
// back at once, and no call the peer cancelled is answered. Calls past the pool's queue are
// refused with kServerBusy. Neither descriptor is closed.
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

// The longest message line read; a longer one is skipped to its end and answered with an
// invalid-request error.
inline constexpr size_t kMaxStdioLine = 32u << 20;

struct StdioOptions {
  size_t workers = 16;  // tool calls that run at once
  size_t queue = 64;    // tool calls that wait for a worker; past them calls are refused
  size_t max_line = kMaxStdioLine;
};

// Serves until the input ends (ErrEOF), ctx ends (its error) or reading or writing fails.
// Requests still running or waiting are cancelled and waited for before it returns.
[[nodiscard]] Error ServeStdio(const Context& ctx, const std::shared_ptr<Server>& server, int in_fd,
                               int out_fd, StdioOptions options = {});

}  // namespace pluvo::mcp::sdk
