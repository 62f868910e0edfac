// The settings listing of the coding agent's MCP servers from a real mcp.json: statuses,
// order, the hidden managed entry and the failures that hide their cause.
#include <gtest/gtest.h>

#include <filesystem>

#include "packages/base/json.h"
#include "services/server/internal/service/runtimemanager/tools/tools_test_support.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;
using testing::WriteText;

// Both the stored registration and, in the last step of the first test, the literal spliced into
// mcp.json, so in that step the entry and its registration cannot differ.
constexpr char kListingRegistration[] =
    R"({"command":"npx","args":["@playwright/mcp@latest"],"env":{"A":"1"}})";

// Folds success and failure into one string, so a single comparison covers both. The "error: "
// prefix keeps a failure from ever matching a JSON listing.
std::string Listed(const Result<PiMCPList>& list) {
  if (!list.ok()) return "error: " + list.error().Message();
  return json::Marshal(*list);
}

TEST(PiMCPServerListing, ListsEveryNamedServerWithItsTransportAndStatus) {
  ToolsFixture f;
  fs::create_directories(f.pi_home);
  f.settings->SetAppSetting(kPlaywrightRegistrationKey, kListingRegistration).Ignore();
  // The " playwright " entry is still the managed one: its padded name and command and its
  // explicit "enabled": true do not count as differences from the registration. "playwright-copy"
  // runs the same command under another name, so it stays visible. The blank name is there to be
  // dropped.
  WriteText(f.McpJson(), R"({
    "theme": "kept for others",
    "mcpServers": {
      "zeta": {"command": "  node ", "args": ["z.js"], "exposure": "direct"},
      " playwright ": {"command": "npx ", "args": ["@playwright/mcp@latest"], "env": {"A": "1"},
                       "enabled": true},
      "alpha": {"url": "https://mcp.example.com/mcp", "enabled": false},
      "broken": {"cwd": "/tmp"},
      "  ": {"command": "ignored"},
      "playwright-copy": {"command": "npx", "args": ["@playwright/mcp@latest"]}
    }
  })");
  // Four of the six entries remain, sorted by name although the file starts with "zeta". "broken"
  // has neither a command nor a url, so it is invalid, yet it reports enabled true because an
  // absent "enabled" counts as on.
  EXPECT_EQ(
      Listed(f.service->ListPiMCPServers(Context())),
      R"({"builtinServers":[],"externalUnavailable":false,"servers":[],"externalServers":[)"
      R"({"name":"alpha","transport":"http","scope":"pluvo","status":"disabled","enabled":false},)"
      R"({"name":"broken","transport":"unknown","scope":"pluvo","status":"invalid","enabled":true},)"
      R"({"name":"playwright-copy","transport":"stdio","scope":"pluvo","status":"configured","enabled":true},)"
      R"({"name":"zeta","transport":"stdio","scope":"pluvo","status":"configured","enabled":true}]})");

  // A managed entry that differs from its registration in any member is the user's own.
  WriteText(f.McpJson(), R"({"mcpServers": {
      "playwright": {"command": "npx", "args": ["@playwright/mcp@latest"], "env": {"A": "2"}}}})");
  // One changed env value, "2" where the registration has "1", is enough to make the entry show up
  // under its own name.
  EXPECT_EQ(
      Listed(f.service->ListPiMCPServers(Context())),
      R"({"builtinServers":[],"externalUnavailable":false,"servers":[],"externalServers":[)"
      R"({"name":"playwright","transport":"stdio","scope":"pluvo","status":"configured","enabled":true}]})");
  // And without a registration nothing is hidden.
  f.settings->SetAppSetting(kPlaywrightRegistrationKey, "  ").Ignore();
  // The entry equals the registration literal exactly, so only the blank setting can explain why
  // it is listed now.
  WriteText(f.McpJson(),
            std::string(R"({"mcpServers": {"playwright": )") + kListingRegistration + "}}");
  EXPECT_NE(Listed(f.service->ListPiMCPServers(Context())).find(R"("name":"playwright")"),
            std::string::npos);
}

TEST(PiMCPServerListing, FailuresAreUnavailableWithoutTheirCause) {
  // The whole message is compared, so a path or a parser detail appended to it would fail the
  // test.
  const std::string kHidden =
      "error: Pi MCP is unavailable: 读取 Pi 配置失败 / Could not read Pi "
      "configuration";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no mcp.json
    std::string want;
  };
  // A missing file and a file without "mcpServers" are empty listings, not errors. The last three
  // cases break at different depths: the document itself, one member of an entry, and the
  // container of the entries.
  const std::vector<Case> cases = {
      {"no file", std::nullopt,
       R"({"builtinServers":[],"externalUnavailable":false,"servers":[],"externalServers":[]})"},
      {"no servers", R"({"other": 1})",
       R"({"builtinServers":[],"externalUnavailable":false,"servers":[],"externalServers":[]})"},
      {"not JSON", "{", kHidden},
      {"wrong member type", R"({"mcpServers": {"a": {"args": "x"}}})", kHidden},
      {"servers not an object", R"({"mcpServers": []})", kHidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    // The home exists in every case, so "no file" tests a missing mcp.json and not a missing
    // directory.
    fs::create_directories(f.pi_home);
    if (c.file) WriteText(f.McpJson(), *c.file);
    Result<PiMCPList> list = f.service->ListPiMCPServers(Context());
    EXPECT_EQ(Listed(list), c.want);
    if (!list.ok()) {
      EXPECT_TRUE(Is(list.error(), kErrPiMCPUnavailable));
    }
  }

  // An empty configuration leaves no home to read from. That is a failure, unlike a configured
  // home without mcp.json, which lists as empty.
  ToolsFixture no_home;
  no_home.Configure({});
  EXPECT_EQ(Listed(no_home.service->ListPiMCPServers(Context())), kHidden);

  // A failed start-up migration keeps the file unread until a later start migrates.
  ToolsFixture migrated;
  fs::create_directories(migrated.dir.Join("legacy"));
  // The table header lacks its closing bracket, so parsing fails and MigrateLegacyMCP records the
  // failed migration.
  WriteText(migrated.dir.Join("legacy/config.toml"), "[mcp_servers.a\n");
  EXPECT_TRUE(migrated.service->MigrateLegacyMCP(migrated.dir.Join("legacy")));
  fs::create_directories(migrated.pi_home);
  // This file is valid and would list as empty. The error that follows can therefore come only
  // from the remembered failure.
  WriteText(migrated.McpJson(), R"({"mcpServers": {}})");
  EXPECT_EQ(Listed(migrated.service->ListPiMCPServers(Context())), kHidden);
  // config.toml is still broken here. The second migration succeeds because mcp.json now exists,
  // which ends it before the source is read, and that success lets the listing through again.
  migrated.Configure({.pi_home = migrated.pi_home});
  PLUVO_EXPECT_OK(migrated.service->MigrateLegacyMCP(migrated.dir.Join("legacy")));
  PLUVO_EXPECT_OK(migrated.service->ListPiMCPServers(Context()));

  // A closed runtime refuses the listing with its own error.
  ToolsFixture closed;
  PLUVO_ASSERT_OK(closed.manager->Close(Context::Background()));
  Result<PiMCPList> refused = closed.service->ListPiMCPServers(Context());
  // An assertion and not an expectation, because the next line reads the error, which exists only
  // when the call failed.
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), access::kErrUnavailable)) << refused.error().Message();
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::runtimetools
