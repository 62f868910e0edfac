/*
 * Runs the level parser and the choice between names and environment through tables of cases, with
 * a map in place of the process environment.
 */
#include "services/server/internal/platform/logging/level.h"

#include <gtest/gtest.h>

#include <map>

#include "packages/base/log.h"
#include "packages/base/testing/map_env.h"

namespace pluvo::platform::logging {
namespace {

using testsupport::MapLookup;

TEST(LevelTest, ParseLogLevel) {
  struct Case {
    const char* name;
    std::optional<int> want;
  } cases[] = {
      {"debug", log::kDebug},  {" INFO ", log::kInfo},     {"Warn", log::kWarn},
      {"warning", log::kWarn}, {"\tERROR\n", log::kError}, {"", std::nullopt},
      {"trace", std::nullopt}, {"4", std::nullopt},        {"war n", std::nullopt},
  };
  // The streamed name tells which row failed, since one loop covers the whole table.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.name), c.want) << c.name;
}

// An empty configured name falls through to the environment, a later valid name still beats it,
// and two unusable values end at info.
TEST(LevelTest, ConfiguredNameWinsOverEnvironment) {
  struct Case {
    std::vector<std::string> names;
    std::map<std::string, std::string> env;
    int want;
  } cases[] = {
      {{""}, {{"QUORVEL_LOG_LEVEL", "Warning "}}, log::kWarn},
      {{"debug"}, {{"QUORVEL_LOG_LEVEL", "Warning "}}, log::kDebug},
      {{"nonsense", "error"}, {{"QUORVEL_LOG_LEVEL", "debug"}}, log::kError},
      {{"nonsense"}, {{"QUORVEL_LOG_LEVEL", "loud"}}, log::kInfo},
      {{}, {}, log::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfiguredLogLevel(c.names, MapLookup(c.env)), c.want);
}

}  // namespace
}  // namespace pluvo::platform::logging
