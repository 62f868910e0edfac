// The studio's two ways of serving an MCP server to a client: one server per HTTP request
// (stateless streamable HTTP), and one per process over standard input and output. A tool
// call served over HTTP ends when the HTTP request that carries it ends: the client left,
// or the application closed every request.
//
//   router.Post(path, mcp::NewStatelessHTTPHandler(factory));
//   auto [tool_ctx, release] = mcp::ToolRequestContext(ctx);   // around a tool handler
//   Error err = mcp::RunStdio(ctx, server, STDIN_FILENO, STDOUT_FILENO,
//                             "document mcp server stopped", {{"transport", "stdio"}});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/log.h"
#include "packages/httpserver/router.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/sdk/streamable_http.h"

namespace pluvo::mcp {

// Serves each request with the server the factory builds for it (none: 400 "no server
// available"). The Host check is the router's, not the handler's. An empty logger is the
// process logger.
httpserver::Handler NewStatelessHTTPHandler(sdk::ServerFactory factory,
                                            std::optional<log::Logger> logger = std::nullopt);

// The context a tool handler runs under: over HTTP, one that also ends when the carrying
// request ends; otherwise ctx itself. release stops watching and ends the derived context.
std::pair<Context, std::function<void()>> ToolRequestContext(const Context& ctx);

// Serves server over the two descriptors until the input ends, ctx ends or the connection
// fails; neither descriptor is closed. The end is logged with stop_message and fields:
// reason "eof" (no error) for a clean end of input, "completed" for an end without error,
// else at error level with the error, which is returned.
[[nodiscard]] Error RunStdio(const Context& ctx, const std::shared_ptr<sdk::Server>& server,
                             int in_fd, int out_fd, std::string_view stop_message,
                             const log::Attrs& fields);

// The error is, or wraps, the end of input, or says "EOF".
bool IsCleanEOF(const Error& err);

}  // namespace pluvo::mcp
