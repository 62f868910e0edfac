/*
 * The tests run gate calls in std::async tasks and read their progress through the futures: a
 * timeout means the call is still waiting, a ready future that it got through.
 */
#include "services/server/internal/service/chat/project_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pluvo::service::chat {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBlocked(100);

TEST(ProjectGateTest, ExclusiveWaitsForEverySharedHolder) {
  ProjectGate gate;
  gate.LockShared();
  gate.LockShared();
  std::future<void> writer = std::async(std::launch::async, [&] { gate.Lock(); });

  EXPECT_EQ(writer.wait_for(kBlocked), std::future_status::timeout);
  gate.UnlockShared();
  // One of the two shared holds is still out, so the count going from 2 to 1 must not let the
  // writer in.
  EXPECT_EQ(writer.wait_for(kBlocked), std::future_status::timeout);
  gate.UnlockShared();
  writer.get();
  gate.Unlock();
}

TEST(ProjectGateTest, WaitingExclusiveHolderGoesBeforeLaterSharedOnes) {
  ProjectGate gate;
  gate.LockShared();
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0};
  std::atomic<int> reader_at{0};
  std::future<void> writer = std::async(std::launch::async, [&] {
    gate.Lock();
    writer_at = ++order;
    gate.Unlock();
  });
  while (!gate.ExclusiveWaiting()) std::this_thread::sleep_for(milliseconds(1));
  // Started only once the writer is known to wait; earlier, the reader could join the shared hold
  // taken above and finish first.
  std::future<void> reader = std::async(std::launch::async, [&] {
    gate.LockShared();
    reader_at = ++order;
    gate.UnlockShared();
  });

  EXPECT_EQ(reader.wait_for(kBlocked), std::future_status::timeout)
      << "a new shared holder overtook the waiting exclusive one";
  gate.UnlockShared();
  writer.get();
  reader.get();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
}

TEST(ProjectGateTest, ReleasedFromAnotherThread) {
  ProjectGate gate;
  gate.Lock();
  std::thread([&] { gate.Unlock(); }).join();
  std::future<void> reader = std::async(std::launch::async, [&] {
    gate.LockShared();
    gate.UnlockShared();
  });
  // Five seconds is only the upper limit, as wait_for returns as soon as the reader is done.
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace pluvo::service::chat
