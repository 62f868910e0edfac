/*
 * Checks how failures read in test output: the assertion macros, the IsOkAndHolds matcher, gtest's
 * value printer and the death message of value() all have to carry the error's own text. Three
 * small helpers supply a failed Error, a failed Result and a good Result.
 */
#include "packages/base/testing/status_matchers.h"

#include <gtest/gtest-spi.h>

#include "packages/base/format.h"

namespace pluvo {
namespace {

Error Failing() { return Errorf("opening %s: %s", "ledger.db", "permission denied"); }
Result<int> FailingValue() { return Failing(); }
Result<int> Seven() { return 7; }

TEST(StatusMatchersTest, FailuresPrintTheErrorMessage) {
  EXPECT_FATAL_FAILURE(PLUVO_ASSERT_OK(Failing()),
                       "Failing() failed: opening ledger.db: permission denied");
  EXPECT_FATAL_FAILURE(PLUVO_ASSERT_OK(FailingValue()), "opening ledger.db: permission denied");
  EXPECT_NONFATAL_FAILURE(PLUVO_EXPECT_OK(FailingValue()) << "while loading", "while loading");
  // The matcher must report a failed Result as failed, with its message, and not as a value other
  // than 7.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailingValue(), testsupport::IsOkAndHolds(7)),
                          "which failed: opening ledger.db: permission denied");
}

TEST(StatusMatchersTest, SuccessPassesAndHoldsChecksTheValue) {
  PLUVO_ASSERT_OK(Error());
  PLUVO_EXPECT_OK(Seven());
  EXPECT_THAT(Seven(), testsupport::IsOkAndHolds(7));
  // Shows that the matcher compares the value: success alone is not enough.
  EXPECT_THAT(Seven(), ::testing::Not(testsupport::IsOkAndHolds(8)));
  EXPECT_EQ(::testing::PrintToString(Failing()), "error: opening ledger.db: permission denied");
  EXPECT_EQ(::testing::PrintToString(Error()), "ok");
}

TEST(StatusMatchersDeathTest, ValueOfAFailedResultStopsWithTheMessage) {
  EXPECT_DEATH((void)FailingValue().value(), "value of a failed Result: opening ledger.db");
}

}  // namespace
}  // namespace pluvo
