// mcp generation: the generation MCP server of one project over standard input and output,
// served from a whole application started without background workers. Nothing listens: the
// application serves no HTTP here, and standard output carries only the protocol.
//
//   app::Config config = GenerationMCPAppConfig(server_config);
//   Error err = RunGenerationMCP(ctx, project, STDIN_FILENO, STDOUT_FILENO, config, lookup);
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/error.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/config/server_config.h"

namespace pluvo::cmd {

// The application configuration of the command: databases, storage, workspace, generation
// settings and tools from the server configuration; everything that belongs to serving
// (sidecar token, edition, runtime directory, online roots, bridge URL) left zero. The bridge
// token stays blank, so the application draws a random one of its own.
[[nodiscard]] app::Config GenerationMCPAppConfig(const config::ServerConfig& cfg,
                                                 const EnvLookup& lookup);

// Starts the application, serves the server until the input ends, and closes the application
// within 5 seconds; the serving failure and the close failure are joined.
[[nodiscard]] Error RunGenerationMCP(const Context& ctx, std::string_view project_id, int in_fd,
                                     int out_fd, app::Config config, const EnvLookup& lookup);

}  // namespace pluvo::cmd
