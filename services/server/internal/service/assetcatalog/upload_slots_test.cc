/*
 * Takes one UploadSlots of 100 bytes through grants that nearly fill it, a waiter whose context
 * times out, and two queued waiters served in ticket order. The first three grants are held until
 * their explicit releases, which is what makes both threads block.
 */
#include "services/server/internal/service/assetcatalog/upload_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::assetcatalog {
namespace {

TEST(UploadSlotsTest, UploadsTakeRoomForTheirBytesAndWaitInTurnOrForTheirContext) {
  UploadSlots slots(100);
  // Many small uploads are stored side by side; a larger one than the bound takes it all.
  auto small = slots.Acquire(Context::Background(), 10);
  // Zero is clamped to one byte, so the three grants take 10 + 1 + 80 = 91 and leave 9 free.
  auto other = slots.Acquire(Context::Background(), 0);
  auto most = slots.Acquire(Context::Background(), 80);
  PLUVO_ASSERT_OK(small);
  PLUVO_ASSERT_OK(other);
  PLUVO_ASSERT_OK(most);

  auto [expiring, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto timed_out = slots.Acquire(expiring, 50);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded())) << timed_out.error().Message();
  cancel();

  // A large upload waiting comes before a small one that would fit now.
  std::atomic<bool> large_got{false};
  std::atomic<bool> small_got{false};
  std::thread large([&] {
    // Clamped to the capacity of 100, so it needs the room of all three grants back.
    auto held = slots.Acquire(Context::Background(), 500);
    EXPECT_TRUE(held.ok());
    large_got = true;
  });
  ASSERT_TRUE(
      testsupport::Eventually([&] { return slots.Waiting() == 1; }, std::chrono::seconds(10)));
  std::thread later([&] {
    // Five bytes fit in the 9 free, but Acquire grants at once only when nobody waits.
    auto held = slots.Acquire(Context::Background(), 5);
    EXPECT_TRUE(held.ok());
    small_got = true;
  });
  ASSERT_TRUE(
      testsupport::Eventually([&] { return slots.Waiting() == 2; }, std::chrono::seconds(10)));
  EXPECT_FALSE(small_got.load());
  small->Release();
  other->Release();
  most->Release();
  large.join();
  later.join();
  EXPECT_TRUE(large_got.load());
  EXPECT_TRUE(small_got.load());
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
