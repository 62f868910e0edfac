/*
 * Table-driven checks of the option readers, where failures are compared by their full message
 * because callers pass them on unchanged. The path test depends on the directory the test runs in
 * and works out its expected value from it.
 */
#include "services/server/internal/config/options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "packages/base/filepath.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/config/test_env.h"

namespace pluvo::config {
namespace {

// The whole trimmed word must match, so "yes please" and the abbreviations "y" and "t" are false.
TEST(TruthyEnvValueTest, OnlyTheFourWordsAreTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},           {"on", true},       {"yes", true}, {"true", true},
      {" Yes ", true},       {"\tTRUE\n", true}, {"ON", true},  {"", false},
      {"0", false},          {"y", false},       {"t", false},  {"enabled", false},
      {"yes please", false}, {"2", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(TruthyEnvValue(value), want) << value;
}

TEST(ExitOnStdinCloseEnabledTest, ReadsItsVariable) {
  EXPECT_TRUE(ExitOnStdinCloseEnabled(testing::MapLookup({{"QUORVEL_EXIT_ON_STDIN_CLOSE", "on"}})));
  EXPECT_FALSE(ExitOnStdinCloseEnabled(testing::MapLookup({{"QUORVEL_SIDECAR_MODE", "1"}})));
  // An empty lookup must give false instead of being called.
  EXPECT_FALSE(ExitOnStdinCloseEnabled(EnvLookup()));
}

TEST(ParseServerPortTest, AcceptsTheRangeAndReportsTheRest) {
  // Signs and leading zeros are fine: "-0" is 0, and "007" is read as decimal 7.
  const std::pair<const char*, int> accepted[] = {{" 8080 ", 8080}, {"0", 0},  {"65535", 65535},
                                                  {"+80", 80},      {"-0", 0}, {"007", 7}};
  for (const auto& [text, want] : accepted) {
    auto port = ParseServerPort(text);
    PLUVO_ASSERT_OK(port) << text << ": " << port.error().Message();
    EXPECT_EQ(*port, want) << text;
  }
  // Two kinds of refusal: 70000 parses and then fails the port range, while 99999999999999999999
  // does not even fit 64 bits and keeps the parser's own message.
  const std::pair<const char*, const char*> refused[] = {
      {"65536", "port must be between 0 and 65535"},
      {"-1", "port must be between 0 and 65535"},
      {"70000", "port must be between 0 and 65535"},
      {"80a", "parsing \"80a\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"8 0", "parsing \"8 0\": invalid syntax"},
      {"0x50", "parsing \"0x50\": invalid syntax"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& [text, want] : refused) {
    auto port = ParseServerPort(text);
    ASSERT_FALSE(port.ok()) << text;
    EXPECT_EQ(port.error().Message(), want) << text;
  }
}

// The range is lopsided: 2^63 is refused as a positive number but accepted as a negative one. A
// sign with no digits is no number.
TEST(ParseDecimalIntTest, Bounds) {
  EXPECT_EQ(*ParseDecimalInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseDecimalInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseDecimalInt("9223372036854775808").ok());
  EXPECT_FALSE(ParseDecimalInt(" 1").ok());  // no trimming here
  EXPECT_FALSE(ParseDecimalInt("+").ok());
}

TEST(CleanConfigPathTest, BlankAbsoluteAndRelative) {
  auto blank = CleanConfigPath(" \t ");
  PLUVO_ASSERT_OK(blank);
  EXPECT_EQ(*blank, "");

  auto absolute = CleanConfigPath(" /etc//pluvo/./server.yaml ");
  PLUVO_ASSERT_OK(absolute);
  EXPECT_EQ(*absolute, "/etc/pluvo/server.yaml");

  std::string cwd = std::filesystem::current_path().string();
  // The "conf/.." pair cancels out as text, so no conf directory has to exist.
  auto relative = CleanConfigPath("conf/../server.yaml");
  PLUVO_ASSERT_OK(relative);
  EXPECT_EQ(*relative, filepath::Clean(cwd + "/server.yaml"));
}

}  // namespace
}  // namespace pluvo::config
