// The catalog lock between processes and the waiting of readers.
#include "services/server/internal/service/catalogfiles/catalog_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::catalogfiles {
namespace {

using namespace std::chrono_literals;
namespace testutil = platform::fsutil::testutil;

// A child process that holds the lock file of dir until told to let go.
class LockHolder {
 public:
  // Returns only after the child has reported over the ready pipe, so Locked() is settled from
  // then on. The release pipe never carries a byte; closing it is the message.
  explicit LockHolder(const std::string& dir) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    const std::string lock_path = dir + "/" + std::string(kCatalogLockFileName);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls after fork. The child keeps no write end of the
      // release pipe, so the parent closing its own is the signal.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // Without LOCK_NB this flock waits for any present holder, and the parent waits with it. A
      // failed open or lock is reported as 'n' instead of leaving the parent blocked.
      char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      ssize_t ignored = ::write(ready[1], &byte, 1);
      // Blocks until the last write end is closed and read reports end of file. The exit that
      // follows closes fd, and with it the lock goes.
      ignored = ::read(release[0], &byte, 1);
      (void)ignored;
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 'n';
    // A child that dies before writing gives end of file, so read returns 0 and locked_ stays
    // false. That works only because the parent has closed its own write end above.
    locked_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { Stop(); }

  bool Locked() const { return locked_; }
  // Lets go of the lock and waits for the child to end.
  void Stop() {
    // Covers a child that was never started and a second call, so the destructor may follow an
    // explicit Stop.
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

class CatalogLockTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(Path("meta"));
  }
  ConfinedRoot Root() {
    Result<ConfinedRoot> root = OpenCatalogRoot(Path("meta"));
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_TRUE(root.ok()) << root.error().Message();
    return std::move(*root);
  }
};

TEST_F(CatalogLockTest, AnotherProcessHoldingTheLockStopsWritersAtOnceAndReadersAfterASecond) {
  LockHolder holder(Path("meta"));
  ASSERT_TRUE(holder.Locked());
  ConfinedRoot root = Root();

  Result<CatalogLock> writer = LockCatalogRoot(root);
  ASSERT_FALSE(writer.ok());
  EXPECT_TRUE(Is(writer.error(), domain::ErrCatalogMetadataBusy)) << writer.error().Message();

  // Real time is measured here, since the default TimeSource is in use; the tests below drive a
  // manual clock instead.
  const auto start = std::chrono::steady_clock::now();
  Result<CatalogLock> reader = LockCatalogRootForRead(Context::Background(), root);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(Is(reader.error(), domain::ErrCatalogMetadataBusy)) << reader.error().Message();
  EXPECT_GE(waited, kReadLockPatience);
  EXPECT_LT(waited, kReadLockPatience + 5s);  // a bound for a loaded machine, not a window

  // Stop waits for the child to end, so the lock is free before the next attempt starts.
  holder.Stop();
  Result<CatalogLock> after = LockCatalogRootForRead(Context::Background(), root);
  PLUVO_ASSERT_OK(after);
  PLUVO_EXPECT_OK(after->Release());
}

TEST_F(CatalogLockTest, ReaderGetsTheLockOnceTheHolderLetsGoWithinTheSecond) {
  ConfinedRoot root = Root();
  // Held by this same process: it still blocks the reader, because flock belongs to the opened
  // file and each attempt opens its own.
  Result<CatalogLock> held = LockCatalogRoot(root);
  PLUVO_ASSERT_OK(held);
  testsupport::ManualClock clock;
  Result<CatalogLock> got = Error("not run");
  std::thread reader([&] { got = LockCatalogRootForRead(Context::Background(), root, clock); });
  // Once the reader sleeps, its deadline is fixed and its first attempt has failed. Advancing the
  // clock earlier could shift the deadline as well.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kReadLockRetry);  // one failed retry
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Released while the reader sleeps at 20 ms; the next step wakes it at 40 ms, well before its
  // deadline at 1000 ms.
  PLUVO_ASSERT_OK(held->Release());
  clock.Advance(kReadLockRetry);
  // The reader thread writes got, so it may be read only after the join.
  reader.join();
  PLUVO_EXPECT_OK(got);
}

TEST_F(CatalogLockTest, ReaderGivesUpAtTheDeadlineOrWhenItsContextEnds) {
  ConfinedRoot root = Root();
  Result<CatalogLock> held = LockCatalogRoot(root);
  PLUVO_ASSERT_OK(held);

  testsupport::ManualClock clock;
  Result<CatalogLock> timed_out = Error("not run");
  std::thread reader(
      [&] { timed_out = LockCatalogRootForRead(Context::Background(), root, clock); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One jump to exactly the deadline: the sleep meant to end at 20 ms returns at 1000 ms, and the
  // reader gives up without trying again.
  clock.Advance(kReadLockPatience);
  reader.join();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(Is(timed_out.error(), domain::ErrCatalogMetadataBusy));

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<CatalogLock> cancelled = Error("not run");
  // The deadline is counted from the clock's present time, so the earlier jump does not use it up.
  // Time then stands still, and only the cancellation can end this sleep.
  std::thread waiter([&] { cancelled = LockCatalogRootForRead(ctx, root, clock); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled())) << cancelled.error().Message();
}

}  // namespace
}  // namespace pluvo::service::catalogfiles
