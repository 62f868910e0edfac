/*
 * Checks that polling ends once a condition holds, runs to its time bound otherwise, and reports
 * the source text of the condition that failed.
 */
#include "packages/base/testing/eventually.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pluvo::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(EventuallyTest, TrueOnceAnotherThreadMakesItSo) {
  std::atomic<bool> flag{false};
  // Declared after flag, so it joins before flag is destroyed.
  std::jthread setter([&] { flag = true; });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  PLUVO_EXPECT_EVENTUALLY(flag.load());
}

TEST(EventuallyTest, FalseAtTheBoundAfterPollingMoreThanOnce) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // The condition counts its polls and stays false, which forces the full wait.
  EXPECT_FALSE(Eventually([&] { return ++calls < 0; }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_GT(calls, 1);
}

TEST(EventuallyTest, FailureSaysWhatItWaitedFor) {
  // The tested statement may not use local variables, hence the constants.
  EXPECT_FATAL_FAILURE(PLUVO_ASSERT_EVENTUALLY_WITHIN(std::chrono::milliseconds(5), 1 + 1 == 3),
                       "waited 5 ms for: 1 + 1 == 3");
  EXPECT_NONFATAL_FAILURE(PLUVO_EXPECT_EVENTUALLY_WITHIN(std::chrono::milliseconds(5), false),
                          "waited 5 ms for: false");
}

}  // namespace
}  // namespace pluvo::testsupport
