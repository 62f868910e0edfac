/*
 * Checks the descriptor flags and data flow of a fresh pipe, and PollTimeout against deadlines
 * that are absent, past, close and far.
 */
#include "packages/base/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

TEST(PipeTest, BothEndsCloseOnExecAndCarryBytes) {
  Result<std::pair<UniqueFd, UniqueFd>> ends = MakePipe();
  PLUVO_ASSERT_OK(ends);
  const auto& [read_end, write_end] = *ends;
  for (int fd : {read_end.get(), write_end.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a child would inherit fd " << fd;
  }
  // Two bytes fit the pipe's buffer, so one thread can write and then read without blocking.
  ASSERT_EQ(::write(write_end.get(), "ok", 2), 2);
  char buffer[2];
  ASSERT_EQ(::read(read_end.get(), buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ok");
}

TEST(PipeTest, PollTimeoutIsTheTimeLeftRoundedUp) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  EXPECT_EQ(PollTimeout(std::nullopt), -1);
  // About -5 ms are left, which must become 0: -1 is reserved for no deadline.
  EXPECT_EQ(PollTimeout(steady_clock::now() - milliseconds(5)), 0);
  // A sliver ahead rounds up to a whole millisecond (0 only once it has passed meanwhile).
  const int sliver = PollTimeout(steady_clock::now() + std::chrono::microseconds(900));
  EXPECT_GE(sliver, 0);
  EXPECT_LE(sliver, 1);
  const int ten_seconds = PollTimeout(steady_clock::now() + std::chrono::seconds(10));
  // The clock moves on between the two now() calls, so the lower bound leaves almost a second for
  // a slow machine.
  EXPECT_GT(ten_seconds, 9000);
  EXPECT_LE(ten_seconds, 10000);
}

}  // namespace
}  // namespace pluvo
