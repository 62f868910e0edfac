// Assertions and matchers for Error and Result<T> that print the error when they fail, so
// a failing test says why instead of "Value of: err, Actual: true".
//
//   PLUVO_ASSERT_OK(store.Save(ctx, record));          // Error or Result<T>
//   PLUVO_EXPECT_OK(ParsePort("80")) << "while parsing";
//   EXPECT_THAT(ParsePort("80"), testsupport::IsOkAndHolds(80));
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo {

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "ok: " << ::testing::PrintToString(result.value());
  } else {
    *os << "error: " << result.error().Message();
  }
}

namespace testsupport::internal {

// By value: the expression may be a temporary that dies before the assertion reports.
inline Error ErrorOf(const Error& err) { return err; }
template <typename T>
Error ErrorOf(const Result<T>& result) {
  return result.error();
}

// Appended in place: GCC 12 reports a false out-of-bounds copy for the chained operator+
// of a short string when it inlines it.
inline std::string DescribeFailure(const char* expr, const Error& err) {
  std::string text(expr);
  text += " failed: ";
  text += err.Message();
  return text;
}

template <typename InnerMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

  template <typename T>
  operator ::testing::Matcher<const Result<T>&>() const {  // NOLINT: matcher conversion
    return ::testing::MakeMatcher(new Impl<T>(::testing::SafeMatcherCast<const T&>(inner_)));
  }

 private:
  template <typename T>
  class Impl : public ::testing::MatcherInterface<const Result<T>&> {
   public:
    explicit Impl(::testing::Matcher<const T&> inner) : inner_(std::move(inner)) {}
    bool MatchAndExplain(const Result<T>& result,
                         ::testing::MatchResultListener* listener) const override {
      if (!result.ok()) {
        *listener << "which failed: " << result.error().Message();
        return false;
      }
      return inner_.MatchAndExplain(result.value(), listener);
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "is ok and holds a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or holds a value that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const T&> inner_;
  };

  InnerMatcher inner_;
};

}  // namespace testsupport::internal

namespace testsupport {

// Matches a Result<T> that succeeded and whose value matches `inner`.
template <typename InnerMatcher>
internal::IsOkAndHoldsMatcher<InnerMatcher> IsOkAndHolds(InnerMatcher inner) {
  return internal::IsOkAndHoldsMatcher<InnerMatcher>(std::move(inner));
}

}  // namespace testsupport
}  // namespace pluvo

#define PLUVO_OK_CHECK_(on_failure, ...)                                                         \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                  \
  if (const ::pluvo::Error pluvo_ok_err_ = ::pluvo::testsupport::internal::ErrorOf(__VA_ARGS__); \
      !pluvo_ok_err_)                                                                            \
    ;                                                                                            \
  else                                                                                           \
    on_failure(::pluvo::testsupport::internal::DescribeFailure(#__VA_ARGS__, pluvo_ok_err_).c_str())

// Fails the test (and returns) when the Error or Result<T> failed, printing its message.
#define PLUVO_ASSERT_OK(...) PLUVO_OK_CHECK_(GTEST_FATAL_FAILURE_, __VA_ARGS__)
// Records a failure and goes on when the Error or Result<T> failed, printing its message.
#define PLUVO_EXPECT_OK(...) PLUVO_OK_CHECK_(GTEST_NONFATAL_FAILURE_, __VA_ARGS__)
