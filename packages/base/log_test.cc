/*
 * Checks the text and JSON forms of values, the lines the JSON handler writes and how a replaced
 * process logger reaches other threads. Output is collected in local vectors or a MemoryHandler,
 * so nothing has to be read back from standard error. Tests that call SetDefault keep the earlier
 * logger and put it back, because the whole process shares it.
 */
#include "packages/base/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace pluvo::log {
namespace {

using namespace std::chrono_literals;

// Many cases sit at the edges of the formatting: the largest uint64_t must not pass through a
// signed type, 1e21 must be written out in full, and 3h + 2ms must keep its zero minutes and the
// zeros in 0.002.
TEST(LogTest, ValueTexts) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value(true), "true"},
      {Value(-12), "-12"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1e-7), "0.0000001"},
      // Too small for forty decimals: the exponent form rather than a plain zero.
      {Value(1e-300), "1e-300"},
      {Value(-2.5e-45), "-2.5e-45"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(90s), "1m30s"},
      {Value(1500ms), "1.5s"},
      {Value(250ms), "250ms"},
      {Value(0s), "0s"},
      {Value(3h + 2ms), "3h0m0.002s"},
      {Value(1500ns), "1.5µs"},
      {Value(Time::FromUnixNano(1500000000)), "1970-01-01T00:00:01.5Z"},
      {Value::Group({{"a", 1}, {"b", "x"}}), "[a=1 b=x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Text(), c.want);
  EXPECT_EQ(LevelName(kInfo + 2), "INFO+2");
  EXPECT_EQ(LevelName(kDebug - 1), "DEBUG-1");
  EXPECT_EQ(LevelName(kError + 4), "ERROR+4");
}

TEST(LogTest, JSONLinesKeepOrderAndEscape) {
  std::vector<std::string> lines;
  auto handler = NewJSONHandler(
      [&](std::string_view line) {
        lines.emplace_back(line);
        return Error();
      },
      kInfo);
  Logger logger(handler);
  // Debug is -4 and the handler's minimum is 0, so this adds no line; the size check below depends
  // on it.
  logger.Debug("hidden");
  // request_id is added before WithGroup and is still expected inside g, since this handler nests
  // all attributes under the group path.
  logger.With({{"request_id", "r1"}}).WithGroup("g").Info("a <b>", {{"n", 2}, {"s", "q\"\n"}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // rfind from position 0 can match only at the start, which makes this a prefix test. The time
  // varies from run to run, so the rest is looked up separately.
  EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u);
  EXPECT_NE(
      line.find(
          R"("level":"INFO","msg":"a \u003cb\u003e","g":{"request_id":"r1","n":2,"s":"q\"\n"})"),
      std::string::npos)
      << line;
}

TEST(LogTest, JSONLinesStayValidForEveryValue) {
  std::vector<std::string> lines;
  Logger logger(NewJSONHandler(
      [&](std::string_view line) {
        lines.emplace_back(line);
        return Error();
      },
      kInfo));
  // NaN and infinity have to arrive as quoted texts, while 1e-300 stays a bare number because JSON
  // allows an exponent.
  logger.Info("floats", {{"nan", std::numeric_limits<double>::quiet_NaN()},
                         {"inf", std::numeric_limits<double>::infinity()},
                         {"tiny", 1e-300},
                         {"bytes", "\xff\xe2\x80\xa8"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("nan":"NaN","inf":"+Inf","tiny":1e-300)"), std::string::npos)
      << lines[0];
  // Bytes from 0x80 on are kept as they were given.
  EXPECT_NE(lines[0].find("\"bytes\":\"\xff\xe2\x80\xa8\""), std::string::npos) << lines[0];
}

TEST(LogTest, MemoryHandlerAndDefault) {
  auto memory = std::make_shared<MemoryHandler>();
  Logger before = Default();
  SetDefault(Logger(memory));
  Log().Warn("dropped", {{"type", "x"}});
  // Restored before the first ASSERT, which on failure would leave the test early with the memory
  // handler still installed.
  SetDefault(before);
  auto rec = memory->Find("dropped");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, kWarn);
  EXPECT_EQ(MemoryHandler::AttrText(*rec, "type"), "x");
}

// Threads keep their own copy of the process logger: a replacement made on one thread must
// reach every other thread's next call, with its level.
TEST(LogTest, ReplacedDefaultReachesEveryThreadsNextCall) {
  Logger before = Default();
  auto first = std::make_shared<MemoryHandler>(kInfo);
  auto second = std::make_shared<MemoryHandler>(kDebug);
  SetDefault(Logger(first));
  std::mutex mu;
  std::condition_variable cv;
  // Orders the two threads: at 0 the other thread logs through first, at 1 this thread installs
  // second, at 2 the other logs again, and at 3 it is done.
  int step = 0;
  std::thread other([&] {
    auto wait_for = [&](int want) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return step == want; });
    };
    auto advance = [&] {
      std::lock_guard lock(mu);
      ++step;
      cv.notify_all();
    };
    // Fills this thread's cached copy with first, so the checks after the swap prove that a stale
    // copy is replaced. EXPECT is needed here: an ASSERT would return on failure, skip advance and
    // leave the main thread waiting.
    EXPECT_FALSE(DefaultEnabled(kDebug));
    Log().Info("before");
    // A record handed over goes by the same logger and its level.
    HandleWithDefault(Record{Time::Now(), kDebug, "handed debug before", {}});
    HandleWithDefault(Record{Time::Now(), kWarn, "handed warn before", {}});
    advance();
    wait_for(2);
    EXPECT_TRUE(DefaultEnabled(kDebug));
    Log().Debug("after");
    HandleWithDefault(Record{Time::Now(), kDebug, "handed debug after", {}});
    advance();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    // Done before step becomes 2 and while mu is held, so the other thread cannot log again until
    // second is in place.
    SetDefault(Logger(second));
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 3; });
  }
  other.join();
  SetDefault(before);
  EXPECT_TRUE(first->Find("before").has_value());
  EXPECT_FALSE(first->Find("after").has_value());
  EXPECT_TRUE(second->Find("after").has_value());
  EXPECT_FALSE(second->Find("before").has_value());
  // Dropped although the later debug record is kept: first takes info and up, and
  // HandleWithDefault asks the handler in place at the time.
  EXPECT_FALSE(first->Find("handed debug before").has_value());
  EXPECT_TRUE(first->Find("handed warn before").has_value());
  EXPECT_TRUE(second->Find("handed debug after").has_value());
}

TEST(LogTest, JSONValueWritesFixedKindsItselfAndTheRestThroughTheRules) {
  // Rules that show which hook wrote what.
  const JSONValueRules rules{
      [](std::string& out, std::string_view text) { out += "text(" + std::string(text) + ")"; },
      [](std::string& out, double f) {
        // The cast drops the fraction, so 2.5 shows as float(2), which tells the hook's output
        // from a number written directly.
        out += "float(" + std::to_string(static_cast<int>(f)) + ")";
      },
      [](std::string& out, const Time& t) { out += "time(" + std::to_string(t.UnixNano()) + ")"; },
      [](std::string& out, const Attrs& members) {
        out += "group(" + std::to_string(members.size()) + ")";
      }};
  // The quote in the first text comes back unescaped, which shows that escaping is left to the
  // text hook. The smallest int64_t and the largest uint64_t would come out wrong if either went
  // through the other type or a double.
  struct Case {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"string", Value("a\"b"), "text(a\"b)"},
      {"empty string", Value(""), "text()"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"negative int", Value(int64_t{-42}), "-42"},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"float", Value(2.5), "float(2)"},
      {"duration in nanoseconds", Value(1500ms), "1500000000"},
      {"negative duration", Value(-3ns), "-3"},
      {"time", Value(Time::FromUnixNano(1500000000)), "time(1500000000)"},
      {"group", Value::Group({{"a", 1}, {"b", 2}}), "group(2)"},
      {"empty group", Value::Group({}), "group(0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "[";
    AppendJSONValue(out, c.value, rules);
    EXPECT_EQ(out, "[" + c.want);  // appended, never replacing what was there
  }
}

}  // namespace
}  // namespace pluvo::log
