// The settings tool catalog over a real SQLite workspace: a built-in server is built in
// memory and only listed, a tool call through it is refused, and the sources and ids it
// does not know answer the not-found error.
#include "services/server/internal/mcpservers/catalog/catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/mcp/client/session.h"
#include "packages/mcp/sdk/in_memory.h"
#include "services/server/internal/mcpservers/workspace/resources.h"

namespace pluvo::mcpservers::catalog {
namespace {

namespace mc = service::mcpcatalog;

// Each test gets its own workspace on disk and its own list of built-in servers, so building or
// connecting to a server leaves nothing behind for the next test.
class MCPToolCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<workspace::Resources>> opened =
        workspace::Open(dir_.Join("workspace"), true, {config::DatabaseConfig{}});
    PLUVO_ASSERT_OK(opened);
    resources_ = *opened;
    // The servers get just the store and the skills service. What some of them need beyond that
    // stays unset, and the table test below relies on it for its unavailable cases.
    builtin_ = BuiltinServers(
        {.workspace = resources_->Store(), .skills = resources_->SkillServices().skills});
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so resources_ may still be
    // null here. A failing Close does not fail the test.
    if (resources_) resources_->Close().Ignore();
  }

  Result<mc::Catalog> List(CatalogDeps deps, std::string source, std::string id) {
    return MCPToolCatalog(std::move(deps))(Context::Background(),
                                           {.source = std::move(source), .id = std::move(id)});
  }

  // Members are destroyed in reverse order, so dir_ has to stay first: the builders and the
  // workspace are let go before the temporary directory is.
  testsupport::TempDir dir_;
  std::shared_ptr<workspace::Resources> resources_;
  std::vector<BuiltinServer> builtin_;
};

// Keeps the catalog's order, so comparing with a written-out list checks the sorting as well as
// the contents. A failed listing gives an empty vector, which is why the tests assert success
// first.
std::vector<std::string> Names(const Result<mc::Catalog>& tools) {
  std::vector<std::string> names;
  if (tools.ok()) {
    for (const auto& tool : *tools) names.push_back(tool.name);
  }
  return names;
}

TEST_F(MCPToolCatalogTest, ListsTheDocumentServerSortedByName) {
  // The comparison is exact: a tool added to, dropped from or renamed in this server needs the
  // same change here, at its alphabetical place.
  Result<mc::Catalog> tools =
      List({.workspace = resources_->Store(), .builtin = builtin_}, "builtin", "quorvel_pluvo");
  PLUVO_ASSERT_OK(tools);
  // The placeholder project gives the document tools beside the ones every server has.
  EXPECT_EQ(Names(tools), (std::vector<std::string>{
                              "apply_document_changes", "ask_user_form", "ask_user_selection",
                              "await_user_selection", "create_document", "get_document",
                              "get_document_block", "get_project_config", "list_document_assets",
                              "list_document_blocks", "list_documents", "list_project_resources",
                              "load_skill", "update_project_config"}));
}

TEST_F(MCPToolCatalogTest, ListsTheProjectManagementServer) {
  Result<mc::Catalog> tools = List({.workspace = resources_->Store(), .builtin = builtin_},
                                   "builtin", "quorvel_pluvo_projects");
  PLUVO_ASSERT_OK(tools);
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"create_project", "get_project",
                                                    "list_projects", "update_project"}));
}

TEST_F(MCPToolCatalogTest, AToolCallThroughTheListingServerIsRefused) {
  // Uses the builder directly instead of the catalog function, so the refusing middleware has to
  // be added by hand.
  Result<std::shared_ptr<mcp::sdk::Server>> server = builtin_[0].build();
  PLUVO_ASSERT_OK(server);
  (*server)->AddReceivingMiddleware(RefuseToolCalls());
  auto session = mcp::client::Session::Connect(Context::Background(),
                                               mcp::sdk::ConnectInMemory(*server), {"test", "1"});
  PLUVO_ASSERT_OK(session);
  Result<json::Raw> called =
      (*session)->CallTool(Context::Background(), "list_documents", json::Raw("{}"));
  // The refusal must reach the client as a failed call, not as a successful result that carries
  // error text.
  ASSERT_FALSE(called.ok());
  EXPECT_NE(called.error().Message().find("tool inspection does not execute tools"),
            std::string::npos)
      << called.error().Message();
  // Listing still passes the filter.
  Result<mcp::client::ToolPage> page = (*session)->ListTools(Context::Background(), "");
  PLUVO_ASSERT_OK(page);
  EXPECT_FALSE(page->tools.empty());
}

TEST_F(MCPToolCatalogTest, AnswersNotFoundOrUnavailableBySourceAndID) {
  const std::string not_found = "MCP 服务不存在 / MCP server not found";
  const std::string unavailable = "MCP 工具暂不可用 / MCP tools unavailable";
  CatalogDeps wired{.workspace = resources_->Store(), .builtin = builtin_};
  // An empty catalog is a success, so "known" must come back as a listing without tools, while
  // other ids give the not-found error.
  wired.external = [](const Context&, const std::string& id) -> Result<mc::Catalog> {
    if (id == "known") return mc::Catalog{};
    return mc::ErrServerNotFound();
  };
  struct Case {
    std::string name;
    CatalogDeps deps;
    std::string source;
    std::string id;
    std::string want;  // the error text, or "" for a listing
  };
  // Not found is for a source or id that is not recognised; unavailable is for a recognised one
  // whose service, builder or workspace is absent or fails. Source names are case-sensitive, hence
  // "Builtin" counts as unknown.
  const std::vector<Case> cases = {
      {"unknown built-in id", wired, "builtin", "nope", not_found},
      {"no workspace", {.builtin = builtin_}, "builtin", "quorvel_pluvo", unavailable},
      // Without the pack service there is no builder, so its tools are unavailable.
      {"server without a builder", wired, "builtin", "quorvel_pluvo_prompt_pack", unavailable},
      {"generation service not wired", wired, "builtin", "quorvel_pluvo_generation", unavailable},
      {"asset library not wired", wired, "builtin", "quorvel_pluvo_asset_library", unavailable},
      {"a failing build",
       {.workspace = resources_->Store(),
        .builtin = {{"quorvel_pluvo",
                     []() -> Result<std::shared_ptr<mcp::sdk::Server>> {
                       // The row expects the fixed unavailable text, so this message must not come
                       // through to the caller.
                       return Error("database is closed");
                     }}}},
       "builtin",
       "quorvel_pluvo",
       unavailable},
      {"unknown source", wired, "Builtin", "quorvel_pluvo", not_found},
      {"plug-in source not wired", wired, "plugin", "search", unavailable},
      {"external source", wired, "external", "known", ""},
      {"external source, unknown server", wired, "external", "other", not_found},
      {"external source not wired",
       {.workspace = resources_->Store()},
       "external",
       "known",
       unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<mc::Catalog> got = List(c.deps, c.source, c.id);
    if (c.want.empty()) {
      PLUVO_EXPECT_OK(got);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // Checks the error's identity too, since matching text alone would not prove it.
    EXPECT_TRUE(
        Is(got.error(), c.want == not_found ? mc::ErrServerNotFound() : mc::ErrToolsUnavailable()));
  }
}

}  // namespace
}  // namespace pluvo::mcpservers::catalog
