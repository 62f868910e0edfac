#include "packages/runtime/syncutil/keyed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::runtime::syncutil {
namespace {

using std::chrono::milliseconds;

// True when a shared request for key is held back now: nothing but a waiting or holding
// writer refuses one, so a refusal proves a writer is there (the short wait decides
// nothing in the other case, where the lock is granted at once).
bool SharedHeldBack(Keyed& keyed, const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  Result<Keyed::Release> release = keyed.Lock(ctx, key, false);
  if (!release.ok()) return true;
  (*release)();
  return false;
}

bool ExclusiveHeldBack(Keyed& keyed, const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  Result<Keyed::Release> release = keyed.Lock(ctx, key, true);
  if (!release.ok()) return true;
  (*release)();
  return false;
}

TEST(SyncutilKeyed, AWaitingWriterGoesBeforeLaterReaders) {
  Keyed keyed;
  auto r1 = keyed.Lock(Context::Background(), "p", false);
  auto r2 = keyed.Lock(Context::Background(), "p", false);
  PLUVO_ASSERT_OK(r1);
  PLUVO_ASSERT_OK(r2);
  EXPECT_FALSE(SharedHeldBack(keyed, "other"));

  std::atomic<bool> writing = false;
  std::thread writer([&] {
    auto w = keyed.Lock(Context::Background(), "p", true);
    PLUVO_ASSERT_OK(w);
    writing = true;
    PLUVO_ASSERT_EVENTUALLY(SharedHeldBack(keyed, "p"));  // still the writer's
    (*w)();
  });
  // Once the writer waits, a new reader waits behind it although readers hold the key.
  PLUVO_ASSERT_EVENTUALLY(SharedHeldBack(keyed, "p"));
  EXPECT_FALSE(writing);
  (*r1)();
  EXPECT_FALSE(writing);
  (*r2)();
  writer.join();
  EXPECT_TRUE(writing);
  EXPECT_FALSE(SharedHeldBack(keyed, "p"));
  EXPECT_FALSE(ExclusiveHeldBack(keyed, "p"));
}

TEST(SyncutilKeyed, AWriterWhoseContextEndsLetsHeldBackReadersIn) {
  Keyed keyed;
  auto held = keyed.Lock(Context::Background(), "p", false);
  PLUVO_ASSERT_OK(held);
  auto [writer_ctx, cancel_writer] = WithCancel(Context::Background());
  Error writer_error;
  std::thread writer([&, ctx = writer_ctx] {
    auto w = keyed.Lock(ctx, "p", true);
    writer_error = w.ok() ? Error() : w.error();
  });
  PLUVO_ASSERT_EVENTUALLY(SharedHeldBack(keyed, "p"));
  std::atomic<bool> reading = false;
  std::thread reader([&] {
    auto r = keyed.Lock(Context::Background(), "p", false);
    PLUVO_ASSERT_OK(r);
    reading = true;
    (*r)();
  });
  cancel_writer();
  writer.join();
  EXPECT_TRUE(writer_error.SameAs(ErrCanceled())) << writer_error.Message();
  PLUVO_EXPECT_EVENTUALLY(reading.load());
  reader.join();
  (*held)();
}

TEST(SyncutilKeyed, ReleaseTwiceReleasesOnceAndEndedContextsFailAtOnce) {
  Keyed keyed;
  auto r1 = keyed.Lock(Context::Background(), "p", false);
  auto r2 = keyed.Lock(Context::Background(), "p", false);
  PLUVO_ASSERT_OK(r1);
  PLUVO_ASSERT_OK(r2);
  (*r1)();
  (*r1)();
  EXPECT_TRUE(ExclusiveHeldBack(keyed, "p"));  // r2 still holds it
  (*r2)();
  EXPECT_FALSE(ExclusiveHeldBack(keyed, "p"));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (bool exclusive : {false, true}) {
    auto r = keyed.Lock(ctx, "free", exclusive);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().SameAs(ErrCanceled()));
  }
}

}  // namespace
}  // namespace pluvo::runtime::syncutil
