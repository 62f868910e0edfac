/*
 * Checks the stored text form of times in both directions against fixed instants counted in
 * nanoseconds, and that a failed parse passes on the base parser's message.
 */
#include "services/server/internal/platform/timestamp/timestamp.h"

#include <gtest/gtest.h>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::timestamp {
namespace {

constexpr int64_t kSecond = 1000000000;
// 2024-01-02T03:04:05Z
constexpr int64_t kBase = 1704164645LL * kSecond;

TEST(TimestampTest, FormatsUTCWithTrimmedFraction) {
  // 120 nanoseconds are .000000120 in nine digits, and dropping the last zero leaves .00000012.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {kBase, "2024-01-02T03:04:05Z"},
      {kBase + 500000000, "2024-01-02T03:04:05.5Z"},
      {kBase + 120, "2024-01-02T03:04:05.00000012Z"},
      {kBase + 999999999, "2024-01-02T03:04:05.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp::FormatRFC3339Nano(Time::FromUnixNano(c.ns)), c.want);
  }
  EXPECT_EQ(timestamp::FormatRFC3339Nano(Time()), "");
  std::string now = NowRFC3339Nano();
  ASSERT_FALSE(now.empty());
  // The current time cannot be predicted, so only the UTC ending is checked.
  EXPECT_EQ(now.back(), 'Z');
}

TEST(TimestampTest, ParsesBlanksOffsetsAndOptionalFraction) {
  // The offset is subtracted to reach UTC: 11:04:05 at +08:00 is 03:04:05, and 22:34:05 at -04:30
  // is 03:04:05 on the next day.
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"2024-01-02T03:04:05Z", kBase},
      {"  2024-01-02T03:04:05.5Z\n", kBase + 500000000},
      {"2024-01-02T11:04:05+08:00", kBase},
      {"2024-01-01T22:34:05.000000001-04:30", kBase + 1},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339Nano(c.text);
    PLUVO_ASSERT_OK(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->UnixNano(), c.ns) << c.text;
  }
  // A time written in another zone comes back in UTC.
  EXPECT_EQ(timestamp::FormatRFC3339Nano(*ParseRFC3339Nano("2024-01-02T11:04:05.25+08:00")),
            "2024-01-02T03:04:05.25Z");
}

TEST(TimestampTest, ParseFailureIsTheParseError) {
  // Blank text, a date without a time and a space in place of the "T" are all refused.
  for (const char* bad : {"", "  ", "2024-01-02", "2024-01-02 03:04:05Z", "yesterday"}) {
    auto got = ParseRFC3339Nano(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), ParseRFC3339(strings::TrimSpace(bad)).error().Message());
  }
}

}  // namespace
}  // namespace pluvo::platform::timestamp
