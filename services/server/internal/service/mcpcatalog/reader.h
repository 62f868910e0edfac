// The MCP tool-list reader of the settings pages: connects to one MCP server as a client
// named "pluvo-tool-inspector", follows the listing's cursors to the end, checks the list
// and answers it sorted by name. It never calls a tool. The server may be one of this
// process (in memory), one behind a transport the caller made (streamable HTTP), or a
// command whose child process never outlives the read.
//
//   PLUVO_ASSIGN_OR_RETURN(Catalog tools, mcpcatalog::ReadServer(ctx, server));
//   PLUVO_ASSIGN_OR_RETURN(Catalog tools, mcpcatalog::ReadCommand(ctx, {.path = node,
//                                             .args = {"server.js"}, .env = env}));
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/mcp/client/process_transport.h"
#include "packages/mcp/client/session.h"
#include "packages/mcp/client/transport.h"
#include "packages/mcp/sdk/server.h"

namespace pluvo::service::mcpcatalog {

inline constexpr std::string_view kInspectorName = "pluvo-tool-inspector";
inline constexpr std::string_view kInspectorVersion = "1";
inline constexpr size_t kMaxTools = 2048;
// The tools' JSON records together.
inline constexpr size_t kMaxBytes = 8388608;

// The tools as the server described them, sorted by name (byte order); the settings
// route answers them as {"tools": [...]}.
using Catalog = std::vector<mcp::client::Tool>;

// Every failure of a read, tested by identity; its cause is not passed on.
const Error& ErrToolsUnavailable();
// No such server in the source asked for; the catalog's callers answer it, the reader never.
const Error& ErrServerNotFound();
// An empty or repeated tool name, or more than kMaxTools tools: wraps ErrToolsUnavailable.
[[nodiscard]] Error InvalidToolList();

// Pages through tools/list over an open session.
[[nodiscard]] Result<Catalog> Read(const Context& ctx, mcp::client::Session& session);
// Connects over the transport, reads, and closes the session whatever the result.
[[nodiscard]] Result<Catalog> ReadTransport(const Context& ctx,
                                            std::shared_ptr<mcp::client::Transport> transport);
// Connects to a server of this process through an in-memory pipe.
[[nodiscard]] Result<Catalog> ReadServer(const Context& ctx,
                                         std::shared_ptr<mcp::sdk::Server> server);
// Starts the command in a process group of its own (the end of ctx kills the group) and
// reads over its standard streams; the group is killed and the child reaped before it
// answers.
[[nodiscard]] Result<Catalog> ReadCommand(const Context& ctx, mcp::client::Command command);

}  // namespace pluvo::service::mcpcatalog
