// DocumentConfig: the agent context one MCP server instance serves (session, run, the way
// back to the running server, persona, tag, the open document and the selected text), as
// a stdio MCP command reads it from its environment or an HTTP MCP request carries it in
// its query and headers.
//
//   mcp::DocumentConfig env = mcp::DocumentConfigFromEnvVars(pluvo::ProcessEnv());
//   mcp::DocumentConfig http = mcp::DocumentConfigFromHTTPRequest(req, bridge_url, token);
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "packages/base/env.h"
#include "packages/httpserver/request.h"

namespace pluvo::mcp {

inline constexpr char kEnvSessionID[] = "QUORVEL_PLUVO_AGENT_SESSION_ID";
inline constexpr char kEnvRunID[] = "QUORVEL_PLUVO_AGENT_RUN_ID";
inline constexpr char kEnvBridgeURL[] = "QUORVEL_PLUVO_AGENT_BRIDGE_URL";
inline constexpr char kEnvBridgeToken[] = "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN";
inline constexpr char kEnvRolePersona[] = "QUORVEL_PLUVO_ROLE_PERSONA";
inline constexpr char kEnvAgentTag[] = "QUORVEL_PLUVO_AGENT_TAG";
inline constexpr char kEnvActiveDocumentID[] = "QUORVEL_PLUVO_ACTIVE_DOCUMENT_ID";
inline constexpr char kEnvSelectionText[] = "QUORVEL_PLUVO_SELECTION_TEXT";

inline constexpr char kHeaderBridgeURL[] = "X-Quorvel-Pluvo-Agent-Bridge-URL";
inline constexpr char kHeaderBridgeToken[] = "X-Quorvel-Pluvo-Agent-Bridge-Token";
inline constexpr char kHeaderSelectionText[] = "X-Quorvel-Pluvo-Agent-Selection-Text";

struct DocumentConfig {
  std::string session_id;
  std::string run_id;
  std::string bridge_url;
  std::string bridge_token;  // a secret of the bridge; never logged
  std::string role_persona;
  std::string agent_tag;
  std::string active_document_id;
  std::string selection_text;
};

// The first of the variables whose value is not blank, trimmed; empty when none is.
std::string TrimEnvValue(const EnvLookup& lookup, std::initializer_list<std::string_view> names);

// Each field from its variable, trimmed; an empty lookup answers nothing.
DocumentConfig DocumentConfigFromEnvVars(const EnvLookup& lookup);

// The query keys sessionId, runId, agentTag and activeDocumentId (first values, trimmed),
// the bridge headers over the given defaults, and the selection from its header, else
// from the query key selectionText. The persona stays empty.
DocumentConfig DocumentConfigFromHTTPRequest(const httpserver::Request& req,
                                             std::string_view default_bridge_url,
                                             std::string_view default_bridge_token);

}  // namespace pluvo::mcp
