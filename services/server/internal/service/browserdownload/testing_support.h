// Test helpers of the browser hand-over tests.
#pragma once

#include "packages/base/result.h"
#include "packages/base/testing/status_matchers.h"

// Asserts that expr succeeded (printing its error) and moves its value into decl.
#define BROWSER_ASSERT_OK_AND_ASSIGN(decl, expr) \
  BROWSER_ASSERT_OK_AND_ASSIGN_IMPL_(PLUVO_CONCAT_(browser_result_, __LINE__), decl, expr)
#define BROWSER_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                        \
  PLUVO_ASSERT_OK(tmp);                                     \
  decl = std::move(tmp).value()
