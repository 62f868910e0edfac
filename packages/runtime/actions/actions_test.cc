/*
 * Checks ResolveCwd as a pure path function, then RunAction and ResolveActionCommand against a
 * real runtime with real child processes. The fixture installs one demo project before each test,
 * and its actions are small scripts that each provoke one behaviour: an exit code, long output, a
 * time-out, an environment dump or a refused cwd. Tests read the returned result and also the run
 * directories on disk, because whether a directory stays after a failure is part of what is
 * checked.
 */
#include "packages/runtime/actions/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/runtime/actions/command.h"
#include "packages/runtime/actions/test_support.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"

namespace pluvo::runtime::actions {
namespace {

namespace fs = std::filesystem;
using install::test::ReadText;
using install::test::WriteText;
using test::Sh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const Context kCtx = Context::Background();

// A missing directory counts as empty, so callers need not know whether anything has run yet.
// Sorting is needed because directory_iterator gives no fixed order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Works on path text alone; none of these directories has to exist. The data directory lies
// outside the project root on purpose, which shows that each name is measured against its own
// base.
TEST(ResolveCwd, KeepsEveryCommandInsideItsOwnDirectory) {
  const records::Project p{.root_dir = "/rt/p",
                           .source_dir = "/rt/p/source",
                           .environment_dir = "/rt/p/environment",
                           .data_dir = "/rt/data/p"};
  const std::string run = "/rt/p/runs/r1";
  struct Case {
    std::string cwd;
    std::string run_dir;
    std::string want;  // a directory, or the error
  };
  // "sub/../.." joins to /rt/p, still inside the project but above the source directory, so it is
  // refused. "Output" shows that the reserved names are case-sensitive: it becomes an ordinary
  // subdirectory of the source. "output" and "run" fail only when the run directory is empty.
  const Case cases[] = {
      {"", run, "/rt/p/source"},
      {".", "", "/rt/p/source"},
      {"source", "", "/rt/p/source"},
      {"data", "", "/rt/data/p"},
      {"project", "", "/rt/p"},
      {"environment", "", "/rt/p/environment"},
      {"run", run, run},
      {"input", run, run + "/input"},
      {"output", run, run + "/output"},
      {"Output", run, "/rt/p/source/Output"},
      {"sub/./dir/", "", "/rt/p/source/sub/dir"},
      {"sub/../..", "", "cwd escapes its Runtime-owned directory"},
      {"../other", run, "cwd escapes its Runtime-owned directory"},
      {"/tmp", run, "absolute cwd is not allowed"},
      {"output", "", R"(cwd "output" is only valid for actions)"},
      {"run", "", R"(cwd "run" is only valid for actions)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " with run dir " + c.run_dir);
    Result<std::string> got = ResolveCwd(c.cwd, c.run_dir, p);
    // Success and failure share one column: the path when there is one, the error text otherwise.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
}

class RunActionTest : public test::RuntimeFixture {
 protected:
  records::Project InstallDemo() {
    // Each line is seven digits and a newline, so 393216 lines of 8 bytes make 3145728 bytes,
    // exactly three times the tail's size.
    records::Command big{.executable = "python3",
                         .args = {"-c",
                                  "import sys\n"
                                  "for i in range(393216): sys.stdout.write('%07d\\n' % i)\n"}};
    // Sleeps five minutes unless its group is killed: far past the bound its test holds.
    records::Command sleeper = Sh(R"(sleep 300 & echo $! > "$RUNTIME_OUTPUT_DIR/child"; wait)");
    // The time-out test measures against these two seconds, so its lower bound has to change with
    // them.
    sleeper.timeout = handle::Duration(std::chrono::seconds(2));
    // Prints the working directory, then one line per argument, then the environment. The test
    // reads the lines by position, so this order must stay.
    records::Command echo = Sh(R"(pwd; printf 'arg %s\n' "$@"; env)", "output");
    // One placeholder that has a value in a run and one that has none, to show that an unknown
    // name is left as written.
    echo.args.insert(echo.args.end(), {"${RUNTIME_OUTPUT_DIR}/result.json", "${NOT_A_VALUE}"});
    // The request overrides only B, so A shows that the action's other values survive.
    echo.env = {{"A", "action"}, {"B", "action"}};
    records::Command secret = Sh("true");
    return Install({.env = {{"PLAIN", {.value = "adapter"}}},
                    .actions = {{"exit3", Sh("echo out; echo err >&2; exit 3")},
                                {"big", big},
                                {"sleep", sleeper},
                                {"echo", echo},
                                {"list", Sh(R"(cd "$RUNTIME_INPUT_DIR" && find . | sort)")},
                                {"abs", Sh("true", "/tmp")},
                                {"escape", Sh("true", "../other")},
                                {"in-output", Sh("pwd", "output")}}});
  }
  std::string Runs() const { return project_.runs_dir; }
  // The run directories beside the install's logs.
  std::vector<std::string> RunDirs() const {
    std::vector<std::string> names = Entries(Runs());
    // The install keeps its logs under the same parent, and they would otherwise be counted as a
    // run.
    std::erase(names, "install");
    return names;
  }

  void SetUp() override {
    // The base fixture goes first because InstallDemo needs the runtime it sets up.
    test::RuntimeFixture::SetUp();
    project_ = InstallDemo();
  }
  records::Project project_;
};

// Follows one failing run through every place that records it: the error, the result, the
// directory layout and the log files.
TEST_F(RunActionTest, ExitStatusReachesTheResultAndTheExitError) {
  auto [result, err] = RunAction(*rt_, kCtx, "demo", "exit3", {});
  const handle::ExitError* exit = As<handle::ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.stdout_tail, "out\n");
  EXPECT_EQ(result.stderr_tail, "err\n");
  EXPECT_TRUE(RE2::FullMatch(result.run_id, "[0-9a-f]{16}"));
  EXPECT_FALSE(result.started_at.IsZero());
  EXPECT_LE(result.started_at.UnixNano(), result.finished_at.UnixNano());

  // runs/<stamp>-<run id>/ with input, output and logs, private to the server.
  const std::string run_dir = filepath::Dir(result.input_dir);
  EXPECT_EQ(filepath::Dir(run_dir), Runs());
  EXPECT_THAT(RunDirs(), ElementsAre(filepath::Base(run_dir)));
  EXPECT_TRUE(
      RE2::FullMatch(filepath::Base(run_dir), "[0-9]{8}T[0-9]{6}\\.[0-9]{9}Z-" + result.run_id));
  // Run directory names have to match this pattern from the handle package too, so a change to the
  // stamp format must keep both expressions true.
  EXPECT_TRUE(RE2::FullMatch(filepath::Base(run_dir), handle::DiagnosticsGroupPattern()));
  EXPECT_EQ(result.output_dir, run_dir + "/output");
  EXPECT_THAT(Entries(run_dir), ElementsAre("input", "logs", "output"));
  // The empty entry checks the run directory itself, which is created only as the parent of the
  // others.
  for (const char* sub : {"", "/input", "/output", "/logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((run_dir + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(ReadText(run_dir + "/logs/stdout.log"), "out\n");
  EXPECT_EQ(ReadText(run_dir + "/logs/stderr.log"), "err\n");
}

TEST_F(RunActionTest, LongOutputKeepsItsLastMebibyteWhileTheLogAndSinkGetAll) {
  size_t streamed = 0;
  auto [result, err] =
      RunAction(*rt_, kCtx, "demo", "big", {.stdout_sink = [&](std::string_view d) {
        streamed += d.size();
        return Error();
      }});
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(result.exit_code, 0);
  const std::string log = ReadText(filepath::Dir(result.input_dir) + "/logs/stdout.log");
  ASSERT_EQ(log.size(), 3u * 1048576);
  EXPECT_EQ(streamed, log.size());
  ASSERT_EQ(result.stdout_tail.size(), 1048576u);
  EXPECT_EQ(result.stdout_tail, log.substr(2 * 1048576));
  EXPECT_TRUE(strings::HasPrefix(result.stdout_tail, "0262144\n"));
}

TEST_F(RunActionTest, TimeOutKillsTheWholeProcessGroup) {
  const auto begin = std::chrono::steady_clock::now();
  auto [result, err] = RunAction(*rt_, kCtx, "demo", "sleep", {});
  const auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound sits slightly under the two-second limit to allow for clock differences. The
  // upper one leaves room for a slow machine yet stays far below the 300 seconds of the sleep.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(30));
  const handle::ExitError* exit = As<handle::ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  // A killed process has no exit status of its own, so both places carry -1. The deadline must
  // still be found inside the ExitError, or callers could not tell a time-out from another kill.
  EXPECT_EQ(exit->exit_code, -1);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  // The shell wrote the pid of its background sleep here before waiting. That process is a
  // grandchild of the runner, so its end shows that more than the shell was killed.
  const std::string child = std::string(strings::TrimSpace(ReadText(result.output_dir + "/child")));
  const pid_t pid = static_cast<pid_t>(std::stol(child));
  // Signal 0 delivers nothing and only asks whether the pid exists; ESRCH means it is gone. The
  // check is repeated because a killed process can linger until it is reaped.
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(RunActionTest, RequestArgumentsAndEnvironmentFollowTheActionsOwn) {
  ::setenv("QUORVEL_SIDECAR_TOKEN", "server-secret", 1);
  ::setenv("VESK_INTERNAL_API_TOKEN", "server-secret", 1);
  // B is overridden by the request, while RUNTIME_DATA_DIR is an attempt that must lose, because
  // PrepareCommand writes the runtime's values last.
  auto [result, err] = RunAction(
      *rt_, kCtx, "demo", "echo",
      {.args = {"request"}, .env = {{"B", "request"}, {"RUNTIME_DATA_DIR", "/elsewhere"}}});
  ::unsetenv("QUORVEL_SIDECAR_TOKEN");
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  PLUVO_ASSERT_OK(err);
  std::vector<std::string> lines = strings::Split(result.stdout_tail, "\n");
  // One line for pwd and three for the arguments; the slices below would run past the end with
  // fewer.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], result.output_dir);  // cwd "output"
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              ElementsAre("arg " + result.output_dir + "/result.json", "arg ${NOT_A_VALUE}",
                          "arg request"));
  // The remaining lines are the output of env, whose order is not fixed, so they are searched and
  // not compared by position.
  const std::vector<std::string> env(lines.begin() + 4, lines.end());
  const std::vector<std::string> wanted = {"A=action",
                                           "B=request",
                                           "PLAIN=adapter",
                                           "RUNTIME_DATA_DIR=" + project_.data_dir,
                                           "RUNTIME_PROJECT_ID=demo",
                                           "RUNTIME_RUN_DIR=" + filepath::Dir(result.input_dir),
                                           "RUNTIME_INPUT_DIR=" + result.input_dir,
                                           "RUNTIME_SOURCE_DIR=" + project_.source_dir};
  for (const std::string& want : wanted) {
    EXPECT_THAT(env, testing::Contains(want));
  }
  // The two variables set in this process before the run must not reach the child, whatever else
  // it inherits.
  for (const std::string& line : env) {
    EXPECT_FALSE(strings::HasPrefix(line, "QUORVEL_") || strings::HasPrefix(line, "VESK_")) << line;
  }
}

TEST_F(RunActionTest, InputsAreCopiedIntoTheRunsInputDirectory) {
  const std::string tree = dir_.Join("tree");
  fs::create_directories(tree + "/nested");
  WriteText(tree + "/nested/b.txt", "b");
  WriteText(tree + "/a.txt", "a");
  // Owner read and execute is 0500, a mode unlike that of a newly written file, so finding it on
  // the copy shows that permissions are carried over.
  fs::permissions(tree + "/a.txt", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string file = dir_.Join("photo.png");
  WriteText(file, "png");
  // The second name has a "." step and a parent that does not exist yet: staging must clean it to
  // deep/photo.png and create deep.
  auto [result, err] = RunAction(
      *rt_, kCtx, "demo", "list",
      {.inputs = {{.name = "dir", .path = tree}, {.name = "deep/./photo.png", .path = file}}});
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(result.stdout_tail,
            ".\n./deep\n./deep/photo.png\n./dir\n./dir/a.txt\n./dir/nested\n./dir/nested/b.txt\n");
  EXPECT_EQ(ReadText(result.input_dir + "/dir/nested/b.txt"), "b");
  struct stat st {};
  ASSERT_EQ(::stat((result.input_dir + "/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u);
}

// Each case fails in StageInputs, after the run directory was made, so an empty listing afterwards
// shows that it was removed again.
TEST_F(RunActionTest, StagingFailuresRemoveTheRunDirectory) {
  const std::string file = dir_.Join("in.txt");
  WriteText(file, "x");
  const std::string linked = dir_.Join("linked");
  fs::create_directories(linked + "/sub");
  // The link sits one level down, so it is found only while the tree is walked; a later case names
  // the same link directly.
  fs::create_symlink(file, linked + "/sub/link");
  struct Case {
    std::vector<InputPath> inputs;
    std::string error;
  };
  // "./a" collides with "a" because names are compared after cleaning. The "runs" case copies the
  // directory that holds the new run itself, so the copy would contain its own destination.
  const Case cases[] = {
      {{{.name = "a", .path = file}, {.name = "./a", .path = file}},
       R"(input[1] duplicates name "./a")"},
      {{{.name = "../x", .path = file}}, R"(input[0]: name "../x" escapes the input directory)"},
      {{{.name = ".", .path = file}}, R"(input[0]: name "." escapes the input directory)"},
      {{{.name = "c:x", .path = file}}, "input[0]: name must be relative"},
      {{{.name = "a\\b", .path = file}}, "input[0]: name must be relative"},
      {{{.name = "/abs", .path = file}}, "input[0]: name must be relative"},
      {{{.name = "", .path = file}}, "input[0] requires name and path"},
      {{{.name = "runs", .path = Runs()}},
       R"(input[0] "runs": input directory cannot contain its destination)"},
      {{{.name = "linked", .path = linked}},
       R"(input[0] "linked": symbolic links are not supported: sub/link)"},
      {{{.name = "link", .path = linked + "/sub/link"}},
       R"(input[0] "link": symbolic links are not supported)"},
      {{{.name = "null", .path = "/dev/null"}}, R"(input[0] "null": unsupported input type)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto [result, err] = RunAction(*rt_, kCtx, "demo", "list", {.inputs = c.inputs});
    EXPECT_EQ(err.Message(), "stage action inputs: " + c.error);
    // No process was started, so the code stays 0 and the error alone reports the failure.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(RunDirs(), IsEmpty());
  }
}

TEST_F(RunActionTest, RefusalsBeforeTheStartSayWhy) {
  struct Case {
    std::string action;
    std::string error;
    // An unknown action is found before the directories are made, while a bad cwd is found by
    // PrepareCommand after them.
    bool run_dir_stays;
  };
  const Case cases[] = {
      {"nope", R"(action "nope": not found)", false},
      {"abs", "absolute cwd is not allowed", true},
      {"escape", "cwd escapes its Runtime-owned directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Clears what the previous case left behind, so the count below belongs to this case alone.
    for (const std::string& name : RunDirs()) fs::remove_all(Runs() + "/" + name);
    auto [result, err] = RunAction(*rt_, kCtx, "demo", c.action, {});
    EXPECT_EQ(err.Message(), c.error);
    // A refusal must not look like a process that ran and failed.
    EXPECT_EQ(As<handle::ExitError>(err), nullptr);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(RunDirs().size(), c.run_dir_stays ? 1u : 0u);
  }
  auto [missing, err] = RunAction(*rt_, kCtx, "other", "exit3", {});
  EXPECT_TRUE(Is(err, handle::ErrNotFound())) << err.Message();
}

TEST_F(RunActionTest, ResolvedCommandsCarryOnlyThePreparedEnvironment) {
  // This action declares the cwd "output", which has no meaning without a run directory, although
  // RunAction accepts it.
  Result<runner::Command> cmd = ResolveActionCommand(*rt_, kCtx, "demo", "echo");
  EXPECT_EQ(cmd.error().Message(), R"(cwd "output" is only valid for actions)");
  cmd = ResolveActionCommand(*rt_, kCtx, "demo", "exit3");
  PLUVO_ASSERT_OK(cmd);
  EXPECT_EQ(cmd->executable, "/bin/sh");
  EXPECT_EQ(cmd->cwd, project_.source_dir);
  EXPECT_EQ(cmd->env.at("RUNTIME_PROJECT_DIR"), project_.root_dir);
  EXPECT_EQ(cmd->env.at("PLAIN"), "adapter");
  // Without a run there is no directory to name. PATH is absent because the command holds only
  // what was prepared, not the variables of the server process.
  EXPECT_FALSE(cmd->env.contains("RUNTIME_RUN_DIR"));
  EXPECT_FALSE(cmd->env.contains("PATH"));
  EXPECT_THAT(RunDirs(), IsEmpty());
}

TEST_F(RunActionTest, SecretReferencesFailWithoutAResolver) {
  // Replaces the demo adapter with one whose environment needs a secret. The script is trivial
  // because preparation has to fail before it could start.
  Result<records::Adapter> stored = records::UpdateProjectAdapter(
      *rt_, kCtx, "demo",
      {.env = {{"TOKEN", {.secret_ref = "vault:token"}}}, .actions = {{"run", Sh("true")}}});
  PLUVO_ASSERT_OK(stored);
  auto [result, err] = RunAction(*rt_, kCtx, "demo", "run", {});
  EXPECT_EQ(
      err.Message(),
      R"(environment "TOKEN" uses secretRef "vault:token" but no SecretResolver is configured)");
  // Both entry points resolve the environment through PrepareCommand, so they must give the same
  // message.
  EXPECT_EQ(ResolveActionCommand(*rt_, kCtx, "demo", "run").error().Message(), err.Message());
}

// Admission comes first in RunAction, so a closed runtime refuses before any directory is created.
TEST_F(RunActionTest, ClosedRuntimeRefusesWithTheCancellation) {
  PLUVO_ASSERT_OK(rt_->Close());
  auto [result, err] = RunAction(*rt_, kCtx, "demo", "exit3", {});
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_THAT(RunDirs(), IsEmpty());
}

}  // namespace
}  // namespace pluvo::runtime::actions
