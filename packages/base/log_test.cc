#include "packages/base/log.h"

#include <gtest/gtest.h>

namespace pluvo::log {
namespace {

using namespace std::chrono_literals;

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
  logger.Debug("hidden");
  logger.With({{"request_id", "r1"}}).WithGroup("g").Info("a <b>", {{"n", 2}, {"s", "q\"\n"}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u);
  EXPECT_NE(line.find(R"("level":"INFO","msg":"a \u003cb\u003e","g":{"request_id":"r1","n":2,"s":"q\"\n"})"),
            std::string::npos)
      << line;
}

TEST(LogTest, MemoryHandlerAndDefault) {
  auto memory = std::make_shared<MemoryHandler>();
  Logger before = Default();
  SetDefault(Logger(memory));
  Log().Warn("dropped", {{"type", "x"}});
  SetDefault(before);
  auto rec = memory->Find("dropped");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, kWarn);
  EXPECT_EQ(MemoryHandler::AttrText(*rec, "type"), "x");
}

}  // namespace
}  // namespace pluvo::log
