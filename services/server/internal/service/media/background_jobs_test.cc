// The media service's runner of work nobody waits for: what it skips, and that closing it
// ends and joins what runs.
#include "services/server/internal/service/media/background_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"

namespace pluvo::service::media {
namespace {

TEST(BackgroundJobsTest, AJobIsSkippedWhileItsKeyIsBusyTheRunnerIsFullOrClosed) {
  BackgroundJobs jobs(2);
  auto [gate, open_gate] = WithCancel(Context::Background());
  std::atomic<int> ran_a{0}, ran_b{0};
  // "a" holds the thread until the gate opens, so what follows it queues.
  auto a = [&, gate = gate](const Context&) {
    gate.Wait();
    ++ran_a;
  };
  auto b = [&](const Context&) { ++ran_b; };

  struct Step {
    const char* what;
    const char* key;
    bool taken;
  };
  const Step while_a_runs[] = {
      {"the first job", "a", true},
      {"its key while it runs", "a", false},
      {"another key queues", "b", true},
      {"its key while it is queued", "b", false},
      {"a third key finds the runner full", "c", false},
  };
  for (const Step& step : while_a_runs) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(jobs.TrySubmit(step.key, std::string(step.key) == "a" ? BackgroundJobs::Job(a)
                                                                    : BackgroundJobs::Job(b)),
              step.taken);
  }
  open_gate();
  ASSERT_TRUE(testsupport::Eventually([&] { return ran_a == 1 && ran_b == 1; }));
  // A finished job's key is free again (once the job has returned); a job that throws does
  // not stop the runner.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return jobs.TrySubmit("a", [](const Context&) { throw std::runtime_error("lost"); });
  }));
  ASSERT_TRUE(testsupport::Eventually([&] { return jobs.TrySubmit("b", b); }));
  ASSERT_TRUE(testsupport::Eventually([&] { return ran_b == 2; }));
  EXPECT_EQ(ran_a, 1);

  jobs.Close();
  EXPECT_FALSE(jobs.TrySubmit("d", b));
  EXPECT_EQ(ran_b, 2);
}

TEST(BackgroundJobsTest, CloseEndsTheRunningJobDropsTheQueuedOnesAndJoins) {
  auto jobs = std::make_unique<BackgroundJobs>(4);
  std::atomic<bool> started{false};
  Error ended_with;
  ASSERT_TRUE(jobs->TrySubmit("running", [&](const Context& ctx) {
    started = true;
    ctx.Wait();
    ended_with = ctx.Err();
  }));
  // What a dropped job holds goes with it.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(jobs->TrySubmit("queued", [&, held](const Context&) { queued_ran = true; }));
  held.reset();
  ASSERT_TRUE(testsupport::Eventually([&] { return started.load(); }));

  // Two closers at once both return only after the thread has ended.
  std::vector<std::thread> closers;
  for (int i = 0; i < 2; ++i) closers.emplace_back([&] { jobs->Close(); });
  for (std::thread& t : closers) t.join();
  EXPECT_TRUE(Is(ended_with, ErrCanceled())) << ended_with.Message();
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(watched.expired());
  jobs.reset();
}

TEST(BackgroundJobsTest, DestroyingTheRunnerClosesIt) {
  std::atomic<bool> started{false};
  Error ended_with;
  {
    BackgroundJobs jobs(1);
    ASSERT_TRUE(jobs.TrySubmit("running", [&](const Context& ctx) {
      started = true;
      ctx.Wait();
      ended_with = ctx.Err();
    }));
    ASSERT_TRUE(testsupport::Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(Is(ended_with, ErrCanceled())) << ended_with.Message();
}

}  // namespace
}  // namespace pluvo::service::media
