/*
 * Runs the resolver on variations of one valid project request and compares servers, environment
 * and capabilities with literal values. Server, variable and header names are written out rather
 * than taken from the constants, so a renamed constant fails here. The project, global and web
 * paths each have a test; the others cover the selection text, refused requests and the merged
 * list of built-in capabilities. The small helpers build the request, call the resolver and reduce
 * a result to its names or ids.
 */
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The trailing slash of the bridge URL and the spaces around the token and the document id matter:
// the project test expects them to be gone from the result.
agentcontracts::AgentRunRequest ProjectRequest() {
  agentcontracts::AgentRunRequest request;
  request.session_id = "s1";
  request.run_id = "r1";
  request.project_id = "p1";
  request.agent_tag = "writer";
  request.bridge_url = "http://127.0.0.1:8080/";
  request.bridge_token = " token ";
  request.document = agentcontracts::AgentDocumentContext{.id = " d1 "};
  return request;
}

// Keeps the order of mcp_servers, so ElementsAre on the result checks order and count as well as
// names.
std::vector<std::string> Names(const CapabilityResolution& r) {
  std::vector<std::string> names;
  for (const CapabilityMCPServer& server : r.mcp_servers) names.push_back(server.name);
  return names;
}

std::vector<std::string> IDs(const CapabilityResolution& r) {
  std::vector<std::string> ids;
  for (const auto& capability : r.capabilities) ids.push_back(capability.id.String());
  return ids;
}

// The background context is never cancelled, so a failure seen through this helper comes from the
// request.
Result<CapabilityResolution> Resolve(const agentcontracts::AgentRunRequest& request) {
  QuorvelPluvoCapabilityResolver resolver;
  return resolver.ResolveCapabilities(Context::Background(), request);
}

TEST(CapabilityResolverTest, ProjectRunGetsItsServersAtTheBridgeRoutes) {
  Result<CapabilityResolution> resolved = Resolve(ProjectRequest());
  // Has to stop the test on failure, since the lines below dereference the result.
  PLUVO_ASSERT_OK(resolved);
  EXPECT_THAT(Names(*resolved), ElementsAre("quorvel_pluvo", "quorvel_pluvo_generation",
                                            "quorvel_pluvo_asset_library"));
  const std::vector<CapabilityMCPServer>& s = resolved->mcp_servers;
  // The slash is not doubled, " d1 " has lost its spaces and the query keys stand in alphabetical
  // order. The full text is compared, so a changed key order fails too.
  EXPECT_EQ(s[0].url,
            "http://127.0.0.1:8080/api/v1/internal/agent/document-mcp?activeDocumentId=d1&agentTag="
            "writer&projectId=p1&runId=r1&sessionId=s1");
  EXPECT_EQ(
      s[1].url,
      "http://127.0.0.1:8080/api/v1/internal/agent/generation-mcp?agentTag=writer&projectId=p1&"
      "runId=r1&sessionId=s1");
  EXPECT_EQ(s[2].url,
            "http://127.0.0.1:8080/api/v1/internal/agent/asset-library-mcp?agentTag=writer&"
            "projectId=p1&runId=r1&sessionId=s1");
  // Durations compare across units, so 630 s equals the stored 630,000 ms.
  EXPECT_EQ(s[0].tool_timeout, std::chrono::seconds(630));
  EXPECT_EQ(s[1].tool_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s[2].tool_timeout, std::chrono::seconds(60));
  for (const CapabilityMCPServer& server : s) {
    EXPECT_EQ(server.startup_timeout, std::chrono::seconds(10)) << server.name;
    EXPECT_TRUE(server.required) << server.name;
    EXPECT_EQ(server.bearer_token_env_var, "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN");
    // Equality on the whole map also shows that a request without selected text adds no third
    // header.
    EXPECT_EQ(server.env_http_headers,
              (std::map<std::string, std::string>{
                  {"X-Quorvel-Pluvo-Agent-Bridge-Token", "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN"},
                  {"X-Quorvel-Pluvo-Agent-Bridge-URL", "QUORVEL_PLUVO_AGENT_BRIDGE_URL"}}))
        << server.name;
  }
  EXPECT_THAT(s[0].user_interaction_tools,
              ElementsAre("ask_user_selection", "ask_user_form", "await_user_selection"));
  EXPECT_TRUE(s[1].user_interaction_tools.empty());
  // An extra variable would fail this comparison as well as a missing one.
  EXPECT_EQ(resolved->environment, (std::map<std::string, std::string>{
                                       {"QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN", "token"},
                                       {"QUORVEL_PLUVO_AGENT_BRIDGE_URL", "http://127.0.0.1:8080"},
                                       {"QUORVEL_AGENT_SESSION_ID", "s1"},
                                       {"QUORVEL_AGENT_RUN_ID", "r1"}}));
  EXPECT_THAT(IDs(*resolved),
              ElementsAre("mcp.quorvel_pluvo.asset_library", "mcp.quorvel_pluvo.document",
                          "mcp.quorvel_pluvo.generation", "skill.quorvel_pluvo.project"));
  for (const auto& capability : resolved->capabilities) {
    EXPECT_EQ(capability.labels.at("scope"), "project");
    EXPECT_EQ(capability.labels.at("transport"), "streamable-http");
    EXPECT_EQ(capability.source, capability.kind.String() == "skill" ? "quorvel-pluvo/prompt-pack"
                                                                     : "quorvel-pluvo/server");
  }
  // Index 3 is the skill, which is served by the document server.
  EXPECT_EQ(resolved->capabilities[3].labels.at("server"), "quorvel_pluvo");
  // Ties the servers to the environment: each variable they name must be present there with a
  // value.
  PLUVO_EXPECT_OK(ValidateCapabilityMCPEnvironment(resolved->capabilities, resolved->mcp_servers,
                                                   resolved->environment));
}

TEST(CapabilityResolverTest, GlobalRunGetsAuthoringAssetsAndProjects) {
  agentcontracts::AgentRunRequest request = ProjectRequest();
  // Two spaces trim to nothing and so choose the global servers. The request still carries a
  // document, which has no part in the URLs checked here.
  request.project_id = "  ";
  // An empty tag leaves the agentTag key out of the URLs, whereas the empty project id stays on
  // the project management route as "projectId=".
  request.agent_tag = "";
  Result<CapabilityResolution> resolved = Resolve(request);
  PLUVO_ASSERT_OK(resolved);
  EXPECT_THAT(Names(*resolved),
              ElementsAre("quorvel_pluvo_prompt_pack", "quorvel_pluvo_asset_library",
                          "quorvel_pluvo_projects"));
  EXPECT_EQ(resolved->mcp_servers[0].url,
            "http://127.0.0.1:8080/api/v1/internal/agent/prompt-pack-mcp?runId=r1&sessionId=s1");
  EXPECT_EQ(resolved->mcp_servers[0].tool_timeout, std::chrono::seconds(630));
  EXPECT_EQ(resolved->mcp_servers[2].url,
            "http://127.0.0.1:8080/api/v1/internal/agent/project-mcp?projectId=&runId=r1&"
            "sessionId=s1");
  // Four capabilities for three servers, in an order that differs from the server list: the asset
  // library comes first here but second there.
  EXPECT_THAT(
      IDs(*resolved),
      ElementsAre("mcp.quorvel_pluvo.asset_library", "mcp.quorvel_pluvo.prompt_pack",
                  "skill.quorvel_pluvo.prompt_pack_authoring", "mcp.quorvel_pluvo.projects"));
  for (const auto& capability : resolved->capabilities) {
    EXPECT_EQ(capability.labels.at("scope"), "global");
  }
}

TEST(CapabilityResolverTest, WebRunGetsWebTextsAndNoSkill) {
  agentcontracts::AgentRunRequest request = ProjectRequest();
  // The owner id alone switches to the web path; the session, run and project are those of the
  // project test.
  request.owner_account_id = "acct-1";
  // Gives the last two checks their point: in a project run this text would add a variable and a
  // header.
  request.selection_text = "chosen";
  Result<CapabilityResolution> resolved = Resolve(request);
  PLUVO_ASSERT_OK(resolved);
  EXPECT_THAT(Names(*resolved), ElementsAre("quorvel_pluvo_asset_library", "quorvel_pluvo",
                                            "quorvel_pluvo_generation"));
  EXPECT_THAT(IDs(*resolved),
              ElementsAre("mcp.quorvel_pluvo.generation", "mcp.quorvel_pluvo.document",
                          "mcp.quorvel_pluvo.asset_library"));
  // This name and the description below differ from the project list's texts under the same ids.
  EXPECT_EQ(resolved->capabilities[0].name, "Quorvel Pluvo 生成 MCP");
  EXPECT_EQ(resolved->capabilities[1].description, "读写本人项目文档及处理用户选择。");
  // The token is taken as given and no selection travels.
  EXPECT_EQ(resolved->environment.at("QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN"), " token ");
  EXPECT_FALSE(resolved->environment.contains("QUORVEL_PLUVO_AGENT_SELECTION_TEXT"));
  EXPECT_FALSE(
      resolved->mcp_servers[1].env_http_headers.contains("X-Quorvel-Pluvo-Agent-Selection-Text"));
}

TEST(CapabilityResolverTest, SelectionTravelsEncodedAndCapped) {
  // The row with the line break trims to 24 bytes and so gives 32 characters without padding; its
  // line break survives only in encoded form. "ab" falls one byte short of a group of three, which
  // would normally end in "=".
  struct Case {
    std::string selection;
    std::string encoded;  // empty: no variable and no header
  } cases[] = {
      {"   ", ""},
      {" 第一行\r\nX-Injected: 1 ", "56ys5LiA6KGMDQpYLUluamVjdGVkOiAx"},
      {"ab", "YWI"},
      // The URL alphabet's two letters of its own, where the standard one has "+" and "/".
      {"~~~???", "fn5-Pz8_"},
      // 4,095 ASCII bytes and a three-byte character: the character would pass the cap.
      {std::string(4095, 'a') + "字", ""},
  };
  for (const Case& c : cases) {
    agentcontracts::AgentRunRequest request = ProjectRequest();
    request.selection_text = c.selection;
    Result<CapabilityResolution> resolved = Resolve(request);
    PLUVO_ASSERT_OK(resolved);
    const CapabilityMCPServer& document = resolved->mcp_servers[0];
    auto variable = resolved->environment.find("QUORVEL_PLUVO_AGENT_SELECTION_TEXT");
    // The selection decides here, not the expected text: the last row also has an empty expected
    // text, yet it does produce a variable.
    if (strings::TrimSpace(c.selection).empty()) {
      EXPECT_EQ(variable, resolved->environment.end());
      EXPECT_FALSE(document.env_http_headers.contains("X-Quorvel-Pluvo-Agent-Selection-Text"));
      continue;
    }
    // Prints the size only, as a selection can run to thousands of bytes.
    ASSERT_NE(variable, resolved->environment.end()) << c.selection.size();
    // The row without a literal goes through the general checks below, and its exact length is
    // tested after the loop.
    if (!c.encoded.empty()) {
      EXPECT_EQ(variable->second, c.encoded);
    }
    // (4096 + 2) / 3 * 4 is 5,464, the padded length of a selection at the cap. The + 2 makes the
    // integer division round up to whole groups of three bytes.
    EXPECT_LE(variable->second.size(), (kMaxSelectionHeaderBytes + 2) / 3 * 4);
    // Finds any "+", "/", "=" or line break left in the value.
    EXPECT_EQ(variable->second.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The header maps to the variable's name, not to the encoded text itself.
    EXPECT_EQ(document.env_http_headers.at("X-Quorvel-Pluvo-Agent-Selection-Text"),
              "QUORVEL_PLUVO_AGENT_SELECTION_TEXT");
    // The selection never goes into a URL either.
    EXPECT_THAT(document.url, Not(HasSubstr("selectionText")));
    // Would fail if the selection header were added without its variable.
    PLUVO_EXPECT_OK(ValidateCapabilityMCPEnvironment(resolved->capabilities, resolved->mcp_servers,
                                                     resolved->environment));
  }
  // The cap keeps whole characters: 4,095 bytes of "a" encode to 5,460 characters.
  agentcontracts::AgentRunRequest request = ProjectRequest();
  // 4,095 + 3 is 4,098 bytes, two over the cap.
  request.selection_text = std::string(4095, 'a') + "字";
  Result<CapabilityResolution> resolved = Resolve(request);
  PLUVO_ASSERT_OK(resolved);
  // A plain cut at 4,096 bytes would keep one byte of the last character and give 5,462
  // characters, so the exact length shows that the cut fell before it.
  EXPECT_EQ(resolved->environment.at("QUORVEL_PLUVO_AGENT_SELECTION_TEXT").size(), 5460u);
}

TEST(CapabilityResolverTest, RefusesBadRequests) {
  struct Case {
    std::string name;
    // Edits a fresh valid request, so a case can fail only through the fields it touches.
    std::function<void(agentcontracts::AgentRunRequest&)> change;
    std::string error;
  } cases[] = {
      {"blank run id", [](auto& r) { r.run_id = " "; },
       "resolving Agent capabilities: session id and run id are required"},
      {"query", [](auto& r) { r.bridge_url = "http://127.0.0.1:8080/?x=1"; },
       "resolving Agent capabilities: bridge URL contains unsupported credentials, query, or "
       "fragment"},
      {"user", [](auto& r) { r.bridge_url = "http://me:pw@127.0.0.1:8080"; },
       "resolving Agent capabilities: bridge URL contains unsupported credentials, query, or "
       "fragment"},
      {"fragment", [](auto& r) { r.bridge_url = "http://127.0.0.1:8080#top"; },
       "resolving Agent capabilities: bridge URL contains unsupported credentials, query, or "
       "fragment"},
      {"scheme", [](auto& r) { r.bridge_url = "ftp://127.0.0.1"; },
       "resolving Agent capabilities: bridge URL must be an absolute http(s) URL"},
      {"relative", [](auto& r) { r.bridge_url = "/api"; },
       "resolving Agent capabilities: bridge URL must be an absolute http(s) URL"},
      {"blank token, bad project",
       [](auto& r) {
         // Two faults at once: the expected message shows that the token is checked before the
         // project id.
         r.bridge_token = " ";
         r.project_id = "a.b";
       },
       "resolving Agent capabilities: bridge token is empty"},
      {"dot", [](auto& r) { r.project_id = "a.b"; },
       "resolving Agent capabilities: invalid project id"},
      {"65 characters", [](auto& r) { r.project_id = std::string(65, 'p'); },
       "resolving Agent capabilities: invalid project id"},
      {"web without project",
       [](auto& r) {
         // Without the owner id, an empty project would make this a valid global run.
         r.owner_account_id = "a";
         r.project_id = "";
       },
       "invalid web Agent capability"},
      {"web dot",
       [](auto& r) {
         // The same id as in the "dot" case, but here the web path answers with its own message.
         r.owner_account_id = "a";
         r.project_id = "a.b";
       },
       "invalid web Agent capability"},
      {"web query",
       [](auto& r) {
         // The query is the fault, though the web message does not say which field was refused.
         r.owner_account_id = "a";
         r.bridge_url = "http://h/?q";
       },
       "invalid web Agent capability"},
  };
  for (const Case& c : cases) {
    agentcontracts::AgentRunRequest request = ProjectRequest();
    c.change(request);
    Result<CapabilityResolution> resolved = Resolve(request);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(resolved.ok()) << c.name;
    // Compares the full text, so the prefix of the non-web path and its absence on the web path
    // are both checked.
    EXPECT_EQ(resolved.error().Message(), c.error) << c.name;
  }

  // The Resolve helper brings its own context and cannot be used here. The request is valid, so
  // only the cancelled context can make the call fail.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  QuorvelPluvoCapabilityResolver resolver;
  Result<CapabilityResolution> ended = resolver.ResolveCapabilities(ctx, ProjectRequest());
  ASSERT_FALSE(ended.ok());
  // Matched against the context's own error instead of a message text.
  EXPECT_TRUE(Is(ended.error(), ctx.Err()));
}

TEST(CapabilityResolverTest, BuiltinMCPCapabilitiesMergeScopes) {
  std::vector<pluvo::agent::Capability> builtin = BuiltinMCPCapabilities();
  // Id and scope are paired so that one comparison catches a lost entry, a wrong order and an
  // unmerged scope.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& capability : builtin) {
    got.emplace_back(capability.id.String(), capability.labels.at("scope"));
  }
  // Global entries come first, then the project entries whose ids are new. The asset library is in
  // both lists but appears once, and the two skills are left out.
  EXPECT_THAT(
      got,
      ElementsAre(std::pair<std::string, std::string>{"mcp.quorvel_pluvo.asset_library", "both"},
                  std::pair<std::string, std::string>{"mcp.quorvel_pluvo.prompt_pack", "global"},
                  std::pair<std::string, std::string>{"mcp.quorvel_pluvo.projects", "global"},
                  std::pair<std::string, std::string>{"mcp.quorvel_pluvo.document", "project"},
                  std::pair<std::string, std::string>{"mcp.quorvel_pluvo.generation", "project"}));
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine
