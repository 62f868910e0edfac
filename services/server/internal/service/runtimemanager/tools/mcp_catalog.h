// The tool catalog of an MCP server started as a command: the command runs in a process
// group of its own (the end of the context kills the group), an MCP client named
// "pluvo-tool-inspector" connects over its standard streams and follows the listing's
// cursors to the end, then the group is killed and the process reaped. The tool listings of
// the settings pages share its errors and limits.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<mcp::client::Tool> tools,
//                          ReadCommand(ctx, {.path = "/usr/bin/node", .args = {"server.js"},
//                                            .env = env}));
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/client/session.h"
#include "packages/tools/pluginhost/tool_process.h"

namespace pluvo::service::runtimemanager::tools {

inline constexpr std::string_view kToolInspectorName = "pluvo-tool-inspector";
inline constexpr std::string_view kToolInspectorVersion = "1";
inline constexpr size_t kMaxCatalogTools = 2048;
// The tools' JSON records together.
inline constexpr size_t kMaxCatalogBytes = 8388608;

// Starting or listing fails with the tools-unavailable error; an empty or repeated tool
// name, or more than kMaxCatalogTools tools, with it and "工具清单无效或过大 / invalid or
// oversized tool list". The tools are sorted by name.
[[nodiscard]] Result<std::vector<mcp::client::Tool>> ReadCommand(
    const Context& ctx, ::pluvo::tools::pluginhost::ToolProcessOptions command);

}  // namespace pluvo::service::runtimemanager::tools
