/*
 * Runs the URL builders over a table of bases and arguments and compares whole URLs, so the path,
 * the order of keys and the escaping are checked together. An expected std::nullopt stands for a
 * base or project id that must be refused.
 */
#include "packages/mcp/agent_urls.h"

#include <gtest/gtest.h>

#include <functional>

namespace pluvo::mcp {
namespace {

TEST(MCPAgentURLs, BuildTheEndpointOverTheBaseKeepingItsQuery) {
  using Built = std::function<std::optional<std::string>()>;
  struct Case {
    std::string name;
    // Called inside the loop, under the trace that names its case.
    Built build;
    std::optional<std::string> want;
  };
  // Expected queries are in key order, not in the order of the arguments. In the replacement case
  // "projectId=old" gives way to "p", while "z=1" and the fragment "#top" stay.
  const Case cases[] = {
      {"document keeps the base key, keys sorted",
       [] { return DocumentHTTPURL("http://h:1/x?a=1", "p", "", "", "", "", ""); },
       "http://h:1/api/v1/internal/agent/document-mcp?a=1&projectId=p"},
      {"document with every key",
       [] {
         // The blanks around the base are trimmed. In the values a space becomes "+", "/" becomes
         // "%2F", and "&" and "=" are escaped so that they cannot split the query.
         return DocumentHTTPURL(" http://127.0.0.1:9/ ", "p", "s", "r", "Pluvo Agent", "d/1",
                                "a&b=c");
       },
       "http://127.0.0.1:9/api/v1/internal/agent/document-mcp?activeDocumentId=d%2F1&agentTag="
       "Pluvo+Agent&projectId=p&runId=r&selectionText=a%26b%3Dc&sessionId=s"},
      {"an empty project still has its key",
       [] { return DocumentHTTPURL("http://h:1", "", "", "", "", "", ""); },
       "http://h:1/api/v1/internal/agent/document-mcp?projectId="},
      {"a key of the base is replaced, a fragment stays",
       [] { return GenerationHTTPURL("http://h/x?projectId=old&z=1#top", "p", "s", "", "t"); },
       "http://h/api/v1/internal/agent/generation-mcp?agentTag=t&projectId=p&sessionId=s&z=1#top"},
      {"values are used untrimmed",
       [] { return AssetLibraryHTTPURL("https://h", " p ", "", "", ""); },
       "https://h/api/v1/internal/agent/asset-library-mcp?projectId=+p+"},
      {"project management with a project",
       [] { return ProjectManagementHTTPURL("http://h:1", "p", "s", "r", ""); }, std::nullopt},
      {"project management without one",
       [] { return ProjectManagementHTTPURL("http://h:1", "  ", "s", "", ""); },
       "http://h:1/api/v1/internal/agent/project-mcp?projectId=&sessionId=s"},
      {"prompt packs carry no project",
       [] { return PromptPackHTTPURL("http://h:1?projectId=x", "s", "r", ""); },
       "http://h:1/api/v1/internal/agent/prompt-pack-mcp?projectId=x&runId=r&sessionId=s"},
      {"host and port without a scheme",
       [] { return DocumentHTTPURL("127.0.0.1:8080", "p", "", "", "", "", ""); }, std::nullopt},
      {"no host", [] { return GenerationHTTPURL("file:///tmp/x", "p", "", "", ""); }, std::nullopt},
      {"blank", [] { return PromptPackHTTPURL("  ", "s", "", ""); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a missing URL differs from an empty string.
    EXPECT_EQ(c.build(), c.want);
  }
}

}  // namespace
}  // namespace pluvo::mcp
