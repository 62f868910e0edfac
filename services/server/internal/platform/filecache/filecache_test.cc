/*
 * Exercises borrowing, cleanup and use markers on a real temporary directory. The retry tests run
 * Borrow on a second thread with a manual clock, so the test decides when each try happens, while
 * the overlap test uses real threads and real time. The marker tests backdate files with Age
 * instead of waiting for an hour to pass.
 */
#include "services/server/internal/platform/filecache/filecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::platform::filecache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// temp_ must stay declared first, because the other two members are initialized from it in
// declaration order.
class FilecacheTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp_{"filecache"};
  const std::string base_ = temp_.path();
  // Only the path is built here. It lies two levels down, so creating it has to create a parent as
  // well.
  const std::string dir_ = temp_.Join("cache/previews");
};

TEST_F(FilecacheTest, BorrowCreatesTheDirectoryAndBlocksCleanup) {
  auto first = Borrow(Context::Background(), dir_);
  PLUVO_ASSERT_OK(first);
  // The mask leaves just the permission bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(dir_ + "/.use.lock"));

  // Any number of borrowers at once.
  auto second = Borrow(Context::Background(), dir_);
  PLUVO_ASSERT_OK(second);

  auto cleanup = TryCleanup(dir_);
  ASSERT_FALSE(cleanup.ok());
  EXPECT_TRUE(Is(cleanup.error(), filelock::ErrDirectoryInUse));

  (*first)();
  (*first)();  // releasing twice does not release the other borrow
  // The second borrow is still open, so the directory must still count as in use after the first
  // was released twice.
  EXPECT_TRUE(Is(TryCleanup(dir_).error(), filelock::ErrDirectoryInUse));
  (*second)();
  auto now_free = TryCleanup(dir_);
  PLUVO_EXPECT_OK(now_free);
}

// A cleanup try must not create the directory it was asked to prune.
TEST_F(FilecacheTest, TryCleanupOfMissingDirectoryFailsWithTheOpenError) {
  auto lock = TryCleanup(base_ + "/nope");
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(IsNotExist(lock.error()));
  EXPECT_FALSE(fs::exists(base_ + "/nope"));
}

TEST_F(FilecacheTest, BorrowWaitsForCleanupAndSucceedsOnceItEnds) {
  ASSERT_TRUE(fs::create_directories(dir_));
  auto cleanup = TryCleanup(dir_);
  PLUVO_ASSERT_OK(cleanup);

  testsupport::ManualClock clock;
  // Borrow blocks until the manual clock moves, so it needs its own thread while this one advances
  // the time.
  auto borrowed =
      std::async(std::launch::async, [&] { return Borrow(Context::Background(), dir_, clock); });
  // Each try that finds the cleanup running waits one retry step on the clock.
  for (int tries = 0; tries < 3; ++tries) {
    // Waiting until Borrow sleeps matters: if the clock moved earlier, the sleep would be counted
    // from the later time and this step would not end it.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(borrowed.wait_for(0s), std::future_status::timeout);
    clock.Advance(kBorrowRetry);
  }
  // The cleanup ends while the borrower is already asleep, so the free lock is noticed only at the
  // next try. After 9 of the 10 milliseconds it must still be waiting.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  PLUVO_ASSERT_OK(cleanup->Close());
  clock.Advance(kBorrowRetry - 1ms);
  EXPECT_EQ(clock.Waiters(), 1u);  // the next try waits for the whole step
  clock.Advance(1ms);
  auto result = borrowed.get();
  PLUVO_ASSERT_OK(result);
  EXPECT_TRUE(Is(TryCleanup(dir_).error(), filelock::ErrDirectoryInUse));
  (*result)();
}

TEST_F(FilecacheTest, BorrowGivesUpWhenTheContextEnds) {
  ASSERT_TRUE(fs::create_directories(dir_));
  auto cleanup = TryCleanup(dir_);
  PLUVO_ASSERT_OK(cleanup);

  auto [ctx, cancel] = WithCancel(Context::Background());
  testsupport::ManualClock clock;
  // The context is copied into the lambda under a new name because structured bindings cannot be
  // captured directly before C++20.
  auto borrowed = std::async(std::launch::async, [&, c = ctx] { return Borrow(c, dir_, clock); });
  ASSERT_TRUE(clock.AwaitWaiters(1));  // waiting for its next try; only the context ends it
  cancel();
  auto result = borrowed.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));

  // This call uses the default real clock, and the cleanup lock is still held, so the 30
  // milliseconds run out between retries.
  auto [short_ctx, stop] = WithTimeout(Context::Background(), 30ms);
  auto timed = Borrow(short_ctx, dir_);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded()));
  stop();

  // An ended context fails even when nothing holds the directory.
  PLUVO_ASSERT_OK(cleanup->Close());
  // The context was canceled above; Borrow checks it before its first try, so the free lock does
  // not help.
  auto ended = Borrow(ctx, dir_);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled()));
}

// Each side first publishes its own mark and then looks at the other's. If a borrow and a cleanup
// ever held the directory together, the one that marked itself later would see the other and count
// an overlap.
TEST_F(FilecacheTest, BorrowersAndCleanupNeverOverlap) {
  ASSERT_TRUE(fs::create_directories(dir_));
  std::atomic<int> borrowers{0};
  std::atomic<bool> cleaning{false};
  std::atomic<bool> stop{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> borrows{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto release = Borrow(Context::Background(), dir_);
        if (!release.ok()) {
          // The large step sets a failed borrow apart from real overlaps, which add one each.
          overlaps.fetch_add(1000);
          return;
        }
        borrowers.fetch_add(1);
        if (cleaning.load()) overlaps.fetch_add(1);
        borrows.fetch_add(1);
        std::this_thread::sleep_for(200us);
        // The count must drop before the release; otherwise a cleanup could take the lock at once
        // and count a borrower that is already done.
        borrowers.fetch_sub(1);
        (*release)();
        std::this_thread::sleep_for(300us);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto lock = TryCleanup(dir_);
      // Failing to get the lock is normal here, as borrowers come and go; the thread just tries
      // again after its pause.
      if (lock.ok()) {
        cleaning.store(true);
        if (borrowers.load() != 0) overlaps.fetch_add(1);
        cleanups.fetch_add(1);
        std::this_thread::sleep_for(500us);
        // Cleared before the lock is closed, for the same reason as the borrowers' count.
        cleaning.store(false);
        lock->Close().Ignore();
      }
      std::this_thread::sleep_for(200us);
    }
  });
  // Zero overlaps would mean little if one side had hardly run, so the threads go on until both
  // have had many turns.
  PLUVO_EXPECT_EVENTUALLY(borrows.load() >= 200 && cleanups.load() >= 20);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(borrows.load(), 0);
  EXPECT_GT(cleanups.load(), 0);
}

// Sets the marker's times to age ago.
void Age(const std::string& path, std::chrono::seconds age) {
  auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, when);
}

TEST_F(FilecacheTest, TouchWritesTheMarkerAtMostHourly) {
  ASSERT_TRUE(fs::create_directories(dir_));
  const std::string file = dir_ + "/a.webp";
  const std::string marker = file + ".used";
  std::ofstream(file) << "img";

  Touch(file);
  ASSERT_TRUE(fs::is_regular_file(marker));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(marker), 1min);

  // The rows lie on both sides of the one-hour limit, with 59 and 61 minutes closest to it.
  struct Case {
    std::chrono::seconds age;
    bool refreshed;
  } cases[] = {
      {30min, false},
      {59min, false},
      {61min, true},
      {2h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    Age(marker, c.age);
    // The time is read back from the file, not computed, so rounding by the file system cannot
    // look like a refresh.
    auto before = fs::last_write_time(marker);
    Touch(file);
    auto after = fs::last_write_time(marker);
    EXPECT_EQ(after != before, c.refreshed);
    if (c.refreshed) {
      EXPECT_LT(fs::file_time_type::clock::now() - after, 1min);
    }
  }
}

TEST_F(FilecacheTest, TouchLeavesLinksAndDirectoriesAlone) {
  ASSERT_TRUE(fs::create_directories(dir_));
  const std::string target = base_ + "/elsewhere";
  std::ofstream(target) << "keep";
  // Three hours is past the refresh limit, so a Touch that followed the link would visibly change
  // the target's time.
  Age(target, 3h);
  auto target_time = fs::last_write_time(target);
  fs::create_symlink(target, dir_ + "/linked.used");
  Touch(dir_ + "/linked");
  EXPECT_EQ(fs::last_write_time(target), target_time);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/linked.used"));

  fs::create_directory(dir_ + "/folder.used");
  Touch(dir_ + "/folder");
  EXPECT_TRUE(fs::is_directory(dir_ + "/folder.used"));

  // The marker is missing, so Touch tries to create it, but opening a file does not create its
  // parent directory.
  Touch(base_ + "/missing-dir/file");  // fails quietly
  EXPECT_FALSE(fs::exists(base_ + "/missing-dir"));
}

}  // namespace
}  // namespace pluvo::platform::filecache
