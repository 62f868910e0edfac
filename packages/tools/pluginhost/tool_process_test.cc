/*
 * Runs real shell scripts and the env program as ToolProcess children and checks what they print
 * and the wait status they end with. Where a test uses both the pipe and the status, it reads
 * first and calls Wait() afterwards, because Wait() closes the pipes. Scripts that leave a
 * descendant behind echo its pid, so that the test can follow or kill a process that is not its
 * own child.
 */
#include "packages/tools/pluginhost/tool_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::tools::pluginhost {
namespace {

// Gone or a zombie nobody reaped yet: either way it runs no more.
bool ProcessStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // A pid that is gone has no stat file. If the process vanishes between open and read, the line
  // stays empty and the answer is false, so callers poll.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // taken. In "42 (a) b) Z 1" the state letter is two characters after it.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::unique_ptr<ToolProcess> StartShell(const Context& ctx, const std::string& script) {
  Result<std::unique_ptr<ToolProcess>> child = ToolProcess::Start(
      ctx, {.path = "/bin/sh", .args = {"-c", script}, .env = ToolProcessEnvironment({})});
  // A function that returns a value cannot use a fatal assertion, so a failed start comes back as
  // nullptr and each caller asserts on it.
  EXPECT_TRUE(child.ok()) << child.error().Message();
  return child.ok() ? std::move(child).value() : nullptr;
}

TEST(ToolProcessTest, ChildSeesExactlyTheMinimalEnvironment) {
  ::setenv("PLUVO_TOOL_PASSED", "yes", 1);
  ::setenv("PLUVO_TOOL_EMPTY", "", 1);
  ::unsetenv("PLUVO_TOOL_UNSET");
  ::setenv("VESK_INTERNAL_API_TOKEN", "secret-token", 1);
  // The unset name sits between the two defined ones: it must vanish without an entry, and the
  // others keep the order asked for, not the order they were set in.
  const std::vector<std::string> env =
      ToolProcessEnvironment({"PLUVO_TOOL_EMPTY", "PLUVO_TOOL_UNSET", "PLUVO_TOOL_PASSED"});
  EXPECT_THAT(env, ::testing::ElementsAre("PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                          "PLUVO_TOOL_EMPTY=", "PLUVO_TOOL_PASSED=yes"));

  Result<std::unique_ptr<ToolProcess>> child =
      ToolProcess::Start(Context::Background(), {.path = "/usr/bin/env", .env = env});
  PLUVO_ASSERT_OK(child);
  Result<BoundedOutput> out = (*child)->ReadOutput(1 << 16);
  PLUVO_ASSERT_OK(out);
  EXPECT_TRUE(ExitedCleanly((*child)->Wait()));
  EXPECT_EQ(out->data,
            "PATH=/usr/bin:/bin\nLANG=C.UTF-8\nPLUVO_TOOL_EMPTY=\nPLUVO_TOOL_PASSED=yes\n");
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
}

TEST(ToolProcessTest, CancellationKillsTheWholeGroupWithoutGrace) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ignoring SIGTERM would keep both alive under a polite stop.
  std::unique_ptr<ToolProcess> child =
      StartShell(ctx, "trap '' TERM; sleep 60 & echo $!; wait; wait");
  ASSERT_NE(child, nullptr);
  // The pid is printed after the trap is set and the sleep is forked, so reading it first ensures
  // that the cancellation meets both processes.
  Result<std::optional<std::string>> first = child->ReadLine(64);
  PLUVO_ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  const pid_t grandchild = std::stoi(**first);

  cancel();
  Result<BoundedOutput> rest = child->ReadOutput(1024);
  PLUVO_ASSERT_OK(rest);
  const int status = child->Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  PLUVO_EXPECT_EVENTUALLY(ProcessStopped(grandchild));
}

TEST(ToolProcessTest, StartedUnderAnEndedContextIsKilledAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::unique_ptr<ToolProcess> child = StartShell(ctx, "sleep 60");
  ASSERT_NE(child, nullptr);
  const int status = child->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ToolProcessTest, OutputBoundNeverBlocksTheChild) {
  struct Case {
    std::string name;
    std::string script;
    bool clean_exit;  // an over-long single line cannot be skipped and ends the child
  };
  // The first script writes 300,000 lines of 10 bytes against a bound of 1,048,576 and reaches its
  // exit 0 only if the pipe keeps being drained. The second would sleep on for 60 s after its line
  // unless it were killed.
  const Case cases[] = {
      {"many lines", "yes abcdefghi | head -c 3000000; exit 0", true},
      {"one long line", "head -c 3000000 /dev/zero | tr '\\000' a; sleep 60", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ToolProcess> child = StartShell(Context::Background(), c.script);
    ASSERT_NE(child, nullptr);
    Result<BoundedOutput> out = child->ReadOutput(1 << 20);
    PLUVO_ASSERT_OK(out);
    EXPECT_TRUE(out->exceeded);
    EXPECT_LE(out->data.size(), size_t{1} << 20);
    EXPECT_EQ(ExitedCleanly(child->Wait()), c.clean_exit);
  }
  std::unique_ptr<ToolProcess> small = StartShell(Context::Background(), "printf 'a\\nb\\n'");
  ASSERT_NE(small, nullptr);
  // Four bytes of output against a limit of 4: an exact fit is not marked as exceeded.
  Result<BoundedOutput> out = small->ReadOutput(4);
  PLUVO_ASSERT_OK(out);
  EXPECT_FALSE(out->exceeded);
  EXPECT_EQ(out->data, "a\nb\n");
}

TEST(ToolProcessTest, OutputEndsSoonAfterExitWhileAStrayHoldsThePipe) {
  // The stray leaves the group, so only the pipe keeps the reader waiting.
  std::unique_ptr<ToolProcess> child =
      StartShell(Context::Background(), "setsid sleep 30 & echo $!; exit 0");
  ASSERT_NE(child, nullptr);
  const auto started = std::chrono::steady_clock::now();
  Result<BoundedOutput> out = child->ReadOutput(1024);
  PLUVO_ASSERT_OK(out);
  EXPECT_TRUE(ExitedCleanly(child->Wait()));
  // 20 s lies well above the 1 s limit for giving up the pipe, yet below the 30 s the stray holds
  // it, so waiting for a real end of file would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const pid_t stray = std::stoi(out->data);
  ::kill(stray, SIGKILL);
}

TEST(ToolProcessTest, MissingExecutableIsASpawnFailure) {
  StartFailure failure = StartFailure::kNone;
  Result<std::unique_ptr<ToolProcess>> child = ToolProcess::Start(
      Context::Background(), {.path = "/nonexistent/tool", .env = ToolProcessEnvironment({})},
      &failure);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(failure, StartFailure::kSpawn);
}

}  // namespace
}  // namespace pluvo::tools::pluginhost
