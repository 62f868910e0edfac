/*
 * Exercises errors as values: the text, identity and kind that survive wrapping and joining, typed
 * payloads, and the macros that pass a failure up through Result-returning functions. The tests
 * share two sentinels and match them by node, so an error with the same text does not count as a
 * match. Small helpers chain halving steps to show which step's error reaches the caller.
 */
#include "packages/base/error.h"

#include <gtest/gtest.h>

#include "packages/base/format.h"
#include "packages/base/result.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

const Error kErrMissing = Sentinel("missing", ErrorKind::kNotFound);
const Error kErrOther = Sentinel("other");

TEST(ErrorTest, IsFindsSentinelThroughWraps) {
  Error inner = Errorf("loading %s: %w", "a.json", kErrMissing);
  Error outer = Errorf("starting %s: %w", "database", inner);
  EXPECT_EQ(outer.Message(), "starting database: loading a.json: missing");
  EXPECT_TRUE(Is(outer, kErrMissing));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, kErrOther));
  // Neither wrap is given a kind, so this one comes from the sentinel two levels down.
  EXPECT_EQ(outer.Kind(), ErrorKind::kNotFound);
  // A plain %v keeps the text but not the identity.
  EXPECT_FALSE(Is(Errorf("flat: %v", kErrMissing), kErrMissing));
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(Is(Error("missing"), kErrMissing));
}

TEST(ErrorTest, JoinListsEachFailureOnItsOwnLine) {
  PLUVO_EXPECT_OK(Join(Error(), Error()));
  Error single = Errorf("one: %w", kErrOther);
  EXPECT_TRUE(Join(Error(), single).SameAs(single));

  Error joined = Join(Error("first"), Error(), Errorf("second: %w", kErrMissing), Error("third"));
  EXPECT_EQ(joined.Message(), "first\nsecond: missing\nthird");
  EXPECT_TRUE(Is(joined, kErrMissing));
  EXPECT_TRUE(Is(Errorf("closing: %w", joined), kErrMissing));
}

TEST(ErrorTest, KindAndPayload) {
  Error err = WithKind(Error("bad"), ErrorKind::kConflict);
  EXPECT_EQ(err.Kind(), ErrorKind::kConflict);
  struct Detail {
    int code;
  };
  Error typed = WithPayload("typed", Detail{7});
  Error wrapped = Errorf("outer: %w", typed);
  ASSERT_NE(As<Detail>(wrapped), nullptr);
  EXPECT_EQ(As<Detail>(wrapped)->code, 7);
  // Payload lookup compares the whole type, so the int inside Detail is not found.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  PLUVO_ASSIGN_OR_RETURN(int half, Half(v));
  PLUVO_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Error Check(int v) {
  PLUVO_TRY(Half(v).error());
  return Error();
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and Half(3) then fails, so the text names 3, the second step's input, not 6.
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  PLUVO_EXPECT_OK(Check(4));
  EXPECT_EQ(Check(5).Message(), "odd value 5");
}

}  // namespace
}  // namespace pluvo
