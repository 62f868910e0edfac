/*
 * Drives the commands in process, through Run with string streams and a map as the environment,
 * and compares the exit status and the exact text written. Two further tests call
 * SettleServeConfig and ParseServeFlags directly, to look at values that Run does not expose. The
 * cases given to Run all end in an error, so none of them gets as far as serving.
 */
#include "services/server/cmd/pluvo-server/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/config/test_env.h"

namespace pluvo::cmd {
namespace {

using config::testing::MapLookup;
using config::testing::TempDir;
using ::testing::EndsWith;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;

// Everything a caller of the executable could observe from one run: the exit status and both
// streams.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs one command line with fresh streams, so no output carries over between cases. The variables
// come from env alone; an empty executable means its path is unknown.
Outcome RunWith(const std::vector<std::string>& args, const Env& env = {},
                const std::string& executable = "") {
  std::ostringstream out;
  std::ostringstream err;
  CommandEnv command_env{
      .lookup = MapLookup(env), .out = &out, .err = &err, .executable_path = executable};
  Outcome outcome;
  outcome.status = Run(args, command_env);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Each row fails at a different depth: choosing the command, parsing flags, reading configuration
// or opening the workspace. The exact message shows which step was reached, and so also which
// earlier steps accepted the input.
TEST(RunTest, CommandFailuresEndWithOneLineAndStatusOne) {
  TempDir dir;
  // Serves twice: as a valid configuration, and as a plain file standing where a directory is
  // needed, so that good + "/ws" has a parent that is not a directory.
  std::string good = dir.Write("good.yaml", "port: 9000\n");
  std::string typed = dir.Write("typed.yaml", "log_level: info\nport: \"9000\"\n");
  // A workspace that cannot be opened: its directory is a file.
  std::string blocked = dir.Write("blocked.yaml", "workspace_dir: " + good + "\n");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;
  };
  // Rows work in pairs. A port of 70000 stops the generation server with a range error, while the
  // external server, given the same variable, gets past it and fails on the workspace instead. For
  // the restore command a missing --output and a surplus word give the same usage text.
  const Case cases[] = {
      {{"mcp"}, {}, "missing MCP mode: expected external, document, or generation"},
      {{"mcp", "Document"},
       {},
       "unknown MCP mode \"Document\": expected external, document, or generation"},
      {{""}, {}, "unknown command \"\": expected serve, mcp or restore-asset-layout"},
      {{"serve", "extra", "words"}, {}, "unexpected arguments: extra words"},
      {{},
       {{"QUORVEL_SERVER_PORT", "70000"}},
       "invalid QUORVEL_SERVER_PORT: port must be between 0 and 65535"},
      // A settled configuration goes on to resolve the workspace.
      {{"-workspace", good + "/ws"},
       {},
       "resolving workspace: path parent is not a directory: " + good},
      {{"-config", good, "-workspace", good + "/ws"},
       {},
       "resolving workspace: path parent is not a directory: " + good},
      {{"serve", "--config=" + typed},
       {},
       "parsing config " + typed + ": yaml: line 2: cannot unmarshal !!str `9000` into int"},
      {{"serve"},
       {{"QUORVEL_SIDECAR_MODE", "1"}, {"QUORVEL_SIDECAR_TOKEN", "short"}},
       "QUORVEL_SIDECAR_TOKEN must contain at least 32 characters in sidecar mode"},
      {{"serve"},
       {{"QUORVEL_APP_TARGET", "web"}},
       "the web target requires cloud asset storage: invalid asset storage endpoint"},
      {{"mcp", "document", "-project", " p ", "-config", blocked},
       {},
       "reading workspace manifest: open " + good + ": not a directory"},
      {{"mcp", "document", "-project", "p", "extra"}, {}, "unexpected arguments: extra"},
      // Only the generation server follows the environment overrides.
      {{"mcp", "external", "-config", blocked},
       {{"QUORVEL_SERVER_PORT", "70000"}},
       "reading workspace manifest: open " + good + ": not a directory"},
      {{"mcp", "external", "-config", good, "extra"}, {}, "unexpected arguments: extra"},
      {{"mcp", "generation"},
       {{"QUORVEL_SERVER_PORT", "70000"}},
       "invalid QUORVEL_SERVER_PORT: port must be between 0 and 65535"},
      {{"mcp", "external", "-config", dir.path() + "/missing.yaml"},
       {},
       "reading config " + dir.path() + "/missing.yaml: open " + dir.path() +
           "/missing.yaml: no such file or directory"},
      {{"restore-asset-layout", "--backup", "/b"},
       {},
       "usage: pluvo-server restore-asset-layout --backup <backup-directory> --output "
       "<empty-directory>"},
      {{"restore-asset-layout", "--backup", "/b", "--output", "/o", "extra"},
       {},
       "usage: pluvo-server restore-asset-layout --backup <backup-directory> --output "
       "<empty-directory>"},
      {{"restore-asset-layout", "--backup", dir.path() + "/missing", "--output", dir.path()},
       {},
       "lstat " + dir.path() + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome got = RunWith(c.args, c.env);
    EXPECT_EQ(got.status, 1) << c.want;
    // Comparing the whole text, not a part of it, proves that nothing else, such as a flag list or
    // a log line, was written beside the message.
    EXPECT_EQ(got.err, c.want + "\n");
    EXPECT_EQ(got.out, "");
  }
}

// The complaint is expected twice: the flag set prints it ahead of its list of flags, then Run
// prints the returned error as the last line.
TEST(RunTest, FlagFailuresShowTheFlagSetsOwnComplaintAndList) {
  Outcome serve = RunWith({"serve", "-x"});
  EXPECT_EQ(serve.status, 1);
  // The serve list is long, so only its start, one entry and its end are compared. Flags are
  // listed by name, from -backup-postgres to -workspace.
  EXPECT_THAT(serve.err, StartsWith("flag provided but not defined: -x\n"
                                    "Usage of pluvo-server serve:\n"
                                    "  -backup-postgres string\n"
                                    "    \tWrite a new consistent PostgreSQL custom archive "
                                    "without starting the server\n"));
  // A boolean flag is listed without a type word, unlike "-workspace string".
  EXPECT_THAT(serve.err, ::testing::HasSubstr("  -describe-database\n    \tInspect actual"));
  EXPECT_THAT(serve.err, EndsWith("  -workspace string\n"
                                  "    \tWorkspace directory (overrides config and environment)\n"
                                  "flag provided but not defined: -x\n"));

  // The external server has no -project flag, so its list holds -config alone, whereas the
  // generation list below has both.
  Outcome external = RunWith({"mcp", "external", "-project", "p"});
  EXPECT_EQ(external.err,
            "flag provided but not defined: -project\n"
            "Usage of pluvo-server mcp external:\n"
            "  -config string\n"
            "    \tPath to YAML server config\n"
            "flag provided but not defined: -project\n");

  // Asking for help prints the list without a complaint before it, yet still comes back as an
  // error, so Run adds its closing line.
  Outcome generation = RunWith({"mcp", "generation", "--help"});
  EXPECT_EQ(generation.err,
            "Usage of pluvo-server mcp generation:\n"
            "  -config string\n"
            "    \tPath to YAML server config\n"
            "  -project string\n"
            "    \tQuorvel Pluvo project ID\n"
            "flag: help requested\n");

  // With -backup as the last word there is no value left to take. The list's heading here lacks
  // the program name that the serve and MCP headings carry.
  Outcome restore = RunWith({"restore-asset-layout", "-backup"});
  EXPECT_EQ(restore.err,
            "flag needs an argument: -backup\n"
            "Usage of restore-asset-layout:\n"
            "  -backup string\n"
            "    \tCompleted layout backup directory containing manifest.json\n"
            "  -output string\n"
            "    \tExisting empty offline staging directory\n"
            "flag needs an argument: -backup\n");
}

// Sets the same values in several sources at once, so that each expectation shows which source
// wins.
TEST(SettleServeConfigTest, FlagsWinAndSidecarAndPackagedDefaultsApply) {
  TempDir dir;
  // The host and the workspace are chosen to be replaced: the first by sidecar mode, the second by
  // the environment and then by the flag.
  std::string file = dir.Write(
      "server.yaml", "host: 0.0.0.0\nworkspace_dir: /from-file\nffmpeg: {path: /x/ffmpeg}\n");
  // The tools directory is a sibling of bin, where the executable is said to be. No file is
  // created at the executable's path.
  ASSERT_EQ(mkdir((dir.path() + "/bin").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path() + "/tools").c_str(), 0700), 0);
  // out and err stay null, which SettleServeConfig allows because it writes to neither.
  CommandEnv env{.lookup = MapLookup(
                     {{"QUORVEL_WORKSPACE_DIR", "/from-env"}, {"QUORVEL_SIDECAR_MODE", "yes"}}),
                 .executable_path = dir.path() + "/bin/pluvo-server"};

  // The spaces around both flag values are deliberate: the path and the directory must come out
  // trimmed.
  auto settled =
      SettleServeConfig(ServeOptions{.config = " " + file + " ", .workspace = " /flag "}, env);
  PLUVO_ASSERT_OK(settled);
  EXPECT_EQ(settled->config_path, file);
  EXPECT_EQ(settled->server.workspace_dir, "/flag");
  EXPECT_EQ(settled->server.host, "127.0.0.1");
  EXPECT_EQ(settled->server.app_target, "desktop");
  // Derived from the executable's path: <dir>/bin/pluvo-server leads to <dir>/tools, even though
  // the file names an ffmpeg of its own.
  EXPECT_EQ(settled->server.ffmpeg.bin_dir, dir.path() + "/tools");

  // The same environment with a blank flag: the workspace falls back to the variable, not to the
  // file's /from-file.
  auto without_flag = SettleServeConfig(ServeOptions{.config = file, .workspace = "  "}, env);
  PLUVO_ASSERT_OK(without_flag);
  EXPECT_EQ(without_flag->server.workspace_dir, "/from-env");

  // No file, no variables and no executable path, so what remains are the built-in defaults.
  auto no_file = SettleServeConfig(ServeOptions{}, CommandEnv{.lookup = MapLookup({})});
  PLUVO_ASSERT_OK(no_file);
  EXPECT_EQ(no_file->config_path, "");
  EXPECT_EQ(no_file->server.host, "127.0.0.1");
  EXPECT_EQ(no_file->server.port, 8080);
}

// Mixes the accepted spellings: one dash or two, a value after "=" or as the next word, and a
// boolean bare or with "=true". Each string value is distinct, so a flag stored in the wrong
// option would show. The flags are only parsed here; no database or archive is touched.
TEST(ParseServeFlagsTest, EveryFlagReachesItsOption) {
  std::ostringstream out;
  auto options =
      ParseServeFlags({"--describe-database", "-initialize-database=true", "-postgres-endpoint",
                       "postgres://h/d", "-postgres-database=restore", "--backup-postgres",
                       "/b.dump", "--backup-postgres-object", "obj", "-restore-postgres", "/r.dump",
                       "-describe-storage", "-config", "c.yaml", "-workspace", "/w"},
                      out);
  PLUVO_ASSERT_OK(options);
  EXPECT_TRUE(options->describe_database);
  EXPECT_TRUE(options->initialize_database);
  EXPECT_EQ(options->postgres_endpoint, "postgres://h/d");
  EXPECT_EQ(options->postgres_database, "restore");
  EXPECT_EQ(options->backup_postgres, "/b.dump");
  EXPECT_EQ(options->backup_postgres_object, "obj");
  EXPECT_EQ(options->restore_postgres, "/r.dump");
  EXPECT_TRUE(options->describe_storage);
  EXPECT_EQ(options->config, "c.yaml");
  EXPECT_EQ(options->workspace, "/w");
  // A successful parse must leave the stream empty, as it is meant for complaints and the flag
  // list.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace pluvo::cmd
