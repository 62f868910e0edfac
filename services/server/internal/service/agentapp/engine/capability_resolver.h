// The capability resolver: which built-in MCP servers a run gets at the local bridge, with
// which bearer token and header variables, and which capabilities it announces. A project
// run gets the document, generation and asset library servers; a global run the authoring,
// asset library and project management servers; a web run (an owner account) the asset
// library, document and generation servers with the web texts.
//
//   QuorvelPluvoCapabilityResolver resolver;
//   PLUVO_ASSIGN_OR_RETURN(CapabilityResolution resolved,
//                          resolver.ResolveCapabilities(ctx, run_request));
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "packages/agent/capability.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/capability_resolution.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::agentapp::engine {

inline constexpr std::string_view kEnvAgentBridgeToken = "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN";
inline constexpr std::string_view kEnvAgentBridgeURL = "QUORVEL_PLUVO_AGENT_BRIDGE_URL";
inline constexpr std::string_view kEnvAgentSessionID = "QUORVEL_AGENT_SESSION_ID";
inline constexpr std::string_view kEnvAgentRunID = "QUORVEL_AGENT_RUN_ID";
// The selected text travels base64url-encoded (no padding): a raw line break would start a
// header of its own and non-ASCII text is not a valid header value.
inline constexpr std::string_view kEnvAgentSelectionText = "QUORVEL_PLUVO_AGENT_SELECTION_TEXT";
inline constexpr std::string_view kHeaderAgentBridgeToken = "X-Quorvel-Pluvo-Agent-Bridge-Token";
inline constexpr std::string_view kHeaderAgentBridgeURL = "X-Quorvel-Pluvo-Agent-Bridge-URL";
inline constexpr std::string_view kHeaderAgentSelectionText =
    "X-Quorvel-Pluvo-Agent-Selection-Text";
// The longest selection, in bytes before encoding, that a run's document server is sent;
// the server reads the whole selection through the document tool scope.
inline constexpr size_t kMaxSelectionHeaderBytes = 4096;

class CapabilityResolver {
 public:
  virtual ~CapabilityResolver() = default;
  [[nodiscard]] virtual Result<CapabilityResolution> ResolveCapabilities(
      const Context& ctx, const agentcontracts::AgentRunRequest& request) = 0;
};

// Holds no state; any thread may call it.
class QuorvelPluvoCapabilityResolver : public CapabilityResolver {
 public:
  [[nodiscard]] Result<CapabilityResolution> ResolveCapabilities(
      const Context& ctx, const agentcontracts::AgentRunRequest& request) override;
};

// The built-in servers as one list of "mcp" capabilities, for the settings that show the
// coding agent's MCP servers: a capability offered in both scopes is labelled "both".
[[nodiscard]] std::vector<pluvo::agent::Capability> BuiltinMCPCapabilities();

}  // namespace pluvo::service::agentapp::engine
