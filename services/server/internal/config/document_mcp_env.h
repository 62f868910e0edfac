// The agent context a document MCP server takes from its environment: the spawning
// agent's session, run and bridge, and the user's current document and selection. The MCP
// frame owns it; the configuration reads it under these names.
//
//   documentmcp::DocumentEnvConfig env =
//   documentmcp::DocumentConfigFromEnvVars(pluvo::ProcessEnv()); if (!env.session_id.empty()) { ...
//   }
#pragma once

#include "packages/mcp/document_config.h"

namespace pluvo::config::documentmcp {

using mcp::kEnvActiveDocumentID;
using mcp::kEnvAgentTag;
using mcp::kEnvBridgeToken;
using mcp::kEnvBridgeURL;
using mcp::kEnvRolePersona;
using mcp::kEnvRunID;
using mcp::kEnvSelectionText;
using mcp::kEnvSessionID;

using DocumentEnvConfig = mcp::DocumentConfig;

// Each value trimmed; unset variables give "". An empty lookup answers nothing.
using mcp::DocumentConfigFromEnvVars;

}  // namespace pluvo::config::documentmcp
