// Runs the real executable as a child process and checks its exit status and output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

// The initial -1 is no possible exit code, so a child that did not finish in time cannot be taken
// for one that failed as expected.
struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with exactly these arguments and environment, standard input closed,
// and collects both output streams until it exits.
ChildResult RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  pluvo::cmd::testing::Child child(args, env);
  child.CloseStdin();
  // Yields no value when the ten seconds run out, so a child that starts serving by mistake fails
  // the test instead of hanging it.
  std::optional<int> status = child.Wait(std::chrono::seconds(10));
  ChildResult result;
  result.status = status ? pluvo::cmd::testing::ExitCode(*status) : -1;
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

// The expected text is the whole of standard error, so an additional log line fails the case too.
TEST(ExecutableTest, ExitStatusAndOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
  };
  // An empty argument and no argument differ: the first is a command with an empty name and is
  // refused, while the second goes on to read the port, where 70000 exceeds 65535. Mode names are
  // case-sensitive, as "Document" shows.
  const Case cases[] = {
      {{"mcp"}, {}, "missing MCP mode: expected external, document, or generation\n"},
      {{"mcp", "Document"},
       {},
       "unknown MCP mode \"Document\": expected external, document, or generation\n"},
      {{""}, {}, "unknown command \"\": expected serve, mcp or restore-asset-layout\n"},
      {{"serve", "extra", "words"}, {}, "unexpected arguments: extra words\n"},
      {{},
       {"QUORVEL_SERVER_PORT=70000"},
       "invalid QUORVEL_SERVER_PORT: port must be between 0 and 65535\n"},
  };
  for (const Case& c : cases) {
    // The child gets this list and does not inherit the test's environment, so a port set on the
    // machine cannot alter a case.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ChildResult got = RunChild(c.args, env);
    EXPECT_EQ(got.status, 1) << c.want;
    EXPECT_EQ(got.err, c.want);
    EXPECT_EQ(got.out, "");
  }
}

TEST(ExecutableTest, UnknownFlagPrintsUsageBeforeTheError) {
  ChildResult got = RunChild({"--no-such-flag"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(got.status, 1);
  // The position argument 0 turns the search into a prefix test: the error must come first,
  // directly followed by the usage heading.
  EXPECT_EQ(got.err.rfind(
                "flag provided but not defined: -no-such-flag\nUsage of pluvo-server serve:\n", 0),
            0u)
      << got.err;
  // The leading newline requires a separate last line. The error at the very start has no newline
  // before it, so that one cannot satisfy this check.
  EXPECT_THAT(got.err, ::testing::EndsWith("\nflag provided but not defined: -no-such-flag\n"));
}

}  // namespace
