/*
 * Checks name conversion, placeholder expansion and dependency closure on literal inputs, without
 * opening a runtime or starting a process. The first and last tests walk a table of cases; the
 * middle one expands a single command that mixes known, unknown and unbraced names.
 */
#include "packages/runtime/handle/services.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::runtime::handle {
namespace {

TEST(EnvironmentNameTest, OneUnderscorePerCharacterOutsideAsciiLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web", "WEB"},
      {"web-ui.v2", "WEB_UI_V2"},
      {"Comfy UI", "COMFY_UI"},
      {"\u00e9t\u00e9", "_T_"},  // two-byte letters
      {"\u56fe\u7247", "__"},    // three-byte letters
      {"a\U0001F600b", "A_B"},   // a four-byte character
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EnvironmentName(in), want) << in;
}

TEST(ExpandCommandTest, ReplacesKnownPlaceholdersEverywhereButTheDirectory) {
  const std::map<std::string, std::string> vars = {
      {"RUNTIME_PROJECT_DIR", "/rt/projects/demo"},
      {"RUNTIME_DATA_DIR", "/rt/data/demo"},
  };
  // The doubled placeholder shows that the search goes on after an inserted value, and
  // "$RUNTIME_DATA_DIR" without braces is not a placeholder.
  ExpandedCommand got = ExpandCommand(
      "${RUNTIME_PROJECT_DIR}/bin/run",
      {"--data=${RUNTIME_DATA_DIR}", "${RUNTIME_DATA_DIR}${RUNTIME_DATA_DIR}", "${UNKNOWN}",
       "$RUNTIME_DATA_DIR"},
      "${RUNTIME_PROJECT_DIR}", {{"HOME", "${RUNTIME_DATA_DIR}/home"}, {"KEEP", "plain"}},
      Duration(std::chrono::seconds(5)), vars);
  EXPECT_EQ(got.executable, "/rt/projects/demo/bin/run");
  EXPECT_EQ(got.args,
            (std::vector<std::string>{"--data=/rt/data/demo", "/rt/data/demo/rt/data/demo",
                                      "${UNKNOWN}", "$RUNTIME_DATA_DIR"}));
  // The directory holds a known placeholder on purpose: it must come back unexpanded.
  EXPECT_EQ(got.dir, "${RUNTIME_PROJECT_DIR}");
  EXPECT_EQ(got.env, (std::map<std::string, std::string>{{"HOME", "/rt/data/demo/home"},
                                                         {"KEEP", "plain"}}));
  EXPECT_EQ(got.timeout.Value(), std::chrono::seconds(5));
}

// ServiceClosure reads nothing but depends_on, so this is all a service type needs.
struct FakeService {
  std::vector<std::string> depends_on;
};

TEST(ServiceClosureTest, FollowsDependenciesAndRefusesCyclesAndMissingNames) {
  // "web" reaches "db" twice, directly and through "api"; the second visit finds it finished and
  // is no cycle. From "a" the walk goes b, c and back to "a", which is the name reported. "broken"
  // fails on "ghost" after "db" was already collected.
  const std::map<std::string, FakeService> services = {
      {"web", {{"api", "db"}}}, {"api", {{"db"}}},    {"db", {}},
      {"lonely", {}},           {"a", {{"b"}}},       {"b", {{"c"}}},
      {"c", {{"a"}}},           {"self", {{"self"}}}, {"broken", {{"db", "ghost"}}},
  };
  struct Case {
    std::string name;
    // Listed alphabetically because the result is a map; the walk itself finishes db, then api,
    // then web.
    std::vector<std::string> want;  // names in the closure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"web", {"api", "db", "web"}, ""},
      {"lonely", {"lonely"}, ""},
      {"a", {}, R"(service dependency cycle contains "a")"},
      {"self", {}, R"(service dependency cycle contains "self")"},
      {"broken", {}, R"(service "ghost": not found)"},
      {"nobody", {}, R"(service "nobody": not found)"},
  };
  for (const Case& c : cases) {
    Result<std::map<std::string, FakeService>> got = ServiceClosure(services, c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
      if (c.error.ends_with("not found")) {
        // The sentinel must still be found through the message wrapped around it.
        EXPECT_TRUE(Is(got.error(), ErrNotFound()));
      }
      // A failed result holds no map, so the checks below must be skipped.
      continue;
    }
    PLUVO_ASSERT_OK(got);
    std::vector<std::string> names;
    for (const auto& [name, service] : *got) names.push_back(name);
    EXPECT_EQ(names, c.want);
  }
}

}  // namespace
}  // namespace pluvo::runtime::handle
