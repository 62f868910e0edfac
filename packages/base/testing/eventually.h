// Eventually: waits for a condition another thread makes true, polling with a short
// backoff up to a bound, instead of sleeping for a guessed window and hoping.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return sink.Lines() == 2; }));
//   PLUVO_ASSERT_EVENTUALLY(queue.HasParkedReader());   // prints what it waited for
//   PLUVO_EXPECT_EVENTUALLY_WITHIN(30s, fs::exists(path));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace pluvo::testsupport {

// Generous: a bound for a loaded machine under a sanitizer, never a timing expectation.
inline constexpr std::chrono::seconds kEventuallyTimeout{10};

// True as soon as pred() holds; false when it still does not after timeout. pred is
// called at least once, and once more at the bound.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::steady_clock::duration timeout = kEventuallyTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds pause{50};
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace pluvo::testsupport

namespace pluvo::testsupport::internal {

inline std::string DescribeWait(std::chrono::steady_clock::duration timeout, const char* what) {
  return "waited " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
         " ms for: " + what;
}

}  // namespace pluvo::testsupport::internal

#define PLUVO_EVENTUALLY_CHECK_(on_failure, timeout, ...)                                        \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                  \
  if (::pluvo::testsupport::Eventually([&] { return static_cast<bool>(__VA_ARGS__); }, timeout)) \
    ;                                                                                            \
  else                                                                                           \
    on_failure(::pluvo::testsupport::internal::DescribeWait(timeout, #__VA_ARGS__).c_str())

// Fails the test (and returns) when the condition does not hold within the bound.
#define PLUVO_ASSERT_EVENTUALLY(...)                                                      \
  PLUVO_EVENTUALLY_CHECK_(GTEST_FATAL_FAILURE_, ::pluvo::testsupport::kEventuallyTimeout, \
                          __VA_ARGS__)
#define PLUVO_EXPECT_EVENTUALLY(...)                                                         \
  PLUVO_EVENTUALLY_CHECK_(GTEST_NONFATAL_FAILURE_, ::pluvo::testsupport::kEventuallyTimeout, \
                          __VA_ARGS__)
#define PLUVO_ASSERT_EVENTUALLY_WITHIN(timeout, ...) \
  PLUVO_EVENTUALLY_CHECK_(GTEST_FATAL_FAILURE_, timeout, __VA_ARGS__)
#define PLUVO_EXPECT_EVENTUALLY_WITHIN(timeout, ...) \
  PLUVO_EVENTUALLY_CHECK_(GTEST_NONFATAL_FAILURE_, timeout, __VA_ARGS__)
