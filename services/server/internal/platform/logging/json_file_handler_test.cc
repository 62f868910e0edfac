/*
 * Checks the text of log lines byte for byte. Most tests encode a single record without any
 * writer; those about derived handlers, levels, line breaks or write errors use a handler whose
 * writer is a lambda in the test. Records mostly carry one fixed time, and since its text depends
 * on the local zone, many comparisons start at "msg". Parsing the line back as JSON is the second
 * check, used where validity matters more than the exact escape.
 */
#include "services/server/internal/platform/logging/json_file_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/logging/local_time.h"

namespace pluvo::platform::logging {
namespace {

using log::Attrs;
using log::Value;
using namespace std::chrono_literals;

// 2026-12-21T20:42:13.123Z.
const Time kTime = Time::FromUnixMilli(1797885733123);

// Drops the time and level in front. The closing brace of the record stays, so expected texts end
// in a "}" that has no opening partner.
std::string Line(const Attrs& attrs, std::string msg = "m", int level = log::kInfo) {
  std::string line = EncodeJSONRecord(log::Record{kTime, level, std::move(msg), attrs});
  // Everything after "msg" is what the attributes produced.
  size_t pos = line.find("\"msg\":");
  return line.substr(pos);
}

class ZoneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetZone(const char* tz) {
    if (const char* v = getenv("TZ")) old_ = v;
    setenv("TZ", tz, 1);
    // A changed TZ need not reach the C library's conversions by itself; tzset makes them read it
    // again.
    tzset();
  }
  std::optional<std::string> old_;
};

// POSIX zone strings count hours west of Greenwich, so "CST-8" is +08:00 and "EST5" is -05:00. In
// the second case 1001 seconds, or 16:41, turn 20:42:13 into 20:58:54, and eight hours more pass
// midnight to 04:58:54 on the 22nd.
TEST_F(ZoneTest, TimeIsLocalWithMillisecondsAndOffset) {
  struct Case {
    const char* zone;
    Time time;
    std::string want;
  } cases[] = {
      // Seconds no other test uses: local conversions are cached per second.
      {"UTC0", kTime.Add(1000s), "2026-12-21T20:58:53.123+00:00"},
      {"CST-8", kTime.Add(1001s), "2026-12-22T04:58:54.123+08:00"},
      {"NPT-5:45", kTime.Add(1002s), "2026-12-22T02:43:55.123+05:45"},
      {"EST5", kTime.Add(1003s), "2026-12-21T15:58:56.123-05:00"},
      // Milliseconds are truncated, and always three digits.
      {"UTC0", Time::FromUnixNano(1797886737000999999), "2026-12-21T20:58:57.000+00:00"},
  };
  for (const auto& c : cases) {
    SetZone(c.zone);
    std::string line = EncodeJSONRecord(log::Record{c.time, log::kWarn, "hello", {}});
    EXPECT_EQ(line, "{\"time\":\"" + c.want + "\",\"level\":\"WARN\",\"msg\":\"hello\"}") << c.zone;
  }
}

// A level one above kError is written as "ERROR+1". The keys z, a, m are not in alphabetical
// order, so sorting them would be noticed; the time is the current one and is matched only by its
// shape.
TEST(JSONFileHandlerTest, StartsWithTimeLevelMsgThenAttrsInOrder) {
  std::string line = EncodeJSONRecord(
      log::Record{Time::Now(), log::kError + 1, "boom", {{"z", 1}, {"a", "x"}, {"m", false}}});
  std::regex shape(
      R"(^\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}","level":"ERROR\+1","msg":"boom","z":1,"a":"x","m":false\}$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "z", "a", "m"}));
}

TEST(JSONFileHandlerTest, ValueKinds) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value(true), "true"},
      {Value(-12), "-12"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(3.0), "3"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "\"NaN\""},
      {Value(1500ms), "1500000000"},
      {Value("<a&b>"), "\"<a&b>\""},
      {Value("q\"\\\n\r\t\x01"), "\"q\\\"\\\\\\n\\r\\t\\u0001\""},
      {Value("bad\xff utf8 \u2028"), "\"bad\\ufffd utf8 \\u2028\""},
      {Value("项目"), "\"项目\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line({{"k", c.value}}), "\"msg\":\"m\",\"k\":" + c.want + "}") << c.want;
  }
}

TEST(JSONFileHandlerTest, EscapesAtEveryOffsetOfLongTexts) {
  // Plain runs are scanned eight bytes at a time; a special byte anywhere in a word must
  // still be found.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é", "\u2028", " "};
  for (const std::string& special : specials) {
    // Offsets 0 to 19 put the special text at each position of two eight-byte words and into a
    // third; the 13 letters behind it check that scanning goes on correctly afterwards.
    for (size_t offset = 0; offset < 20; ++offset) {
      std::string text = std::string(offset, 'a') + special + std::string(13, 'b');
      std::string line = EncodeJSONRecord(log::Record{kTime, log::kInfo, "m", {{"k", text}}});
      auto parsed = nlohmann::json::parse(line);
      // Compared after parsing, so the test holds whichever valid escape the encoder picks.
      EXPECT_EQ(parsed["k"], text) << offset;
    }
  }
}

// A group is dropped along with its key when none of its members writes anything, so a group
// holding just an empty attribute leaves no trace. An attribute counts as empty only if key and
// value both are: "k" with an empty text stays.
TEST(JSONFileHandlerTest, GroupsNestAndEmptyOnesVanish) {
  Value inner = Value::Group({{"x", 1}, {"y", "z"}});
  struct Case {
    const char* name;
    Attrs attrs;
    std::string want;
  } cases[] = {
      {"group", {{"g", inner}}, R"("msg":"m","g":{"x":1,"y":"z"}})"},
      {"nested", {{"g", Value::Group({{"h", inner}})}}, R"("msg":"m","g":{"h":{"x":1,"y":"z"}}})"},
      {"unnamed group inlined", {{"", inner}, {"k", 2}}, R"("msg":"m","x":1,"y":"z","k":2})"},
      {"empty group left out", {{"e", Value::Group({})}, {"k", 2}}, R"("msg":"m","k":2})"},
      {"group of empties left out", {{"e", Value::Group({{"", ""}})}}, R"("msg":"m"})"},
      {"empty attribute skipped", {{"", ""}, {"k", ""}}, R"("msg":"m","k":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.attrs), c.want) << c.name;
}

TEST(JSONFileHandlerTest, WithAttrsAndWithGroupKeepStructure) {
  std::vector<std::string> lines;
  auto h = NewJSONFileHandler(
      [&](std::string_view line) {
        lines.emplace_back(line);
        return Error();
      },
      log::kInfo);
  log::Logger base(h);
  // "a" was attached before the group and stays outside it. Attaching "b" opens "g", the record's
  // own "c" opens "h", and the line ends with three braces: one for h, one for g, one for the
  // record.
  base.With({{"a", 1}}).WithGroup("g").With({{"b", 2}}).WithGroup("h").Info("m", {{"c", 3}});
  // A group is opened only when something is written into it, so "g" must not appear as an empty
  // object.
  base.With({{"a", 1}}).WithGroup("g").Info("no attrs");
  base.WithGroup("g").WithGroup("h").Info("inner only", {{"c", 3}});
  base.WithGroup("g").With({{"b", 2}}).Info("own", {{"c", 3}});
  // An empty group name adds no level, so "c" stays at the top.
  base.WithGroup("").Info("empty name", {{"c", 3}});
  // The empty attribute writes nothing and must not leave a stray comma in the text encoded in
  // advance.
  base.With({{"", ""}}).WithGroup("g").Info("empty with", {{"c", 3}});
  base.Debug("below level");
  // Seven calls, six lines: the Debug record lies below kInfo and never reaches the writer.
  ASSERT_EQ(lines.size(), 6u);
  auto tail = [](const std::string& l) { return l.substr(l.find("\"msg\":")); };
  EXPECT_EQ(tail(lines[0]), "\"msg\":\"m\",\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}\n");
  EXPECT_EQ(tail(lines[1]), "\"msg\":\"no attrs\",\"a\":1}\n");
  EXPECT_EQ(tail(lines[2]), "\"msg\":\"inner only\",\"g\":{\"h\":{\"c\":3}}}\n");
  EXPECT_EQ(tail(lines[3]), "\"msg\":\"own\",\"g\":{\"b\":2,\"c\":3}}\n");
  EXPECT_EQ(tail(lines[4]), "\"msg\":\"empty name\",\"c\":3}\n");
  EXPECT_EQ(tail(lines[5]), "\"msg\":\"empty with\",\"g\":{\"c\":3}}\n");
  for (const std::string& l : lines) EXPECT_NO_THROW(nlohmann::json::parse(l)) << l;
}

TEST(JSONFileHandlerTest, LongTextsAreCutAndStayValid) {
  std::string big(100000, 'x');
  big += "\n";
  std::string line = EncodeJSONRecord(log::Record{kTime, log::kInfo, big, {{"body", big}}});
  // Message and body are each cut to 16 KiB; the 200 bytes cover the two marks, the time and the
  // keys.
  EXPECT_LT(line.size(), 2 * 16 * 1024 + 200);
  auto parsed = nlohmann::json::parse(line);
  std::string body = parsed["body"];
  EXPECT_EQ(body.substr(0, 16384), std::string(16384, 'x'));
  // The text has 100001 bytes with its line break, and 100001 - 16384 = 83617. The mark counts
  // bytes, not characters.
  EXPECT_EQ(body.substr(16384), "…[truncated 83617 bytes]");
  // A cut never splits a character.
  std::string wide;
  // Each character takes three bytes, and 16384 = 3 * 5461 + 1, so at most 5461 whole characters
  // fit and the odd byte has to be left out.
  for (int i = 0; i < 10000; ++i) wide += "项";
  std::string wide_line = EncodeJSONRecord(log::Record{kTime, log::kInfo, "m", {{"w", wide}}});
  EXPECT_NO_THROW(nlohmann::json::parse(wide_line));
  std::string w = nlohmann::json::parse(wide_line)["w"];
  EXPECT_EQ(w.substr(0, 3 * 5461), wide.substr(0, 3 * 5461));
}

// Handle formats into a text the thread keeps for its next line: every line written must be
// exactly the record's own encoding, whatever longer or shorter line came before, and a
// writer that logs through the same handler must not disturb the line it was given.
TEST(JSONFileHandlerTest, WrittenLinesAreTheEncodingOfEachRecord) {
  std::vector<std::string> written;
  // Declared before the handler is made, because the writer captures it by reference and logs
  // through it.
  std::shared_ptr<log::Handler> h;
  h = NewJSONFileHandler(
      [&](std::string_view line) {
        // line may view the text the thread reuses, so a copy is taken before the nested call can
        // touch it.
        std::string before(line);
        // Matches only the record whose message is "nested". The inner message does not contain
        // it, so the recursion stops after one level.
        if (line.find("\"nested\"") != std::string_view::npos) {
          PLUVO_EXPECT_OK(h->Handle(log::Record{kTime, log::kInfo, "from the writer", {}}));
        }
        EXPECT_EQ(line, before) << "the line changed while the writer logged";
        written.push_back(before);
        return Error();
      },
      // As the process logger's queue is: the handler takes no lock of its own, so the
      // writer may log again.
      log::kDebug, /*concurrent_writer=*/true);
  // The long record comes first, so any remainder of its 5000 letters would show up in the shorter
  // lines that follow.
  std::vector<log::Record> records = {
      {kTime, log::kInfo, "long", {{"body", std::string(5000, 'x')}}},
      {kTime, log::kWarn, "short", {{"n", 1}}},
      {kTime, log::kDebug, "http request", {{"method", "GET"}, {"path", "/api/v1/health"}}},
      {kTime, log::kInfo, "nested", {{"k", "v"}}},
      {kTime, log::kError, "after", {}},
  };
  for (const log::Record& r : records) PLUVO_EXPECT_OK(h->Handle(r));
  std::vector<std::string> want;
  for (const log::Record& r : records) {
    // EncodeJSONRecord leaves out the line break that Handle adds.
    want.push_back(EncodeJSONRecord(r) + "\n");
    if (r.message == "nested") {
      // The writer's own record was written while the nested line was with the writer.
      want.insert(want.end() - 1,
                  EncodeJSONRecord(log::Record{kTime, log::kInfo, "from the writer", {}}) + "\n");
    }
  }
  // The inner line precedes the nested one because the writer stores a line only after its own
  // logging has returned.
  EXPECT_EQ(written, want);
}

// The writer's error has to come back from Handle unchanged, so that the caller learns of the lost
// line.
TEST(JSONFileHandlerTest, WriteFailureIsTheResult) {
  auto h = NewJSONFileHandler([](std::string_view) { return Error("disk full"); }, log::kDebug);
  EXPECT_EQ(h->Handle(log::Record{kTime, log::kInfo, "m", {}}).Message(), "disk full");
}

// The time text is kept per thread for its second: one that follows in the same second,
// across a second, a day or a change of offset is written from its own fields.
TEST(JSONFileHandlerTest, TimeTextFollowsEachSecondDayAndOffset) {
  struct Case {
    LocalTime time;
    std::string want;
  };
  // The order matters, as each case meets the text kept from the one before: only the milliseconds
  // change, then the day, then the offset alone, then the second. The last field is the offset in
  // seconds, so 8 * 3600 gives +08:00 and -(5 * 3600 + 30 * 60) gives -05:30.
  const Case cases[] = {
      {{2026, 12, 31, 23, 59, 59, 1, 0}, "2026-12-31T23:59:59.001+00:00"},
      {{2026, 12, 31, 23, 59, 59, 999, 0}, "2026-12-31T23:59:59.999+00:00"},
      {{2027, 1, 1, 0, 0, 0, 0, 0}, "2027-01-01T00:00:00.000+00:00"},
      {{2027, 1, 1, 0, 0, 0, 5, 8 * 3600}, "2027-01-01T00:00:00.005+08:00"},
      {{2027, 1, 1, 0, 0, 0, 5, -(5 * 3600 + 30 * 60)}, "2027-01-01T00:00:00.005-05:30"},
      {{2027, 1, 1, 0, 0, 1, 7, -(5 * 3600 + 30 * 60)}, "2027-01-01T00:00:01.007-05:30"},
  };
  for (const Case& c : cases) {
    // The leading "x" shows that the time is appended and what was already in the text is kept.
    std::string out = "x";
    AppendRFC3339Millis(out, c.time);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace pluvo::platform::logging
