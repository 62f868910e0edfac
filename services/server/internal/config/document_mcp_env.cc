/*
 * Builds the document server's context by reading one environment variable per field through a
 * shared trimming helper.
 */
#include "services/server/internal/config/document_mcp_env.h"

#include "packages/base/strings.h"

namespace pluvo::config::documentmcp {

DocumentEnvConfig DocumentConfigFromEnvVars(const EnvLookup& lookup) {
  auto read = [&lookup](const char* name) {
    // A missing lookup is answered here instead of being called, so every field comes out empty,
    // just as with unset or blank variables.
    if (!lookup) return std::string();
    return strings::TrimSpaceCopy(lookup(name).value_or(""));
  };
  return DocumentEnvConfig{
      .session_id = read(kEnvSessionID),
      .run_id = read(kEnvRunID),
      .bridge_url = read(kEnvBridgeURL),
      .bridge_token = read(kEnvBridgeToken),
      .role_persona = read(kEnvRolePersona),
      .agent_tag = read(kEnvAgentTag),
      .active_document_id = read(kEnvActiveDocumentID),
      .selection_text = read(kEnvSelectionText),
  };
}

}  // namespace pluvo::config::documentmcp
