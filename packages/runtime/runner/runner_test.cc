/*
 * Runs real shell commands through runner::Run and checks what the child received, what the sinks
 * collected and how the end of the run is reported. Scripts that leave a process behind write its
 * pid to a file in a temporary directory, and the tests poll that file to follow the process after
 * the run. The timing checks use wide upper bounds that still lie below the sleeps in the scripts,
 * so waiting for a sleep to finish would fail them. The tests need a Linux system with /proc and
 * the usual command-line tools.
 */
#include "packages/runtime/runner/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/map_env.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/base/unique_fd.h"

namespace pluvo::runtime::runner {
namespace {

using strings::Contains;
using strings::HasPrefix;
using strings::Split;
using strings::TrimSuffix;

// A file that cannot be opened gives an empty string, which the polling helpers below take as "not
// there yet" or "gone".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The string must outlive the run. Run calls its sinks on the caller's own thread, so no lock is
// needed and the text is complete when Run returns.
OutputSink Collect(std::string* into) {
  return [into](std::string_view data) {
    into->append(data);
    return Error();
  };
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool Ended(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold ")" or spaces, so the last one is
  // sought. In "42 (sleep) Z 1" it is at 9 and the state letter at 11. An empty text means that
  // the process went away after the kill above.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

pid_t WaitForPid(const std::string& path) {
  std::string text;
  EXPECT_TRUE(testsupport::Eventually([&] {
    text = ReadFile(path);
    // The newline comes last, so its presence shows that the pid was written completely.
    return !text.empty() && text.back() == '\n';
  }));
  return static_cast<pid_t>(std::stol(text));
}

Command Shell(std::string script, const std::string& dir = "") {
  return {.executable = "sh", .args = {"-c", std::move(script)}, .cwd = dir};
}

TEST(RunnerRun, TimeOutOrCancellationKillsTheWholeGroup) {
  for (bool by_timeout : {true, false}) {
    SCOPED_TRACE(by_timeout ? "time-out" : "cancel");
    testsupport::TempDir dir;
    // The child ignores SIGTERM and leaves a grandchild in its group.
    Command cmd = Shell("trap '' TERM; sleep 60 & echo $! > grandchild; sleep 60", dir.path());
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller;
    if (by_timeout) {
      // Long enough for the shell to write the pid file that the end of this test reads.
      cmd.timeout = std::chrono::milliseconds(300);
    } else {
      canceller = std::thread([&, cancel = cancel] {
        // Cancelling before the child started would give the plain context error instead of an
        // ExitError, so the thread waits for a sign of life from the script.
        WaitForPid(dir.Join("grandchild"));
        cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto [result, err] = runner::Run(ctx, cmd);
    if (canceller.joinable()) canceller.join();
    // Far below the 60-second sleeps, so the run can only have ended through the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // A child ended by a signal has no exit status, hence -1.
    EXPECT_EQ(result.exit_code, -1);
    const ExitError* exit = As<ExitError>(err);
    ASSERT_NE(exit, nullptr) << err.Message();
    EXPECT_EQ(exit->exit_code, -1);
    // The cause stays testable through the ExitError that wraps it.
    EXPECT_TRUE(Is(err, by_timeout ? ErrDeadlineExceeded() : ErrCanceled())) << err.Message();
    EXPECT_TRUE(HasPrefix(err.Message(), "process exited with code -1: ")) << err.Message();
    pid_t grandchild = WaitForPid(dir.Join("grandchild"));
    // The grandchild is not the runner's own child, so Run does not wait for it and its end may
    // show a little later.
    EXPECT_TRUE(testsupport::Eventually([&] { return Ended(grandchild); }));
  }
}

TEST(RunnerRun, ServerSecretsNeverReachTheChild) {
  ::setenv("QUORVEL_SIDECAR_TOKEN", "sidecar-secret", 1);
  ::setenv("VESK_INTERNAL_API_TOKEN", "internal-secret", 1);
  ::setenv("QUORVEL_POSTGRES_DSN", "postgres://secret", 1);
  ::setenv("https_proxy", "http://proxy.local:3128", 1);
  ::setenv("HOME", "/home/runner-test", 1);
  std::string out;
  auto [result, err] =
      runner::Run(Context::Background(),
                  {.executable = "env", .env = {{"A", "1"}, {"EMPTY", ""}, {"HOME", "/override"}}},
                  {.stdout_sink = Collect(&out)});
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::string> lines = Split(TrimSuffix(out, "\n"), "\n");
  // The env program prints its entries in the order received, so this also checks the order of the
  // list passed to the child.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  const std::set<std::string> allowed = {
      "PATH",        "HOME",     "LANG",       "LC_ALL",      "TMPDIR",   "TZ", "HTTP_PROXY",
      "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "A",  "EMPTY"};
  // Looks for names that should not be there; the loop after it looks for entries that must be.
  for (const std::string& line : lines) {
    EXPECT_TRUE(allowed.count(line.substr(0, line.find('=')))) << line;
  }
  // HOME is set on both sides and the command's value must win. EMPTY must arrive as an empty
  // variable, not be dropped.
  for (std::string want :
       std::vector<std::string>{"A=1", "EMPTY=", "HOME=/override",
                                "https_proxy=http://proxy.local:3128", "PATH=" + Getenv("PATH")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  // The three planted values all contain this word, so a leak is found under whatever name it
  // appears.
  EXPECT_FALSE(Contains(out, "secret")) << out;
}

TEST(RunnerCommandEnvironment, AllowListOverlaidSortedByName) {
  EnvLookup lookup = testsupport::MapLookup({{"TZ", "UTC"},
                                             {"PATH", "/bin"},
                                             {"no_proxy", "localhost"},
                                             {"QUORVEL_SIDECAR_TOKEN", "x"},
                                             {"PGPASSWORD", "x"},
                                             {"LC_ALL", ""}});
  // LC_ALL is set but empty in the lookup and is kept, while names the lookup lacks, such as HOME,
  // are left out. Sorting goes by bytes, which puts the lower-case no_proxy last.
  EXPECT_EQ(
      CommandEnvironment({{"PATH", "/opt/bin"}, {"B", ""}}, lookup),
      (std::vector<std::string>{"B=", "LC_ALL=", "PATH=/opt/bin", "TZ=UTC", "no_proxy=localhost"}));
}

// Serves at most 1000 bytes a call, so the 300001 bytes used below take 301 reads with data and
// one more that returns 0. This drives the copy loop through many short reads.
class ChunkReader : public ReadCloser {
 public:
  explicit ChunkReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Once all is served the middle term is 0, which is the end-of-input mark.
    size_t n = std::min({size, data_.size() - at_, size_t{1000}});
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Close() override { closed = true; }
  // Atomic because the run may call Close while its copy thread is still reading.
  std::atomic<bool> closed = false;

 private:
  std::string data_;
  size_t at_ = 0;
};

TEST(RunnerRun, EveryKindOfInputReachesTheChildAndOutputsStaySeparate) {
  testsupport::TempDir dir;
  // Input and output must move at the same time: cat blocks once its output pipe is full, and
  // would then stop taking input.
  const std::string big(300000, 'x');  // more than a pipe holds
  std::ofstream(dir.Join("input")) << "from a file";
  UniqueFd file(::open(dir.Join("input").c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = std::make_shared<ChunkReader>(big + "!");
  struct Case {
    const char* name;
    Stdin source;
    std::string want;
  } cases[] = {
      {"absent", std::monostate(), ""},
      {"memory", big, big},
      {"file", StdinFile{file.get()}, "from a file"},
      {"reader", reader, big + "!"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err_out;
    // The script echoes its input to one stream and a marker to the other, so mixed-up streams
    // would show.
    auto [result, err] = runner::Run(
        Context::Background(), Shell("cat; echo done >&2"),
        {.stdin_source = c.source, .stdout_sink = Collect(&out), .stderr_sink = Collect(&err_out)});
    PLUVO_EXPECT_OK(err);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(out.size(), c.want.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 characters; the size
    // check above gives the useful detail.
    EXPECT_TRUE(out == c.want);
    EXPECT_EQ(err_out, "done\n");
  }
  // The run closes the reader even after it has reached its end by itself.
  EXPECT_TRUE(reader->closed);
  // On a closed descriptor this call gives -1. It also shows that the run left the caller's
  // close-on-exec flag alone.
  EXPECT_EQ(::fcntl(file.get(), F_GETFD), FD_CLOEXEC);  // still open: the run does not close it
}

TEST(RunnerRun, ExitStatusStartFailureAndEndedContext) {
  {
    auto [result, err] = runner::Run(Context::Background(), Shell("exit 3"));
    EXPECT_EQ(result.exit_code, 3);
    ASSERT_NE(As<ExitError>(err), nullptr);
    EXPECT_EQ(As<ExitError>(err)->exit_code, 3);
    EXPECT_EQ(err.Message(), "process exited with code 3: exit status 3");
    EXPECT_GT(result.duration.count(), 0);
  }
  {
    // A child that exits without reading its input is no failure.
    auto [result, err] = runner::Run(Context::Background(), Shell("exit 0"),
                                     {.stdin_source = std::string(1 << 20, 'y')});
    // The 1 MiB input does not fit in the pipe, so the copy is cut short by a broken pipe or by
    // the end of the run. Finish turns both into success.
    PLUVO_EXPECT_OK(err);
  }
  {
    auto [result, err] = runner::Run(Context::Background(), {.executable = "no-such-program-here"});
    EXPECT_EQ(result.exit_code, -1);
    // The start time is taken before the program is looked up, so even a failed start has both
    // times. The duration is filled in only after a child has run.
    EXPECT_FALSE(result.started_at.IsZero());
    EXPECT_FALSE(result.finished_at.IsZero());
    EXPECT_EQ(result.duration.count(), 0);
    EXPECT_EQ(As<ExitError>(err), nullptr);
    EXPECT_TRUE(HasPrefix(err.Message(), "start \"no-such-program-here\": ")) << err.Message();
  }
  {
    testsupport::TempDir dir;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto [result, err] = runner::Run(ctx, Shell("touch started", dir.path()));
    // The context's own error comes back unwrapped, because Run checks the context before it does
    // anything else. The start time is therefore still unset.
    EXPECT_TRUE(err.SameAs(ErrCanceled())) << err.Message();
    EXPECT_TRUE(result.started_at.IsZero());
    EXPECT_FALSE(std::ifstream(dir.Join("started")).good());
  }
}

// Had the runner stopped reading after the sink's failure, head would block on a full pipe and
// "finished" would never be written.
TEST(RunnerRun, FailingSinkFailsTheRunButTheChildRunsToItsEnd) {
  std::string err_out;
  auto [result, err] = runner::Run(
      Context::Background(), Shell("head -c 300000 /dev/zero; echo finished >&2; exit 4"),
      {.stdout_sink = [](std::string_view) { return Error("log disk full"); },
       .stderr_sink = Collect(&err_out)});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(err_out, "finished\n");
  ASSERT_NE(As<ExitError>(err), nullptr) << err.Message();
  // The exit status is joined ahead of the sink's error, each on its own line.
  EXPECT_EQ(err.Message(), "process exited with code 4: exit status 4\nlog disk full");
}
TEST(RunnerRun, DescendantOutsideTheGroupHoldingOutputEndsTheRunAfterTheWaitDelay) {
  testsupport::TempDir dir;
  std::string out;
  auto started = std::chrono::steady_clock::now();
  // setsid moves sleep out of the child's process group while it still holds the output pipes
  // open. A background job here does not lead its group, so setsid becomes sleep without forking
  // and $! is the pid of sleep itself.
  auto [result, err] = runner::Run(
      Context::Background(), Shell("setsid sleep 30 & echo $! > holder; echo bye", dir.path()),
      {.stdout_sink = Collect(&out)});
  auto took = std::chrono::steady_clock::now() - started;
  pid_t holder = WaitForPid(dir.Join("holder"));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(out, "bye\n");
  // The child itself succeeded, so the code is 0 although the run fails: an ExitError does not
  // imply a nonzero code.
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_NE(As<ExitError>(err), nullptr) << err.Message();
  EXPECT_EQ(As<ExitError>(err)->exit_code, 0);
  EXPECT_TRUE(Contains(err.Message(), "wait delay expired")) << err.Message();
  // The delay counts from the child's exit, which comes after the start measured here, so it is a
  // true lower bound. The upper bound is below the 30 seconds of sleep, which shows that the run
  // did not wait for the holder.
  EXPECT_GE(took, kWaitDelay);
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace pluvo::runtime::runner
