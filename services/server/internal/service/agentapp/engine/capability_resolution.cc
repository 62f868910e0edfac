/*
 * Collects the variable names that each MCP server refers to and looks them up in the run's
 * environment map, stopping at the first one it cannot use.
 */
#include "services/server/internal/service/agentapp/engine/capability_resolution.h"

#include "packages/base/format.h"

namespace pluvo::service::agentapp::engine {

Error ValidateCapabilityMCPEnvironment(const std::vector<pluvo::agent::Capability>&,
                                       const std::vector<CapabilityMCPServer>& servers,
                                       const std::map<std::string, std::string>& environment) {
  auto available = [&](const std::string& name) {
    auto it = environment.find(name);
    return it != environment.end() && !it->second.empty();
  };
  for (const CapabilityMCPServer& server : servers) {
    std::vector<std::string> referenced;
    if (!server.bearer_token_env_var.empty()) referenced.push_back(server.bearer_token_env_var);
    // The map's keys are header names and its values are variable names. Iteration follows key
    // order, so the missing variable that gets reported does not change between calls.
    for (const auto& [header, variable] : server.env_http_headers) referenced.push_back(variable);
    for (const std::string& variable : referenced) {
      if (!available(variable)) {
        return Errorf("MCP server %s references unavailable environment variable %s", server.name,
                      variable);
      }
    }
  }
  return Error();
}

}  // namespace pluvo::service::agentapp::engine
