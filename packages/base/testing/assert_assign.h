// PLUVO_ASSERT_OK_AND_ASSIGN: fails the test (and returns) when a Result<T> failed, printing
// its message, else moves its value into lhs, which may declare a variable.
//
//   PLUVO_ASSERT_OK_AND_ASSIGN(Settings s, store->CurrentSettings());
#pragma once

#include <utility>

#include "packages/base/result.h"
#include "packages/base/testing/status_matchers.h"

#define PLUVO_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                             \
  PLUVO_ASSERT_OK(tmp);                                 \
  lhs = std::move(tmp).value()
#define PLUVO_ASSERT_OK_AND_ASSIGN(lhs, ...) \
  PLUVO_ASSERT_OK_AND_ASSIGN_IMPL_(PLUVO_CONCAT_(pluvo_assert_result_, __LINE__), lhs, __VA_ARGS__)
