// Helpers of the pi binding's tests.
#pragma once

#include <gtest/gtest.h>

#include "packages/base/result.h"

#define PI_CONCAT_INNER_(a, b) a##b
#define PI_CONCAT_(a, b) PI_CONCAT_INNER_(a, b)
#define PI_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)        \
  auto tmp = (expr);                                         \
  ASSERT_TRUE(tmp.ok()) << #expr << ": " << tmp.error().Message(); \
  lhs = std::move(*tmp)
// Asserts that expr (a Result) succeeded and moves its value into lhs.
#define PI_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  PI_ASSERT_OK_AND_ASSIGN_IMPL_(PI_CONCAT_(pi_result_, __LINE__), lhs, expr)
