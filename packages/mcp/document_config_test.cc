/*
 * Pins how the agent context is read from environment variables and from an HTTP request. A lambda
 * over a map plays the environment, and MakeRequest builds requests straight from lists of pairs,
 * so neither process variables nor sockets are involved. The HTTP cases sit in one table and are
 * compared field by field with the config they expect.
 */
#include "packages/mcp/document_config.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace pluvo::mcp {
namespace {

TEST(MCPDocumentConfig, TrimEnvValueTakesTheFirstNotBlank) {
  // std::less<> lets find take the string_view name without building a std::string first.
  std::map<std::string, std::string, std::less<>> env = {{kEnvAgentTag, "   "},
                                                         {kEnvRunID, " r1 "}};
  // Holds env by reference, so env must outlive lookup. An unset name answers nullopt, unlike the
  // blank value stored for the agent tag.
  EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The blank tag and the unset session id are both passed over; " r1 " comes third and is
  // returned trimmed.
  EXPECT_EQ(TrimEnvValue(lookup, {kEnvAgentTag, kEnvSessionID, kEnvRunID}), "r1");
  EXPECT_EQ(TrimEnvValue(lookup, {kEnvAgentTag}), "");
  EXPECT_EQ(DocumentConfigFromEnvVars(lookup).agent_tag, "");
}

// Takes pairs rather than a map so that a key can repeat in a known order, as sessionId does
// below.
httpserver::Request MakeRequest(std::vector<std::pair<std::string, std::string>> query,
                                std::vector<std::pair<std::string, std::string>> headers) {
  httpserver::Headers h;
  for (const auto& [name, value] : headers) h.Add(name, value);
  return httpserver::Request(httpserver::internal::RequestInit{
      .method = "POST", .path = "/mcp", .headers = std::move(h), .query = std::move(query)});
}

TEST(MCPDocumentConfig, FromHTTPRequestPrefersHeadersOverDefaultsAndQuery) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    DocumentConfig want;
  };
  // Fields a case leaves out of its expected config are empty strings, so they also check that
  // nothing else was filled in.
  const Case cases[] = {
      {"query and defaults",
       {{"sessionId", " s "},
        {"sessionId", "second"},
        {"runId", "r"},
        {"agentTag", "t"},
        {"activeDocumentId", "d"},
        {"selectionText", " q "}},
       {},
       {.session_id = "s",
        .run_id = "r",
        .bridge_url = "http://default",
        .bridge_token = "dtok",
        .agent_tag = "t",
        .active_document_id = "d",
        .selection_text = "q"}},
      {"headers win",
       {{"selectionText", "q"}},
       {{kHeaderBridgeURL, " http://agent "},
        {kHeaderBridgeToken, "atok"},
        {kHeaderSelectionText, " h "}},
       {.bridge_url = "http://agent", .bridge_token = "atok", .selection_text = "h"}},
      {"blank headers fall back",
       {{"selectionText", "q"}},
       {{kHeaderBridgeURL, "  "}, {kHeaderBridgeToken, " "}, {kHeaderSelectionText, "   "}},
       {.bridge_url = "http://default", .bridge_token = "dtok", .selection_text = "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::Request req = MakeRequest(c.query, c.headers);
    // The defaults are padded as well, so the unpadded values in the table show that defaults are
    // trimmed too.
    DocumentConfig got = DocumentConfigFromHTTPRequest(req, " http://default ", "dtok ");
    EXPECT_EQ(got.session_id, c.want.session_id);
    EXPECT_EQ(got.run_id, c.want.run_id);
    EXPECT_EQ(got.bridge_url, c.want.bridge_url);
    EXPECT_EQ(got.bridge_token, c.want.bridge_token);
    EXPECT_EQ(got.role_persona, "");
    EXPECT_EQ(got.agent_tag, c.want.agent_tag);
    EXPECT_EQ(got.active_document_id, c.want.active_document_id);
    EXPECT_EQ(got.selection_text, c.want.selection_text);
  }
}

}  // namespace
}  // namespace pluvo::mcp
