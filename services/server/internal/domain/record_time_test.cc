/*
 * Checks both directions of the record time text, mostly by parsing a string and formatting the
 * result again, so offsets, fractions and unreadable input show up as plain text.
 */
#include "services/server/internal/domain/record_time.h"

#include <gtest/gtest.h>

namespace pluvo::domain {
namespace {

TEST(RecordTimeTest, StringFromTimeWritesUTC) {
  EXPECT_EQ(StringFromTime(Time()), "");
  // 12:00:00.500 on a clock eight hours ahead of UTC.
  Time noon = TimeFromString("2024-05-06T12:00:00.500+08:00");
  EXPECT_EQ(StringFromTime(noon), "2024-05-06T04:00:00.5Z");
  EXPECT_EQ(StringFromTime(Time::FromUnix(1714968000)), "2024-05-06T04:00:00Z");
}

TEST(RecordTimeTest, TimeFromStringNeverFails) {
  // Nine fraction digits survive the round trip, while a tenth digit or a date without a time
  // gives the zero time.
  struct Case {
    const char* text;
    const char* utc;  // "" for the zero time
  } cases[] = {
      {"2024-01-02T03:04:05+08:00", "2024-01-01T19:04:05Z"},
      {" 2024-01-02T03:04:05.123456789Z ", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.1-01:00", "2024-01-02T04:04:05.1Z"},
      {"", ""},
      {"   ", ""},
      {"soon", ""},
      {"2024-01-02", ""},
      {"2024-01-02T03:04:05.1234567891Z", ""},
  };
  for (const auto& c : cases) {
    Time t = TimeFromString(c.text);
    EXPECT_EQ(StringFromTime(t), c.utc) << c.text;
    // Ties the empty text to the zero time itself, not just to its formatting.
    EXPECT_EQ(t.IsZero(), std::string(c.utc).empty()) << c.text;
  }
}

}  // namespace
}  // namespace pluvo::domain
