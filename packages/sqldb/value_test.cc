#include "packages/sqldb/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/decode.h"
#include "packages/sqldb/time_codec.h"

namespace pluvo::sqldb {
namespace {

TEST(ToValueTest, ReferencesAndOptionalsBindNullWhenEmpty) {
  Time t = Time::FromUnix(100);
  const Time* no_time = nullptr;
  std::optional<int> no_int;
  std::string s = "x";
  Args args = MakeArgs(&t, no_time, no_int, std::optional<int>(3), &s, "lit", true,
                       uint64_t{1} << 63, Bytes{1, 2}, std::vector<std::string>{"a"});
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0].type(), Value::Type::kTime);
  EXPECT_TRUE(args[1].is_null());
  EXPECT_TRUE(args[2].is_null());
  EXPECT_EQ(args[3].int_value(), 3);
  EXPECT_EQ(args[4].text(), "x");
  EXPECT_EQ(args[5].text(), "lit");
  EXPECT_EQ(args[6].type(), Value::Type::kBool);
  EXPECT_EQ(args[7].type(), Value::Type::kInvalid);  // does not fit a signed 64-bit integer
  EXPECT_EQ(args[8].type(), Value::Type::kBlob);
  EXPECT_EQ(args[9].type(), Value::Type::kList);
}

TEST(DecodeTest, ConvertsOrRefuses) {
  int64_t i = 0;
  PLUVO_EXPECT_OK(Decode(Value::Text("42"), &i));
  EXPECT_EQ(i, 42);
  PLUVO_EXPECT_OK(Decode(Value::Float(3.0), &i));
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(Decode(Value::Float(1.5), &i));
  EXPECT_TRUE(Decode(Value::Text("4x"), &i));
  EXPECT_TRUE(Decode(Value(), &i)) << "NULL must not become 0 silently";

  int8_t small = 0;
  EXPECT_TRUE(Decode(Value::Int(300), &small));
  uint32_t unsigned_small = 0;
  EXPECT_TRUE(Decode(Value::Int(-1), &unsigned_small));

  bool b = false;
  PLUVO_EXPECT_OK(Decode(Value::Int(1), &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Decode(Value::Int(2), &b));

  std::string s;
  PLUVO_EXPECT_OK(Decode(Value::Int(7), &s));
  EXPECT_EQ(s, "7");
  EXPECT_TRUE(Decode(Value(), &s));

  std::optional<std::string> maybe = "old";
  PLUVO_EXPECT_OK(Decode(Value(), &maybe));
  EXPECT_FALSE(maybe.has_value());
  PLUVO_EXPECT_OK(Decode(Value::Text("v"), &maybe));
  EXPECT_EQ(maybe, "v");
}

TEST(TimeCodecTest, ParsesTheStoredForms) {
  struct Case {
    const char* text;
    const char* want_rfc3339;  // nullptr: refused
  };
  const Case cases[] = {
      {"2024-05-01 08:09:10.120000000+00:00", "2024-05-01T08:09:10.12Z"},
      {"2024-05-01 10:09:10.12+02:00", "2024-05-01T08:09:10.12Z"},
      {"2024-05-01T08:09:10Z", "2024-05-01T08:09:10Z"},
      {"2024-05-01 08:09:10.123456+00", "2024-05-01T08:09:10.123456Z"},  // PostgreSQL
      {"2024-05-01 08:09:10.5-0130", "2024-05-01T09:39:10.5Z"},
      {"2024-05-01 08:09:10", "2024-05-01T08:09:10Z"},
      {"2024-05-01 08:09", "2024-05-01T08:09:00Z"},
      {"2024-05-01", "2024-05-01T00:00:00Z"},
      {"2024-02-30", nullptr},
      {"2024-05-01 25:00:00", nullptr},
      {"2024-05-01 08:09:10.", nullptr},
      {"2024-05-01 08:09:10 junk", nullptr},
      {"9999-01-01", nullptr},  // beyond the nanosecond clock
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTimeText(c.text);
    if (c.want_rfc3339 == nullptr) {
      EXPECT_FALSE(t.ok()) << c.text;
      continue;
    }
    PLUVO_ASSERT_OK(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want_rfc3339) << c.text;
  }
}

TEST(TimeCodecTest, FormatsAndRoundTripsTheZeroTime) {
  Time t = Time::FromUnixNano(1714550950120000000);  // 2024-05-01 08:09:10.12 UTC
  EXPECT_EQ(FormatTimeText(t, FractionDigits::kNine), "2024-05-01 08:09:10.120000000+00:00");
  EXPECT_EQ(FormatTimeText(t, FractionDigits::kTrimmed), "2024-05-01 08:09:10.12+00:00");
  // Every digit of the fraction in its place, the last one alone too.
  for (FractionDigits digits : {FractionDigits::kNine, FractionDigits::kTrimmed}) {
    EXPECT_EQ(FormatTimeText(Time::FromUnixNano(1714550950123456789), digits),
              "2024-05-01 08:09:10.123456789+00:00");
    EXPECT_EQ(FormatTimeText(Time::FromUnixNano(1714550950000000001), digits),
              "2024-05-01 08:09:10.000000001+00:00");
  }
  EXPECT_EQ(FormatTimeText(Time::FromUnix(4102444799), FractionDigits::kTrimmed),
            "2099-12-31 23:59:59+00:00");
  EXPECT_EQ(FormatTimeText(Time::FromUnix(0), FractionDigits::kTrimmed),
            "1970-01-01 00:00:00+00:00");
  std::string zero = FormatTimeText(Time(), FractionDigits::kNine);
  EXPECT_EQ(zero, "0001-01-01 00:00:00.000000000+00:00");
  Result<Time> back = ParseTimeText(zero);
  PLUVO_ASSERT_OK(back);
  EXPECT_TRUE(back->IsZero());
  // Before 1970 the fraction still counts forward from the second.
  Time early = Time::FromUnixNano(-1500000000);  // 1969-12-31 23:59:58.5
  EXPECT_EQ(FormatTimeText(early, FractionDigits::kTrimmed), "1969-12-31 23:59:58.5+00:00");
  Result<Time> early_back = ParseTimeText(FormatTimeText(early, FractionDigits::kNine));
  PLUVO_ASSERT_OK(early_back);
  EXPECT_EQ(*early_back, early);
}

}  // namespace
}  // namespace pluvo::sqldb
