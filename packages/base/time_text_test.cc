#include "packages/base/time_text.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo {
namespace {

TEST(TimeTextTest, FormatDropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(Time()), "");
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500000000, "1970-01-01T00:00:01.5Z"},
      {1798192800123456789, "2026-12-25T10:00:00.123456789Z"},
      {1798192800000001000, "2026-12-25T10:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1709164800000000000, "2024-02-29T00:00:00Z"},
      {-2203891200000000000, "1900-03-01T00:00:00Z"},
      {-86400000000000, "1969-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnixNano(c.ns);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    auto back = ParseRFC3339(c.want);
    PLUVO_ASSERT_OK(back);
    EXPECT_EQ(back->UnixNano(), c.ns);
  }
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNano(1500000000)), "1970-01-01T00:00:01Z");
  // The ends of the range format, though the parser takes whole years only.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(INT64_MAX)), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(INT64_MIN + 1)), "1677-09-21T00:12:43.145224193Z");
  // Day boundaries, leap years and month ends across the parser's years read back the same.
  const int64_t first = ParseRFC3339("1678-01-01T00:00:00Z")->UnixNano();
  const int64_t last = ParseRFC3339("2261-12-31T23:59:59.999999999Z")->UnixNano();
  for (int64_t ns = first; ns <= last; ns += 313700000123457) {
    const std::string text = FormatRFC3339Nano(Time::FromUnixNano(ns));
    Result<Time> back = ParseRFC3339(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back->UnixNano(), ns) << text;
  }
}

TEST(TimeTextTest, ParseOffsetsAndRejects) {
  auto t = ParseRFC3339("2026-12-25T18:00:00.5+08:00");
  PLUVO_ASSERT_OK(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-25T10:00:00.5Z");
  for (const char* bad :
       {"", "2026-12-25", "2026-12-25T10:00:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-12-25T10:00:00.Z", "2026-12-25T10:00:00.1234567890Z", "2026-12-25T10:00:00Zjunk",
        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeTextTest, ZeroTimeOrdersFirst) {
  EXPECT_TRUE(Time().Before(Time::FromUnixNano(-5)));
  EXPECT_EQ(Time(), Time());
  EXPECT_NE(Time(), Time::FromUnixNano(0));
  EXPECT_EQ(Time::FromUnixNano(1999).Truncate(std::chrono::microseconds(1)).UnixNano(), 1000);
}

}  // namespace
}  // namespace pluvo
