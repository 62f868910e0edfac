/*
 * Exercises the locks on a real file in a temporary directory, from one thread, from eight threads
 * and from a forked child. The tests rely on each Try opening the file anew, which makes two
 * attempts in one process conflict as two processes would. Locks are released by Close, by going
 * out of scope or by assignment, and a new attempt then shows whether the file is free.
 */
#include "services/server/internal/platform/filelock/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::platform::filelock {
namespace {

namespace fs = std::filesystem;

class FilelockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/.use.lock";
  }

  // Whether a child process can take the lock (exclusive or shared) on path_.
  bool ChildCanLock(bool exclusive) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The exit status carries the answer: 0 for taken, 1 for in use, 2 for any other error.
      // Leaving by _exit runs no destructors, so the child does not clean up the fixture it shares
      // with the parent, and a lock it took ends with the process.
      auto lock = exclusive ? Try(path_) : TryShared(path_);
      ::_exit(lock.ok() ? 0 : Is(lock.error(), ErrDirectoryInUse) ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // The return value only tells 0 from the rest, so without this check an unexpected error would
    // pass for a conflict.
    EXPECT_NE(WEXITSTATUS(status), 2);
    return WEXITSTATUS(status) == 0;
  }

  testsupport::TempDir temp_{"filelock"};
  std::string dir_;
  std::string path_;
};

TEST_F(FilelockTest, SecondExclusiveLockInOneProcessFailsUntilClosed) {
  auto first = Try(path_);
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->Held());

  auto second = Try(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrDirectoryInUse));
  EXPECT_EQ(second.error().Message(), "directory is in use by another process");

  PLUVO_ASSERT_OK(first->Close());
  EXPECT_FALSE(first->Held());
  PLUVO_EXPECT_OK(first->Close());  // a second close is fine
  auto third = Try(path_);
  PLUVO_EXPECT_OK(third);
}

TEST_F(FilelockTest, ModesConflictAsSharedAndExclusive) {
  struct Case {
    bool first_exclusive;
    bool second_exclusive;
    bool conflict;
  } cases[] = {
      {false, false, false},
      {false, true, true},
      {true, false, true},
      {true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_exclusive << c.second_exclusive);
    // Both locks go out of scope at the end of the round, so the next case starts with a free
    // file. In the shared and shared case the child becomes a third holder.
    auto first = c.first_exclusive ? Try(path_) : TryShared(path_);
    PLUVO_ASSERT_OK(first);
    auto second = c.second_exclusive ? Try(path_) : TryShared(path_);
    EXPECT_EQ(!second.ok(), c.conflict);
    if (!second.ok()) {
      EXPECT_TRUE(Is(second.error(), ErrDirectoryInUse));
    }
    // Another process sees the same.
    EXPECT_EQ(!ChildCanLock(c.second_exclusive), c.conflict);
  }
  // Nothing held now: a child gets the exclusive lock.
  EXPECT_TRUE(ChildCanLock(true));
}

TEST_F(FilelockTest, LockFileIsCreatedPrivateAndNeverTruncated) {
  {
    auto lock = Try(path_);
    PLUVO_ASSERT_OK(lock);
  }  // released when the Lock goes
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(path_) << "pid 42";
  {
    auto lock = TryShared(path_);
    PLUVO_ASSERT_OK(lock);
  }
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "pid 42");
  EXPECT_TRUE(fs::exists(path_));  // releasing never removes it
}

TEST_F(FilelockTest, MoveKeepsOneHolderAndAssignmentReleasesTheOld) {
  auto a = Try(path_);
  PLUVO_ASSERT_OK(a);
  Lock moved = std::move(*a);
  EXPECT_TRUE(moved.Held());
  // The moved Lock still has the file open, so a new attempt must be refused.
  EXPECT_FALSE(Try(path_).ok());
  moved = Lock();  // releases
  PLUVO_EXPECT_OK(Try(path_));
  PLUVO_EXPECT_OK(Lock().Close());
}

TEST_F(FilelockTest, OpenFailureIsReturnedAsIs) {
  // O_CREAT makes the file but not its parent directories, so open fails with ENOENT.
  auto lock = Try(dir_ + "/missing/dir/.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(IsNotExist(lock.error()));
  EXPECT_FALSE(Is(lock.error(), ErrDirectoryInUse));
}

TEST_F(FilelockTest, ConcurrentExclusiveAttemptsHaveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> winners{0};
    // Holds the threads back until all eight are started, so that their attempts overlap.
    std::atomic<bool> go{false};
    // Keeps a winning lock past the end of its thread. Were it released there, a later thread
    // could win as well and the count would exceed 1. Thread i writes only slot i, so no mutex is
    // needed.
    std::vector<Lock> held(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto lock = Try(path_);
        if (lock.ok()) {
          winners.fetch_add(1);
          held[i] = std::move(*lock);
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

}  // namespace
}  // namespace pluvo::platform::filelock
