/*
 * Checks ParseCommand alone, through two tables: one of argument lists that must give a kind and
 * its leftover arguments, one of lists that must be refused with an exact message. No command is
 * run and no flag is parsed.
 */
#include "services/server/cmd/pluvo-server/command.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::cmd {
namespace {

TEST(ParseCommandTest, ChoosesTheCommandAndItsArguments) {
  struct Case {
    std::vector<std::string> args;
    CommandKind kind;
    std::vector<std::string> rest;
  };
  // The third row pins down that a leading flag ends the search for a command word: "serve" after
  // "--workspace=/w" stays in the arguments and is not removed as it is in the fourth row.
  const Case cases[] = {
      {{}, CommandKind::kServe, {}},
      {{"-config", "a.yaml"}, CommandKind::kServe, {"-config", "a.yaml"}},
      {{"--workspace=/w", "serve"}, CommandKind::kServe, {"--workspace=/w", "serve"}},
      {{"serve"}, CommandKind::kServe, {}},
      {{"serve", "-config", "a.yaml"}, CommandKind::kServe, {"-config", "a.yaml"}},
      {{"mcp", "document", "-project", "p"}, CommandKind::kMCPDocument, {"-project", "p"}},
      {{"mcp", "external"}, CommandKind::kMCPExternal, {}},
      {{"mcp", "generation", "x"}, CommandKind::kMCPGeneration, {"x"}},
      {{"restore-asset-layout", "--backup", "b"},
       CommandKind::kRestoreAssetLayout,
       {"--backup", "b"}},
  };
  for (const Case& c : cases) {
    auto got = ParseCommand(c.args);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->args, c.rest);
  }
}

TEST(ParseCommandTest, RefusesUnknownWordsCaseSensitively) {
  // The last row shows the quoting of the offending word: a"b appears in the message as "a\"b",
  // with the inner quote escaped.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"mcp"}, "missing MCP mode: expected external, document, or generation"},
      {{"mcp", "Document"},
       "unknown MCP mode \"Document\": expected external, document, or generation"},
      {{"mcp", ""}, "unknown MCP mode \"\": expected external, document, or generation"},
      {{""}, "unknown command \"\": expected serve, mcp or restore-asset-layout"},
      {{"Serve"}, "unknown command \"Serve\": expected serve, mcp or restore-asset-layout"},
      {{"help"}, "unknown command \"help\": expected serve, mcp or restore-asset-layout"},
      {{"a\"b"}, "unknown command \"a\\\"b\": expected serve, mcp or restore-asset-layout"},
  };
  for (const auto& [args, want] : cases) {
    auto got = ParseCommand(args);
    // Stops here when parsing succeeded, because the next line reads the error.
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace pluvo::cmd
