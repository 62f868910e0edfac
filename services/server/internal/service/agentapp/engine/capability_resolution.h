// CapabilityResolution: the capabilities a run announces, the MCP servers its engine
// connects to and the environment from which those servers take their bearer tokens and
// headers.
//
//   PLUVO_TRY(engine::ValidateCapabilityMCPEnvironment(r.capabilities, r.mcp_servers,
//                                                      r.environment));
//   engine::CapabilityResolution mine = r.Clone();
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "packages/agent/capability.h"
#include "packages/base/error.h"

namespace pluvo::service::agentapp::engine {

struct CapabilityMCPServer {
  std::string name;  // the server's key in the engine's MCP configuration
  std::string url;   // streamable-HTTP endpoint
  std::string bearer_token_env_var;
  // Header name to the name of the variable holding its value.
  std::map<std::string, std::string> env_http_headers;
  std::chrono::milliseconds startup_timeout{0};
  std::chrono::milliseconds tool_timeout{0};
  bool required = false;
  std::vector<std::string> user_interaction_tools;

  bool operator==(const CapabilityMCPServer&) const = default;
};

struct CapabilityResolution {
  std::vector<pluvo::agent::Capability> capabilities;
  std::vector<CapabilityMCPServer> mcp_servers;
  std::map<std::string, std::string> environment;

  // Every list and map is the copy's own.
  [[nodiscard]] CapabilityResolution Clone() const { return *this; }

  bool operator==(const CapabilityResolution&) const = default;
};

// Every variable a server references (its bearer token variable, then its header
// variables) must be set to a non-empty value; the first that is not fails with "MCP
// server <name> references unavailable environment variable <variable>". The
// capabilities are not consulted.
[[nodiscard]] Error ValidateCapabilityMCPEnvironment(
    const std::vector<pluvo::agent::Capability>& capabilities,
    const std::vector<CapabilityMCPServer>& servers,
    const std::map<std::string, std::string>& environment);

}  // namespace pluvo::service::agentapp::engine
