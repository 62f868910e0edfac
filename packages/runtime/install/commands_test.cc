/*
 * Runs the install command and source fetching code against real shells, a real git repository and
 * temporary directories. The command tests share a fixture holding an open runtime, and most hand
 * RunProjectInstallCommands a preparer that turns a script into a /bin/sh call, so fallback,
 * logging and cancellation are observed through files and reported messages. Tests of
 * PrepareInstallCommand and its external counterpart inspect the command that comes back without
 * starting it. The fetch tests use a repository made afresh for each test.
 */
#include "packages/runtime/install/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/gittool/runner.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/install/test_support.h"

namespace pluvo::runtime::install {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test::Observed;
using test::ReadText;
using test::Shell;

// Never ends by itself; a test that needs a cancel derives its own context with WithCancel.
const Context kCommandsCtx = Context::Background();
constexpr size_t kMiB = 1048576;

// Checks the buffer against a plain model: join all pieces, then take the last MiB. The model
// knows nothing of the wrap position, so any split of the writes has to give the same bytes.
TEST(LimitedBuffer, KeepsTheLastMebibyteOfEveryWriteSequence) {
  const std::string big(3 * kMiB, 'x');
  std::string ramp;
  // 23 does not divide 1 MiB (1048576 leaves 6), so the same position one MiB later holds a
  // different letter. A buffer that kept the wrong MiB of the ramp would therefore not compare
  // equal.
  for (size_t i = 0; i < 3 * kMiB; ++i) ramp.push_back(static_cast<char>('a' + i % 23));
  // The pieces stay below the limit, cross it by 2 bytes (1048575 + 3), or start from an exactly
  // full buffer. In the fourth case the result is 348576 bytes of b followed by 700000 of c, so
  // the third write has to wrap around the end of the storage.
  const std::vector<std::vector<std::string>> cases = {
      {"abc", "def"},
      {std::string(kMiB - 1, 'a'), "xyz"},
      {std::string(kMiB, 'a'), "12345"},
      {std::string(kMiB, 'a'), std::string(700000, 'b'), std::string(700000, 'c')},
      {"head", ramp},  // one write of 3 MiB keeps its own last MiB
      {ramp, "tail"},
      {big.substr(0, 10), ramp.substr(0, kMiB + 7), ramp.substr(5, 2 * kMiB)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    LimitedBuffer buffer;
    std::string all;
    for (const std::string& piece : cases[i]) {
      // Write reports the full size of the piece even when part of it is dropped: the count means
      // accepted, not kept.
      EXPECT_EQ(buffer.Write(piece), piece.size());
      all += piece;
    }
    const std::string want = all.size() > kMiB ? all.substr(all.size() - kMiB) : all;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of up to 1 MiB.
    EXPECT_TRUE(buffer.String() == want);
  }
}

// Gives each test a fresh workspace with an open runtime, the demo project's source directory and
// an empty log directory. The external, cache and data directories named by Binding are not
// created here, so tests that use them compare paths only.
class InstallCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    tree_ = dir_.Join("rt/projects/demo");
    logs_ = dir_.Join("logs");
    fs::create_directories(tree_ + "/source");
    fs::create_directories(logs_);
  }
  void TearDown() override { PLUVO_EXPECT_OK(rt_->Close()); }

  // The external source directory is set even for commands of the project tree; the expectations
  // below show that PrepareInstallCommand does not use it there.
  InstallCommandBinding Binding() const {
    return {.project_dir = tree_,
            .external_source_dir = dir_.Join("external"),
            .cache_dir = dir_.Join("cache/demo"),
            .data_dir = dir_.Join("data/demo")};
  }

  // Runs each command as a shell script with the download-source variables set.
  static CommandPreparer ShellPreparer() {
    // Only the script and the download-source variables survive: the command's own environment,
    // working directory and timeout are dropped. A script can thus tell from $MIRROR which attempt
    // it is running in.
    return [](const runner::Command& c, const Environment& sources) -> Result<runner::Command> {
      runner::Command out{.executable = "/bin/sh", .args = {"-c", c.args.at(0)}};
      out.env = sources;
      return out;
    };
  }
  // The executable is just the name that shows up in logs and messages, since ShellPreparer starts
  // /bin/sh whatever it says.
  static runner::Command Script(std::string script, std::string executable = "sh") {
    return {.executable = std::move(executable), .args = {std::move(script)}};
  }

  bool HasLog(const std::string& name) const { return fs::exists(logs_ + "/" + name); }

  // Declared before rt_, hence destroyed after it: the directory outlives the runtime opened
  // inside it.
  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  std::string tree_;
  std::string logs_;
};

TEST_F(InstallCommandsTest, WorkingDirectoryStaysInsideTheTree) {
  struct Case {
    const char* cwd;
    std::string want;  // the directory, or the error
    bool external = false;
  };
  // A relative cwd starts at the source directory, and a bare "source" means that directory
  // itself, while "source/sub" is taken literally below it. "../environment" leaves the source but
  // stays in the tree and is accepted; "../../x" climbs past the tree and is refused. For an
  // external project the source directory itself is the limit, so "../x" already fails.
  const Case cases[] = {
      {"", tree_ + "/source"},
      {".", tree_ + "/source"},
      {"source", tree_ + "/source"},
      {"source/sub", tree_ + "/source/source/sub"},
      {"a/./b//c/..", tree_ + "/source/a/b"},
      {"../environment", tree_ + "/environment"},
      {"/tmp", "absolute cwd is not allowed"},
      {"../../x", "install cwd escapes the project staging directory"},
      {"", dir_.Join("external"), true},
      {"source", dir_.Join("external"), true},
      {"tools", dir_.Join("external/tools"), true},
      {"../x", "install cwd escapes the external source directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    runner::Command command{.executable = "make", .cwd = c.cwd};
    auto prepared = c.external ? PrepareExternalInstallCommand(kCommandsCtx, *rt_, command,
                                                               "native", {}, {}, Binding())
                               : PrepareInstallCommand(kCommandsCtx, *rt_, command, "native", {},
                                                       {}, Binding());
    // Expected directories are absolute and expected messages do not begin with a slash, so the
    // first character tells the two kinds of case apart.
    if (strings::HasPrefix(c.want, "/")) {
      PLUVO_ASSERT_OK(prepared);
      EXPECT_EQ(prepared->cwd, c.want);
    } else {
      EXPECT_EQ(prepared.error().Message(), c.want);
    }
  }
}

// Pins the precedence: download-source variables beat the command's own (MIRROR ends as
// "primary"), and the RUNTIME_ variables beat both ("mine" is replaced). References are expanded
// in the executable, the arguments and the environment values, while ${HOME} comes through as
// written.
TEST_F(InstallCommandsTest, VariablesOverlayTheCommandAndSourceEnvironmentAndExpand) {
  runner::Command command{
      .executable = "${RUNTIME_ENV_DIR}/bin/setup",
      .args = {"--models=${RUNTIME_DATA_DIR}/models", "${HOME}", "${RUNTIME_CACHE_DIR}"},
      .env = {{"MIRROR", "command"},
              {"KEEP", "k"},
              {"SRC", "${RUNTIME_SOURCE_DIR}/lib"},
              {"RUNTIME_DATA_DIR", "mine"}},
      .timeout = std::chrono::seconds(7)};
  auto prepared =
      PrepareInstallCommand(kCommandsCtx, *rt_, command, "native", {},
                            {{"MIRROR", "primary"}, {"PIP_INDEX_URL", "idx"}}, Binding());
  PLUVO_ASSERT_OK(prepared);
  EXPECT_EQ(prepared->executable, tree_ + "/environment/bin/setup");
  EXPECT_THAT(prepared->args, ElementsAre("--models=" + dir_.Join("data/demo") + "/models",
                                          "${HOME}", dir_.Join("cache/demo")));
  EXPECT_EQ(prepared->timeout, std::chrono::seconds(7));
  const auto& env = prepared->env;
  EXPECT_EQ(env.at("MIRROR"), "primary");
  EXPECT_EQ(env.at("PIP_INDEX_URL"), "idx");
  EXPECT_EQ(env.at("KEEP"), "k");
  EXPECT_EQ(env.at("SRC"), tree_ + "/source/lib");
  EXPECT_EQ(env.at("RUNTIME_DATA_DIR"), dir_.Join("data/demo"));
  EXPECT_EQ(env.at("RUNTIME_PROJECT_DIR"), tree_);
  EXPECT_EQ(env.at("RUNTIME_SOURCE_DIR"), tree_ + "/source");
  EXPECT_EQ(env.at("RUNTIME_ENV_DIR"), tree_ + "/environment");
  EXPECT_EQ(env.at("RUNTIME_CACHE_DIR"), dir_.Join("cache/demo"));

  // Same command, external variant: RUNTIME_SOURCE_DIR now points at the attached source instead
  // of the tree.
  auto external =
      PrepareExternalInstallCommand(kCommandsCtx, *rt_, command, "native", {}, {}, Binding());
  PLUVO_ASSERT_OK(external);
  EXPECT_EQ(external->env.at("RUNTIME_SOURCE_DIR"), dir_.Join("external"));
}

TEST_F(InstallCommandsTest, FailuresQuoteStandardErrorAndFallBackOnce) {
  // Prints the mirror on stdout in every attempt, succeeds only when it is "fallback", and
  // otherwise names it on stderr and exits with 3. The quoted error thus shows which attempt it
  // came from.
  const std::string fails_unless_fallback =
      R"(echo "out $MIRROR"; [ "$MIRROR" = fallback ] && exit 0; echo "bad $MIRROR" >&2; exit 3)";
  struct Case {
    const char* name;
    std::string script;
    std::optional<Environment> fallback;
    std::string error;  // empty: success
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"no fallback",
       fails_unless_fallback,
       std::nullopt,
       "install command 1 failed: process exited with code 3: exit status 3: bad primary",
       {"001.stdout.log", "001.stderr.log"}},
      {"fallback works",
       fails_unless_fallback,
       Environment{{"MIRROR", "fallback"}},
       "",
       {"001.stdout.log", "001.stderr.log", "001.fallback.stdout.log", "001.fallback.stderr.log"}},
      {"both fail",
       fails_unless_fallback,
       Environment{{"MIRROR", "other"}},
       "primary source attempt: install command 1 failed: process exited with code 3: exit "
       "status 3: bad primary\nfallback source attempt: install command 1 failed: process exited "
       "with code 3: exit status 3: bad other",
       {"001.stdout.log", "001.stderr.log", "001.fallback.stdout.log", "001.fallback.stderr.log"}},
      {"silent failure",
       "exit 4",
       std::nullopt,
       "install command 1 failed: process exited with code 4: exit status 4",
       {"001.stdout.log", "001.stderr.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log names repeat from case to case, so files left by the previous one would satisfy HasLog
    // wrongly.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    Observed seen;
    // The second command leaves a marker file, which shows whether the list went on after the
    // first.
    Error err = RunProjectInstallCommands(
        kCommandsCtx, {Script(c.script), Script("touch " + logs_ + "/second-ran")}, logs_,
        seen.Progress(), seen.Log(), {{"MIRROR", "primary"}}, c.fallback, ShellPreparer());
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(err);
      EXPECT_TRUE(HasLog("second-ran"));
      EXPECT_EQ(ReadText(logs_ + "/001.fallback.stdout.log"), "out fallback\n");
      // The retry notice appears between start and completion of step 1, and step 2 begins with
      // the primary source again, without a notice.
      EXPECT_THAT(
          seen.progress,
          ElementsAre("正在执行安装步骤 1/2",
                      "安装步骤 1/2 使用首选下载源执行失败，正在使用备用下载源重试",
                      "安装步骤 1/2 已完成", "正在执行安装步骤 2/2", "安装步骤 2/2 已完成"));
      EXPECT_TRUE(seen.Logged("开始执行安装命令 1/2 (sh)，使用备用下载源"));
      continue;
    }
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(HasLog("second-ran"));  // a failure ends the list
    for (const std::string& log : c.logs) EXPECT_TRUE(HasLog(log)) << log;
    if (!c.fallback) {
      EXPECT_FALSE(HasLog("001.fallback.stderr.log"));
    }
    // The typed exit error has to stay reachable through the "install command 1 failed" wrapping,
    // and through the joined error when both attempts fail.
    const handle::ExitError* exit = As<handle::ExitError>(err);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_code, c.script == "exit 4" ? 4 : 3);
  }
  // Still the logs of the last case, the silent failure: its stderr log exists but is empty, which
  // is why that message ends without a quote.
  EXPECT_EQ(ReadText(logs_ + "/001.stderr.log"), "");
}

// The log source is the last path element of the executable with blanks trimmed, so
// "/opt/tools/setup.sh " logs as "setup.sh"; a blank executable logs as "installer". Passing no
// progress reporter is allowed.
TEST_F(InstallCommandsTest, LinesReachTheLogUnderTheCommandsName) {
  Observed seen;
  PLUVO_ASSERT_OK(RunProjectInstallCommands(
      kCommandsCtx,
      {Script("echo one; printf 'two' >&2", "/opt/tools/setup.sh "), Script("true", " ")}, logs_,
      nullptr, seen.Log(), {}, std::nullopt, ShellPreparer()));
  std::vector<std::string> lines;
  for (const auto& e : seen.logs) lines.push_back(e.source + "|" + e.stream + "|" + e.message);
  EXPECT_THAT(lines, Contains("Runtime|system|开始执行安装命令 1/2 (setup.sh)"));
  EXPECT_THAT(lines, Contains("setup.sh|stdout|one"));
  EXPECT_THAT(lines, Contains("setup.sh|stderr|two"));  // flushed without a line end
  EXPECT_THAT(lines, Contains("Runtime|system|开始执行安装命令 2/2 (installer)"));
  EXPECT_TRUE(HasLog("002.stdout.log"));
}

TEST_F(InstallCommandsTest, TheQuotedTailIsTheLastMebibyteOfStandardError) {
  // Writes 4 + 1100000 + 4 = 1100008 bytes to stderr. The last 1048576 of them leave out the first
  // 51432, HEAD included.
  const std::string script =
      "{ printf 'HEAD'; head -c 1100000 /dev/zero | tr '\\0' a; "
      "printf 'END\\n'; } >&2; exit 1";
  Error err = RunProjectInstallCommands(kCommandsCtx, {Script(script)}, logs_, nullptr, nullptr, {},
                                        std::nullopt, ShellPreparer());
  const std::string prefix =
      "install command 1 failed: process exited with code 1: exit status 1: ";
  ASSERT_TRUE(strings::HasPrefix(err.Message(), prefix)) << err.Message().substr(0, 200);
  const std::string tail = err.Message().substr(prefix.size());
  EXPECT_EQ(tail.size(), kMiB - 1);  // the last MiB, its final line feed trimmed
  EXPECT_EQ(tail.substr(tail.size() - 4), "aEND");
  // The log file keeps the whole output, because it is well under the default cap of 8 MiB; only
  // the quoted tail is cut.
  EXPECT_EQ(fs::file_size(logs_ + "/001.stderr.log"), 1100008u);
}

TEST_F(InstallCommandsTest, ACancelDuringACommandNeverStartsTheFallback) {
  // Opening a fifo for reading blocks until a writer opens it, and no one does, so the script
  // stays alive until the cancel ends it.
  const std::string fifo = dir_.Join("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = WithCancel(kCommandsCtx);
  Observed seen;
  // Cancels only after the script's own output has reached the log, so the cancel falls during the
  // command and not before its start.
  std::thread canceler([&, cancel = cancel] {
    if (testsupport::Eventually([&] { return seen.Logged("waiting"); })) cancel();
  });
  Error err = RunProjectInstallCommands(ctx, {Script("echo waiting; read line < " + fifo)}, logs_,
                                        seen.Progress(), seen.Log(), {},
                                        Environment{{"MIRROR", "fallback"}}, ShellPreparer());
  canceler.join();
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("install command 1 failed: "));
  EXPECT_FALSE(HasLog("001.fallback.stdout.log"));
  EXPECT_THAT(seen.progress, Not(Contains(HasSubstr("备用下载源"))));
}

// A failure to prepare has its own wording, with the command's position counted from 1, and keeps
// the cause's message unchanged.
TEST_F(InstallCommandsTest, PreparationFailuresNameTheCommand) {
  Error err = RunProjectInstallCommands(
      kCommandsCtx, {Script("true"), {.executable = "make", .cwd = "/tmp"}}, logs_, nullptr,
      nullptr, {}, std::nullopt, [&](const runner::Command& c, const Environment& sources) {
        if (c.executable == "sh") return ShellPreparer()(c, sources);
        return PrepareInstallCommand(kCommandsCtx, *rt_, c, "native", {}, sources, Binding());
      });
  EXPECT_EQ(err.Message(), "prepare install command 2: absolute cwd is not allowed");
}

// Creates a repository per test and remembers the revision a fetch of it has to report. The runner
// is bound to /usr/bin/git, so these tests need git at that path.
class RepositorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Join("repo");
    head_ = test::MakeGitRepository(repo_);
  }

  testsupport::TempDir dir_;
  std::string repo_;
  std::string head_;
  gittool::Runner git_{"/usr/bin/git"};
};

TEST_F(RepositorySourceTest, LaterAddressesAreTriedInOrderAfterFailures) {
  const std::vector<std::string> addresses = {"file://" + dir_.Join("missing-a"),
                                              dir_.Join("missing-b"), "file://" + repo_};
  Observed seen;
  const std::string staged = dir_.Join("stage/project/source");
  // A leftover entry in the staged directory proves that it is emptied before the fetched source
  // arrives.
  fs::create_directories(staged + "/leftover");
  auto fetched =
      PrepareRepositorySource(kCommandsCtx, addresses, "", staged, {}, &git_, seen.Progress());
  PLUVO_ASSERT_OK(fetched);
  EXPECT_EQ(fetched->address, "file://" + repo_);
  EXPECT_EQ(fetched->revision, head_);
  EXPECT_EQ(ReadText(staged + "/app.py"), "print(1)\n");
  EXPECT_FALSE(fs::exists(staged + "/leftover"));
  std::vector<std::string> fallbacks;
  // The notice carries the number of the address about to be tried, so two failures give 2/3 and
  // 3/3, and the first address gives none.
  for (const auto& m : seen.progress) {
    if (strings::HasPrefix(m, "源码地址不可用")) fallbacks.push_back(m);
  }
  EXPECT_THAT(fallbacks, ElementsAre("源码地址不可用，正在尝试备用地址 2/3",
                                     "源码地址不可用，正在尝试备用地址 3/3"));
}

TEST_F(RepositorySourceTest, EveryFailureIsNamedAndACancelStopsTheWalk) {
  const std::string staged = dir_.Join("stage/project/source");
  // Only the parent is created: the staged directory itself may be absent when the fetch starts.
  fs::create_directories(dir_.Join("stage/project"));
  const std::vector<std::string> addresses = {"file://" + dir_.Join("missing-a"),
                                              dir_.Join("missing-b")};
  auto failed = PrepareRepositorySource(kCommandsCtx, addresses, "", staged, {}, &git_, nullptr);
  ASSERT_FALSE(failed.ok());
  const std::vector<std::string> lines = strings::Split(failed.error().Message(), "\n");
  // At least two lines, not exactly two, as a single failure's text may span several lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(strings::HasPrefix(lines.front(), addresses[0] + ": ")) << lines.front();
  EXPECT_THAT(failed.error().Message(), HasSubstr("\n" + addresses[1] + ": "));

  // The address is good here, so only the ended context can explain the failure. The cancellation
  // itself comes back, with no address put before it.
  auto [ended, cancel] = WithCancel(kCommandsCtx);
  cancel();
  auto canceled =
      PrepareRepositorySource(ended, {"file://" + repo_}, "", staged, {}, &git_, nullptr);
  EXPECT_TRUE(canceled.error().SameAs(ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::runtime::install
