// Callers of one key that come while its check runs share its answer; a caller that comes
// after it ended, a caller of another key and a caller whose shared answer was a
// cancellation run the check themselves.
#include "services/server/internal/http/agentroutes/shared_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/eventually.h"

namespace pluvo::http::agentroutes {
namespace {

// A check that blocks until released and counts its runs.
class HeldCheck {
 public:
  explicit HeldCheck(Error answer) : answer_(std::move(answer)) {}

  Error operator()() {
    runs_.fetch_add(1);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return answer_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int runs() const { return runs_.load(); }

 private:
  Error answer_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(SharedChecksTest, CallersDuringACheckShareItsAnswer) {
  const Error denied("会话不存在", ErrorKind::kNotFound);
  for (const Error& answer : {Error(), denied}) {
    SCOPED_TRACE(answer ? answer.Message() : "no error");
    SharedChecks checks;
    HeldCheck held(answer);
    constexpr int kCallers = 16;
    std::vector<Error> got(kCallers);
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { got[0] = checks.Run("s-1", [&] { return held(); }); });
    ASSERT_TRUE(testsupport::Eventually([&] { return held.runs() == 1; }));
    for (int i = 1; i < kCallers; ++i) {
      callers.emplace_back([&, i] { got[i] = checks.Run("s-1", [&] { return held(); }); });
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return checks.Waiting("s-1") == kCallers - 1; }));
    // Another key is not held up by this one.
    int other_runs = 0;
    EXPECT_FALSE(checks.Run("s-2", [&] {
      ++other_runs;
      return Error();
    }));
    EXPECT_EQ(other_runs, 1);
    held.Release();
    callers.clear();
    EXPECT_EQ(held.runs(), 1);
    for (const Error& err : got) {
      EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(answer));
      if (answer) {
        EXPECT_TRUE(Is(err, denied)) << err.Message();
      }
    }
    // The check has ended: the next caller runs it again and sees what is true now.
    int later_runs = 0;
    EXPECT_FALSE(checks.Run("s-1", [&] {
      ++later_runs;
      return Error();
    }));
    EXPECT_EQ(later_runs, 1);
  }
}

TEST(SharedChecksTest, ACancelledRunnerLeavesTheWaitersToCheckThemselves) {
  SharedChecks checks;
  HeldCheck held(ErrCanceled());
  Error leader;
  std::jthread first([&] { leader = checks.Run("s-1", [&] { return held(); }); });
  ASSERT_TRUE(testsupport::Eventually([&] { return held.runs() == 1; }));
  std::atomic<int> own_runs{0};
  Error follower;
  std::jthread second([&] {
    follower = checks.Run("s-1", [&] {
      own_runs.fetch_add(1);
      return Error();
    });
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return checks.Waiting("s-1") == 1; }));
  held.Release();
  first.join();
  second.join();
  EXPECT_TRUE(Is(leader, ErrCanceled()));
  EXPECT_FALSE(follower) << follower.Message();
  EXPECT_EQ(own_runs.load(), 1);
}

}  // namespace
}  // namespace pluvo::http::agentroutes
