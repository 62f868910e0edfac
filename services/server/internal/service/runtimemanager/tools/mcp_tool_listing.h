// How one configured MCP server is reached to list its tools: the values of its entry with
// environment references expanded, then either the command of a stdio server or the URL
// and headers of a streamable-HTTP server. References never reach the server's own secrets
// (ServerOwnVariable), a stdio command sees only the allow-listed environment and its
// own variables, and headers travel only over https or to a loopback address.
//
//   PLUVO_ASSIGN_OR_RETURN(PiMCPConfigEntry expanded, ExpandMCPEntry(entry, ProcessEnv()));
//   PLUVO_ASSIGN_OR_RETURN(auto command, PrepareStdioListing(expanded, ProcessEnv()));
//   PLUVO_ASSIGN_OR_RETURN(auto tools, ReadCommand(ctx, std::move(command)));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/env.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "packages/tools/pluginhost/tool_process.h"
#include "services/server/internal/service/runtimemanager/tools/mcp_config.h"

namespace pluvo::service::runtimemanager::runtimetools {

// The value with each $NAME and ${NAME} replaced by the variable from env. Refused (an
// error) when its trimmed form begins with "!", when a variable is unset or one of the
// server's own, and for a "${" without its "}".
[[nodiscard]] Result<std::string> ExpandMCPValue(std::string_view value, const EnvLookup& env);

// The entry with its env values, url and headers values expanded.
[[nodiscard]] Result<PiMCPConfigEntry> ExpandMCPEntry(PiMCPConfigEntry entry, const EnvLookup& env);

// The first executable file of that name in the directories of path_list (a name with a
// "/" is not looked up).
[[nodiscard]] Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

// The command of an expanded stdio entry: the executable (a bare name looked up on the
// server's PATH), its arguments unchanged, the working directory and the allow-listed
// environment with the entry's variables laid over it.
[[nodiscard]] Result<tools::pluginhost::ToolProcessOptions> PrepareStdioListing(
    const PiMCPConfigEntry& entry, const EnvLookup& env);

struct HTTPListing {
  std::string url;
  httpclient::Headers headers;  // canonical names
};
// The endpoint and headers of an expanded HTTP entry: an http(s) URL with a host and no
// user information; headers, header variables and the bearer token's variable resolved.
[[nodiscard]] Result<HTTPListing> PrepareHTTPListing(const PiMCPConfigEntry& entry,
                                                     const EnvLookup& env);

// "content-type" -> "Content-Type"; a name with other than token characters stays as is.
[[nodiscard]] std::string CanonicalHeaderName(std::string_view name);

}  // namespace pluvo::service::runtimemanager::runtimetools
