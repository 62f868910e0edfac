/*
 * Runs small Python scripts as real children and checks what they see and how they end:
 * environment, descriptors, line reading, buffer size, cancellation, and where standard error
 * goes. Each script is written to a temporary directory. Files and printed lines serve as signals
 * between the script and the test, so that the test acts only once the child has reached a known
 * point. Time limits are set far from the expected times, to tell two behaviours apart on a slow
 * machine too.
 */
#include "packages/base/subprocess.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo {
namespace {

// A line limit of 1 MiB, for tests in which the limit should play no part.
constexpr size_t kMax = 1 << 20;

// The "#!" line and mode 0700 let the script be spawned directly by its path. The name is fixed,
// so a second script in the same directory would replace the first.
std::string WriteScript(const std::string& dir, const std::string& body) {
  std::string path = dir + "/child.py";
  std::ofstream(path) << "#!/usr/bin/python3\n" << body;
  ::chmod(path.c_str(), 0700);
  return path;
}

// A file that does not exist reads as empty text, which lets callers poll for one that is still to
// be written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SubprocessTest, ExactEnvironmentDirectoryAndNoInheritedDescriptors) {
  testsupport::TempDir dir;
  std::string exe = WriteScript(dir.path(), R"py(import os, sys
print(sorted(os.environ.items()))
print(os.getcwd())
print(sorted(int(f) for f in os.listdir("/proc/self/fd")))
)py");
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  // LANG is given because Python, started in the plain C locale, adds an LC_CTYPE entry of its own
  // that would show up in the printed environment.
  auto child = Subprocess::Start(Context::Background(),
                                 {.path = exe, .dir = dir.path(), .env = {"A=1", "LANG=C.UTF-8"}});
  ::close(leaked);
  PLUVO_ASSERT_OK(child);
  std::vector<std::string> lines;
  while (true) {
    auto line = (*child)->ReadLine(kMax);
    PLUVO_ASSERT_OK(line);
    // The outer Result is the reading, the inner optional the line; an empty optional is the end
    // of output.
    if (!*line) break;
    lines.push_back(**line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[('A', '1'), ('LANG', 'C.UTF-8')]");
  EXPECT_EQ(lines[1], dir.path());
  // 0-2 and the descriptor listdir itself opens.
  EXPECT_EQ(lines[2], "[0, 1, 2, 3]");
  // Close signals the group, so the output is read to its end first: a child still at work would
  // report SIGTERM in place of 0.
  EXPECT_EQ((*child)->Close(), 0);
}

TEST(SubprocessTest, LinesGrowPastTheFirstBufferAndHonourTheLimit) {
  testsupport::TempDir dir;
  // The lines cover a dropped carriage return, growth by doubling from 4096 to 131072 bytes for
  // the 100000-byte line, and a line above the limit given to the last call.
  std::string exe = WriteScript(dir.path(), R"py(import sys
sys.stdout.write("a\r\n" + "b" * 100000 + "\n" + "c" * 5000 + "\nlast")
)py");
  auto child = Subprocess::Start(Context::Background(), {.path = exe});
  PLUVO_ASSERT_OK(child);
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::string("a")));
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::string(100000, 'b')));
  EXPECT_FALSE((*child)->ReadLine(4096).ok());  // the 5000-byte line
}

// A child that wrote one long line and goes on running keeps no room for it in its reader.
TEST(SubprocessTest, ALongLineLeavesNoLargeBufferBehind) {
  testsupport::TempDir dir;
  // The child waits on its input after writing, so the buffer has to shrink while it is still
  // running.
  std::string exe = WriteScript(dir.path(), R"py(import sys
sys.stdout.write("a" * (4 << 20) + "\nnext\n")
sys.stdout.flush()
sys.stdin.read()
)py");
  auto child = Subprocess::Start(Context::Background(), {.path = exe});
  PLUVO_ASSERT_OK(child);
  auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    // Large blocks may be mapped on their own and are then counted in hblkhd, not in uordblks, so
    // both are added.
    return info.uordblks + info.hblkhd;
  };
  // Taken before the first ReadLine, which is what allocates the buffer.
  const size_t before = in_use();
  {
    // The block frees the returned 4 MiB string before memory is measured again. The buffer itself
    // has to reach 8 MiB, because 4 MiB is full before the line feed arrives.
    auto line = (*child)->ReadLine(8 << 20);
    PLUVO_ASSERT_OK(line);
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ((*line)->size(), size_t{4} << 20);
  }
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::string("next")));
  const size_t after = in_use();
  // The 1 MiB margin lies far above the 4 KiB that should remain and far below the 8 MiB of the
  // grown buffer.
  EXPECT_LT(after, before + (size_t{1} << 20)) << "held " << (after - before) << " bytes more";
  (*child)->CloseStdin();
}

TEST(SubprocessTest, StandardInputReachesTheChildAndEndsAtClose) {
  testsupport::TempDir dir;
  std::string exe = WriteScript(dir.path(), R"py(import sys
data = sys.stdin.read()
print(len(data))
)py");
  auto child = Subprocess::Start(Context::Background(), {.path = exe});
  PLUVO_ASSERT_OK(child);
  // More than the 64 KiB a Linux pipe holds by default, so the data cannot pass in one piece
  // before the child reads. The child answers only at end of input, which needs the CloseStdin
  // that follows.
  PLUVO_ASSERT_OK((*child)->WriteStdin(std::string(200000, 'x')));
  (*child)->CloseStdin();
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::string("200000")));
}

TEST(SubprocessTest, CancellationTerminatesTheGroupAndKillsWhatIgnoresIt) {
  testsupport::TempDir dir;
  // The grandchild reports "up" only after it ignores SIGTERM, and the child prints "ready" only
  // after its own handler is set. A cancel after "ready" therefore finds both prepared.
  std::string exe = WriteScript(dir.path(), R"py(import os, signal, subprocess, sys, time
g = subprocess.Popen(["/usr/bin/python3", "-c",
    "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('up', flush=True)\ntime.sleep(60)"],
    stdout=subprocess.PIPE)
g.stdout.readline()
open("grandchild", "w").write(str(g.pid))
def term(*_):
    open("termed", "w").write("yes")
    sys.exit(0)
signal.signal(signal.SIGTERM, term)
print("ready", flush=True)
time.sleep(60)
)py");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto child = Subprocess::Start(ctx, {.path = exe, .dir = dir.path()});
  PLUVO_ASSERT_OK(child);
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::string("ready")));
  pid_t grandchild = std::stoi(ReadFile(dir.path() + "/grandchild"));
  cancel();
  // The child prints nothing after "ready", so this call ends through the wake-up from Terminate.
  EXPECT_FALSE((*child)->ReadLine(kMax).ok());
  auto started = std::chrono::steady_clock::now();
  (*child)->Close();
  EXPECT_EQ(ReadFile(dir.path() + "/termed"), "yes");
  // Polled, because a killed grandchild keeps its pid until whichever process inherited it has
  // reaped it.
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(grandchild, 0) != 0; }));
  // The child exits at once on SIGTERM, but the grandchild stays, so Close waits out the delay of
  // 1000 ms before SIGKILL. The delay began at the cancel, slightly before started; 500 ms leaves
  // room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST(SubprocessTest, KillAtOnceModeSkipsSigtermAndUsesTheCallersDescriptors) {
  testsupport::TempDir dir;
  std::string exe = WriteScript(dir.path(), R"py(import signal, sys, time
def term(*_):
    open("termed", "w").write("yes")
signal.signal(signal.SIGTERM, term)
sys.stdout.write(sys.stdin.read().upper())
sys.stdout.flush()
time.sleep(60)
)py");
  std::ofstream(dir.path() + "/in") << "hello";
  UniqueFd in(::open((dir.path() + "/in").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A kill delay that the test would notice if SIGTERM were tried first.
  auto child = Subprocess::Start(ctx, {.path = exe,
                                       .dir = dir.path(),
                                       .stdin_fd = in.get(),
                                       .stdout_fd = out.get(),
                                       .kill_at_once = true,
                                       .kill_delay = std::chrono::seconds(60)});
  PLUVO_ASSERT_OK(child);
  // The output shows that the SIGTERM handler is in place, so a missing "termed" file later means
  // that no SIGTERM came.
  PLUVO_ASSERT_EVENTUALLY(ReadFile(dir.path() + "/out") == "HELLO");
  // With a descriptor of the caller's there is no output pipe, and ReadLine reports the end at
  // once.
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::nullopt));
  auto started = std::chrono::steady_clock::now();
  cancel();
  int status = (*child)->Close();
  // Half of the 60 s kill delay: waiting that delay out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(std::ifstream(dir.path() + "/termed").good());
}

TEST(SubprocessTest, ReaderStopsSoonAfterTheChildExitsThoughAGrandchildHoldsThePipe) {
  testsupport::TempDir dir;
  // The grandchild holds the pipe for ten minutes, far past the bound below.
  std::string exe = WriteScript(dir.path(), R"py(import subprocess
subprocess.Popen(["/bin/sleep", "600"])
print("bye", flush=True)
)py");
  auto child = Subprocess::Start(Context::Background(), {.path = exe});
  PLUVO_ASSERT_OK(child);
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::string("bye")));
  auto started = std::chrono::steady_clock::now();
  // The pipe stays open, so the end comes from the timeout: ReadLine sees the exit, waits the kill
  // delay of 1 s for more output and then reports the end.
  EXPECT_THAT((*child)->ReadLine(kMax), testsupport::IsOkAndHolds(std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(SubprocessTest, StandardErrorIsDroppedJoinedToOutputOrWrittenToTheCallersDescriptor) {
  testsupport::TempDir dir;
  // Standard error is flushed at once while "to-out" is written at exit, which fixes the order of
  // the two lines in the joined case.
  std::string exe = WriteScript(dir.path(), R"py(import sys
sys.stderr.write("to-err\n"); sys.stderr.flush()
print("to-out")
)py");
  auto read_all = [](Subprocess& child) {
    std::vector<std::string> lines;
    for (;;) {
      auto line = child.ReadLine(kMax);
      if (!line.ok() || !*line) break;
      lines.push_back(**line);
    }
    return lines;
  };
  {
    auto child = Subprocess::Start(Context::Background(), {.path = exe});
    PLUVO_ASSERT_OK(child);
    EXPECT_EQ(read_all(**child), std::vector<std::string>{"to-out"});
  }
  {
    auto child = Subprocess::Start(Context::Background(), {.path = exe, .stderr_to_stdout = true});
    PLUVO_ASSERT_OK(child);
    EXPECT_EQ(read_all(**child), (std::vector<std::string>{"to-err", "to-out"}));
  }
  {
    const std::string err_path = dir.path() + "/err.txt";
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The test closes its descriptor right after Start; the child writes through its own
    // duplicate.
    auto child = Subprocess::Start(Context::Background(), {.path = exe, .stderr_fd = fd});
    ::close(fd);
    PLUVO_ASSERT_OK(child);
    EXPECT_EQ(read_all(**child), std::vector<std::string>{"to-out"});
    EXPECT_EQ((*child)->Close(), 0);
    EXPECT_EQ(ReadFile(err_path), "to-err\n");
  }
}

TEST(SubprocessTest, AMissingExecutableFailsAtSpawn) {
  // Starts as kNone, the value that Start leaves on success, so the check proves that Start has
  // set it.
  StartFailure failure = StartFailure::kNone;
  auto child = Subprocess::Start(Context::Background(), {.path = "/nonexistent/plugin"}, &failure);
  EXPECT_FALSE(child.ok());
  EXPECT_EQ(failure, StartFailure::kSpawn);
}

}  // namespace
}  // namespace pluvo
