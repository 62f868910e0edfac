#include "services/server/internal/service/assetcatalog/upload_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::assetcatalog {
namespace {

TEST(UploadSlotsTest, AThirdUploadWaitsForAFreeSlotOrItsContext) {
  UploadSlots slots(2);
  auto first = slots.Acquire(Context::Background());
  auto second = slots.Acquire(Context::Background());
  PLUVO_ASSERT_OK(first);
  PLUVO_ASSERT_OK(second);

  auto [expiring, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto timed_out = slots.Acquire(expiring);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded())) << timed_out.error().Message();
  cancel();

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto third = slots.Acquire(Context::Background());
    EXPECT_TRUE(third.ok());
    got = true;
  });
  // The waiter can only finish once a slot is given back.
  EXPECT_FALSE(got.load());
  first->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
