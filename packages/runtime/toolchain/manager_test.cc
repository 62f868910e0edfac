/*
 * Checks the commands Manager builds and the installs it runs. One test runs a resolved command
 * through the real mise, a table test compares argument lists without running them, and the
 * install tests use a shell script in place of mise. That script leaves its arguments and
 * environment in files of the test's temporary directory, which the tests read back after Prepare
 * returns.
 */
#include "packages/runtime/toolchain/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/runner/runner.h"

namespace pluvo::runtime::toolchain {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Needs PLUVO_NPM_DIR defined as a string when the test is built.
const std::string kRealMise = std::string(PLUVO_NPM_DIR) + "/node_modules/@jdxcode/mise/bin/mise";

// A file that cannot be opened reads as an empty string, so tests that care whether it exists ask
// separately.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in mise for the install step: records its arguments and environment, prints a few
// lines and exits with the status in the file "status" beside it (0 when absent).
std::string WriteStandInMise(const testsupport::TempDir& dir) {
  const std::string path = dir.Join("mise");
  // Each argument goes on a line of its own, which the install test rebuilds for its comparison.
  // The stream is a temporary, closed at the end of this statement; a script still open for
  // writing could fail to start. The paths stand unquoted in the script, so the directory name
  // must not contain spaces.
  std::ofstream(path) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > "
                      << dir.Join("args")
                      << "\n"
                         "env > "
                      << dir.Join("env")
                      << "\n"
                         "echo 'mise out line'\n"
                         "echo 'mise err line' >&2\n"
                         "exit $(cat "
                      << dir.Join("status") << " 2>/dev/null || echo 0)\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Covers the whole way from Resolve to a process: the arguments and environment are compared
// first, then the command is run.
TEST(ToolchainResolve, MiseWithoutToolsRunsTheCommandThroughTheRealMise) {
  ASSERT_TRUE(fs::exists(kRealMise)) << "run scripts/setup";
  testsupport::TempDir project;
  engines::Manager engines({.root = project.Join("runtime")});
  Manager manager(&engines, kRealMise);
  const std::string root = project.Join("environment");
  Result<runner::Command> cmd =
      manager.Resolve(Context::Background(), "mise", project.path(), root, {},
                      {.executable = "echo",
                       .args = {"hi"},
                       .cwd = project.path(),
                       .env = {{"MISE_DATA_DIR", "/elsewhere"}, {"KEEP", "1"}}});
  PLUVO_ASSERT_OK(cmd);
  EXPECT_EQ(cmd->executable, kRealMise);
  // Without tools nothing stands between "exec" and "--".
  EXPECT_THAT(cmd->args,
              ElementsAre("--no-config", "--no-env", "--no-hooks", "exec", "--", "echo", "hi"));
  EXPECT_EQ(cmd->cwd, project.path());
  // The caller's MISE_DATA_DIR of "/elsewhere" gives way to the private path, while the unrelated
  // KEEP survives.
  EXPECT_EQ(cmd->env, (Variables{{"KEEP", "1"},
                                 {"MISE_CACHE_DIR", root + "/cache"},
                                 {"MISE_CONFIG_DIR", root + "/config"},
                                 {"MISE_DATA_DIR", root + "/data"},
                                 {"MISE_STATE_DIR", root + "/state"},
                                 {"UV_CACHE_DIR", root + "/uv/cache"}}));
  // Only stdout is collected, so anything written to stderr cannot disturb the exact comparison
  // with "hi\n".
  std::string out;
  auto [result, err] =
      runner::Run(Context::Background(), *cmd, {.stdout_sink = [&](std::string_view d) {
                    out.append(d);
                    return Error();
                  }});
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(out, "hi\n");
}

TEST(ToolchainResolve, EnvironmentsAndTools) {
  testsupport::TempDir dir;
  engines::Manager engines({.root = dir.Join("runtime")});
  // The resolved command is not run in this test, so an executable that does nothing is enough.
  Manager manager(&engines, "/bin/true");
  const runner::Command command{.executable = "node", .args = {"app.js"}};
  struct Case {
    const char* environment;
    Tools tools;
    std::vector<std::string> args;  // of the resolved command
    const char* error;
  };
  // The second case declares python before node and expects node first, because the map sorts by
  // name. "conda" has no tools and still fails, unlike in Prepare. The version " " shows that a
  // blank counts as empty.
  const Case cases[] = {
      {"native", {{"node", "22"}}, {"app.js"}, ""},
      {"mise",
       {{"python", "3.12"}, {"node", "22"}},
       {"--no-config", "--no-env", "--no-hooks", "exec", "node@22", "python@3.12", "--", "node",
        "app.js"},
       ""},
      {"conda", {}, {}, "environment \"conda\" is unsupported"},
      {"mise", {{"node", " "}}, {}, "mise tool names and versions cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    Result<runner::Command> cmd = manager.Resolve(Context::Background(), c.environment, dir.path(),
                                                  dir.path(), c.tools, command);
    // An empty string stands for success. Otherwise the whole message must match, and the loop
    // moves on because a failed result holds no command.
    if (*c.error) {
      ASSERT_FALSE(cmd.ok());
      EXPECT_EQ(cmd.error().Message(), c.error);
      continue;
    }
    PLUVO_ASSERT_OK(cmd);
    EXPECT_EQ(cmd->args, c.args);
  }
}

// Each case states the progress reports, the arguments mise received and the error, so the table
// also fixes which checks come before the engine is touched.
TEST(ToolchainPrepare, ReportsInstallsAndFailures) {
  struct Case {
    const char* name;
    const char* environment;
    Tools tools;
    // Set in cases that must succeed without mise: if Prepare looked for the executable there, the
    // case would fail.
    bool mise_missing;
    int status;
    std::vector<std::string> reports;
    std::vector<std::string> args;  // of mise install; empty: not run
    const char* error;              // substring
  };
  // The blank version expects no reports at all, which pins validation ahead of the "engine"
  // report. The missing mise expects just the "engine" report, since the "tools" one follows once
  // the executable is found.
  const Case cases[] = {
      {"native does not obtain mise",
       "native",
       {{"node", "22"}},
       true,
       0,
       {"tools:正在使用本机运行环境"},
       {},
       ""},
      {"other environment without tools",
       "conda",
       {},
       true,
       0,
       {"tools:项目未声明需要安装的运行工具"},
       {},
       ""},
      {"other environment with tools",
       "conda",
       {{"node", "22"}},
       false,
       0,
       {},
       {},
       "environment \"conda\" is unsupported"},
      {"blank version before any report",
       "mise",
       {{"node", ""}},
       false,
       0,
       {},
       {},
       "mise tool names and versions cannot be empty"},
      {"installs in name order",
       "mise",
       {{"python", "3.12"}, {"node", "22"}},
       false,
       0,
       {"engine:正在准备 mise 引擎", "tools:正在安装 node@22、python@3.12"},
       {"--yes", "--no-config", "--no-env", "--no-hooks", "install", "node@22", "python@3.12"},
       ""},
      {"failed install keeps its output",
       "mise",
       {{"node", "22"}},
       false,
       3,
       {"engine:正在准备 mise 引擎", "tools:正在安装 node@22"},
       {"--yes", "--no-config", "--no-env", "--no-hooks", "install", "node@22"},
       "mise install: process exited with code 3"},
      {"mise unavailable",
       "mise",
       {{"node", "22"}},
       true,
       0,
       {"engine:正在准备 mise 引擎"},
       {},
       "mise engine: toolchain dependency unavailable: configured mise binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so an args file left by an earlier install cannot be mistaken for a new
    // one.
    testsupport::TempDir dir;
    const std::string mise = c.mise_missing ? dir.Join("no-mise") : WriteStandInMise(dir);
    // Written only for a failure; the script exits with 0 when the file is absent.
    if (c.status != 0) std::ofstream(dir.Join("status")) << c.status;
    engines::Manager engines({.root = dir.Join("runtime")});
    Manager manager(&engines, mise);
    std::vector<std::string> reports;
    std::string output;
    Error err = manager.PrepareWithProgress(
        Context::Background(), c.environment, dir.path(), dir.Join("environment"), c.tools,
        {{"NPM_CONFIG_REGISTRY", "https://mirror.example/npm"}}, {},
        [&](std::string_view data) { output.append(data); },
        [&](const PreparationProgress& p) { reports.push_back(p.stage + ":" + p.message); });
    EXPECT_EQ(reports, c.reports);
    // The script creates args whenever it runs, so the file's presence tells whether mise was
    // started.
    EXPECT_EQ(fs::exists(dir.Join("args")), !c.args.empty());
    if (!c.args.empty()) {
      std::string args;
      for (const std::string& arg : c.args) args += arg + "\n";
      EXPECT_EQ(ReadText(dir.Join("args")), args);
      // The script prints one line to each stream, and both have to arrive at the one output
      // callback.
      EXPECT_THAT(output, HasSubstr("mise out line\n"));
      EXPECT_THAT(output, HasSubstr("mise err line\n"));
    }
    if (!*c.error) {
      PLUVO_EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.error));
    // Only the missing executable may carry the sentinel. A failed install, an unsupported
    // environment or a blank version must not.
    EXPECT_EQ(Is(err, ErrDependencyUnavailable()), c.mise_missing);
    if (c.status != 0) {
      EXPECT_THAT(err.Message(), HasSubstr("mise out line"));
      // Matches without a newline because the captured output is trimmed before it goes into the
      // error.
      EXPECT_THAT(err.Message(), ::testing::EndsWith("mise err line"));
    }
  }
}

// Puts a secret and a foreign MISE_DATA_DIR into the test's own environment, then reads what the
// child process really received.
TEST(ToolchainPrepare, InstallSeesOnlyTheAllowListedEnvironmentAndItsPrivateVariables) {
  testsupport::TempDir dir;
  ::setenv("VESK_INTERNAL_API_TOKEN", "server-secret", 1);
  ::setenv("MISE_DATA_DIR", "/server/mise", 1);
  engines::Manager engines({.root = dir.Join("runtime")});
  Manager manager(&engines, WriteStandInMise(dir));
  const std::string root = dir.Join("environment");
  Error err = manager.Prepare(Context::Background(), "mise", dir.path(), root, {{"node", "22"}},
                              {{"NPM_CONFIG_REGISTRY", "https://mirror.example/npm"}}, {});
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  ::unsetenv("MISE_DATA_DIR");
  // Asserted after both variables are removed again, so a failure that ends the test here does not
  // leave them set for later tests.
  PLUVO_ASSERT_OK(err);
  const std::string env = ReadText(dir.Join("env"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("server-secret")));
  // Looks for the value and not the name, since MISE_DATA_DIR itself must be present with the
  // private path.
  EXPECT_THAT(env, ::testing::Not(HasSubstr("/server/mise")));
  for (const std::string& line :
       {"MISE_DATA_DIR=" + root + "/data", "MISE_CACHE_DIR=" + root + "/cache",
        "MISE_CONFIG_DIR=" + root + "/config", "MISE_STATE_DIR=" + root + "/state",
        "UV_CACHE_DIR=" + root + "/uv/cache",
        std::string("NPM_CONFIG_REGISTRY=https://mirror.example/npm")}) {
    // The newline ties the match to the end of the value, so a longer path such as "/data2" would
    // not pass for "/data".
    EXPECT_THAT(env, HasSubstr(line + "\n"));
  }
}

}  // namespace
}  // namespace pluvo::runtime::toolchain
