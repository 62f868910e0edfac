/*
 * Fills a DocumentConfig from environment variables or from an HTTP request. Both ways trim every
 * value they read, so a blank one counts as missing and missing ones come out empty instead of
 * failing.
 */
#include "packages/mcp/document_config.h"

#include "packages/base/strings.h"

namespace pluvo::mcp {
namespace {

// The trimmed first of two texts that is not blank.
std::string FirstNotBlank(std::string_view first, std::string_view second) {
  // When both texts are blank the result is empty.
  std::string_view trimmed = strings::TrimSpace(first);
  return std::string(trimmed.empty() ? strings::TrimSpace(second) : trimmed);
}

}  // namespace

// The order of names is their priority: with the first set to blanks and the second to " x ", the
// result is "x". A null lookup gives an empty value.
std::string TrimEnvValue(const EnvLookup& lookup, std::initializer_list<std::string_view> names) {
  if (!lookup) return "";
  for (std::string_view name : names) {
    std::string value = strings::TrimSpaceCopy(lookup(name).value_or(""));
    if (!value.empty()) return value;
  }
  return "";
}

DocumentConfig DocumentConfigFromEnvVars(const EnvLookup& lookup) {
  return DocumentConfig{
      .session_id = TrimEnvValue(lookup, {kEnvSessionID}),
      .run_id = TrimEnvValue(lookup, {kEnvRunID}),
      .bridge_url = TrimEnvValue(lookup, {kEnvBridgeURL}),
      .bridge_token = TrimEnvValue(lookup, {kEnvBridgeToken}),
      .role_persona = TrimEnvValue(lookup, {kEnvRolePersona}),
      .agent_tag = TrimEnvValue(lookup, {kEnvAgentTag}),
      .active_document_id = TrimEnvValue(lookup, {kEnvActiveDocumentID}),
      .selection_text = TrimEnvValue(lookup, {kEnvSelectionText}),
  };
}

// The bridge headers win over the defaults passed in, and the selection header over the query
// parameter; a header of blanks gives way like an absent one. The other values come from the query
// alone.
DocumentConfig DocumentConfigFromHTTPRequest(const httpserver::Request& req,
                                             std::string_view default_bridge_url,
                                             std::string_view default_bridge_token) {
  auto query = [&req](std::string_view key) { return strings::TrimSpaceCopy(req.Query(key)); };
  return DocumentConfig{
      .session_id = query("sessionId"),
      .run_id = query("runId"),
      .bridge_url = FirstNotBlank(req.Header().Get(kHeaderBridgeURL), default_bridge_url),
      .bridge_token = FirstNotBlank(req.Header().Get(kHeaderBridgeToken), default_bridge_token),
      .agent_tag = query("agentTag"),
      .active_document_id = query("activeDocumentId"),
      .selection_text =
          FirstNotBlank(req.Header().Get(kHeaderSelectionText), req.Query("selectionText")),
  };
}

}  // namespace pluvo::mcp
