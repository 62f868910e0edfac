// The agent context a document MCP server takes from its environment: the spawning
// agent's session, run and bridge, and the user's current document and selection.
//
//   documentmcp::DocumentEnvConfig env =
//   documentmcp::DocumentConfigFromEnvVars(pluvo::ProcessEnv()); if (!env.session_id.empty()) { ...
//   }
#pragma once

#include <string>

#include "packages/base/env.h"

namespace pluvo::config::documentmcp {

inline constexpr char kEnvSessionID[] = "QUORVEL_PLUVO_AGENT_SESSION_ID";
inline constexpr char kEnvRunID[] = "QUORVEL_PLUVO_AGENT_RUN_ID";
inline constexpr char kEnvBridgeURL[] = "QUORVEL_PLUVO_AGENT_BRIDGE_URL";
inline constexpr char kEnvBridgeToken[] = "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN";
inline constexpr char kEnvRolePersona[] = "QUORVEL_PLUVO_ROLE_PERSONA";
inline constexpr char kEnvAgentTag[] = "QUORVEL_PLUVO_AGENT_TAG";
inline constexpr char kEnvActiveDocumentID[] = "QUORVEL_PLUVO_ACTIVE_DOCUMENT_ID";
inline constexpr char kEnvSelectionText[] = "QUORVEL_PLUVO_SELECTION_TEXT";

struct DocumentEnvConfig {
  std::string session_id;
  std::string run_id;
  std::string bridge_url;
  std::string bridge_token;  // a secret of the bridge; never logged
  std::string role_persona;
  std::string agent_tag;
  std::string active_document_id;
  std::string selection_text;
};

// Each value trimmed; unset variables give "". An empty lookup answers nothing.
DocumentEnvConfig DocumentConfigFromEnvVars(const EnvLookup& lookup);

}  // namespace pluvo::config::documentmcp
