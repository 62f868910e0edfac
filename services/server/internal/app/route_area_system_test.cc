// The system prompt catalog as serve assembles it: the two system instructions, the six MCP
// server instructions and the three descriptions of material built at run time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/mcp/server/instructions.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/service/promptcatalog/catalog.h"

namespace pluvo::app {
namespace {

namespace promptcatalog = ::pluvo::service::promptcatalog;

// Loads the catalog through the same function as the server, with the MCP and runtime sources as
// the extra loader.
TEST(SystemPromptSourcesTest, ListsTheInstructionsThenTheRuntimeMaterialWithoutContent) {
  promptcatalog::Service catalog(
      [](const Context& ctx) { return LoadSystemPromptSources(ctx, MCPAndRuntimePromptSources); });
  Result<std::vector<promptcatalog::Entry>> listed = catalog.List(Context::Background());
  PLUVO_ASSERT_OK(listed);
  std::vector<std::string> ids;
  for (const promptcatalog::Entry& e : *listed) ids.push_back(e.id);
  // Has to stop the test on a mismatch, since the code below indexes into the list. The sum is 2 +
  // 6 + 3 = 11.
  ASSERT_EQ(ids.size(), 11u);
  // Skips the two system instructions, so their ids are free to change, while the order of the
  // other nine is fixed.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()),
            (std::vector<std::string>{"mcp/prompt-pack", "mcp/projects", "mcp/agent",
                                      "mcp/asset-library-project", "mcp/asset-library-global",
                                      "mcp/generation", "dynamic/local-skills",
                                      "dynamic/user-history", "external/engine-instructions"}));
  // Index 4 is mcp/agent: the system instructions are 0 and 1, mcp/prompt-pack is 2 and
  // mcp/projects is 3.
  const promptcatalog::Entry& document = (*listed)[4];
  ASSERT_TRUE(document.content.has_value());
  EXPECT_EQ(*document.content, ::pluvo::mcp::server::kDocumentInstructions);
  ASSERT_TRUE(document.bytes.has_value());
  EXPECT_EQ(*document.bytes, static_cast<int64_t>(document.content->size()));
  EXPECT_EQ(document.agent_scopes, std::vector<std::string>{"project"});
  EXPECT_EQ(document.transport, "mcp.initialize.instructions");
  // The runtime entries start at 2 + 6 = 8 and end at 10. They are listed without text, so they
  // must not report a size or digest either.
  for (size_t i = 8; i < listed->size(); ++i) {
    SCOPED_TRACE((*listed)[i].id);
    EXPECT_FALSE((*listed)[i].content.has_value());
    EXPECT_FALSE((*listed)[i].bytes.has_value());
    EXPECT_FALSE((*listed)[i].digest.has_value());
  }
  // Index 8 is dynamic/local-skills.
  EXPECT_TRUE((*listed)[8].conditional);
}

}  // namespace
}  // namespace pluvo::app
