/*
 * Checks ApplyRetrySettings through real files in temporary directories. A table covers missing,
 * excessive, smaller and wrongly typed values, comparing the parsed result and the file mode. A
 * second test uses the inode number and the exact text to show that a file within the bounds, or
 * one that isn't a JSON object, stays as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/agentpi/config.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::agentpi {
namespace {

// A file that can't be opened reads as "", which the JSON parse or the text comparison in the
// tests then exposes.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ApplyRetrySettingsTest, BoundsPisRetriesAndKeepsEverythingElse) {
  struct Case {
    std::string name;
    std::string before;  // "" when there is no file
    nlohmann::json want;
  };
  // The outcome when nothing usable was there: each value takes its upper bound.
  const nlohmann::json bounded = {
      {"maxRetries", 3}, {"baseDelayMs", 1000}, {"provider", {{"maxRetries", 0}}}};
  const std::vector<Case> cases = {
      {"no file", "", {{"retry", bounded}}},
      {"a user's file with pi's defaults and keys of its own",
       R"({"theme":"dark","retry":{"enabled":true,"maxRetries":10,"baseDelayMs":2000,)"
       R"("provider":{"maxRetries":2,"timeoutMs":5000}}})",
       {{"theme", "dark"},
        {"retry",
         {{"enabled", true},
          {"maxRetries", 3},
          {"baseDelayMs", 1000},
          {"provider", {{"maxRetries", 0}, {"timeoutMs", 5000}}}}}}},
      {"smaller values than the bounds",
       R"({"retry":{"maxRetries":1,"baseDelayMs":5}})",
       {{"retry", {{"maxRetries", 1}, {"baseDelayMs", 5}, {"provider", {{"maxRetries", 0}}}}}}},
      {"values of the wrong type",
       R"({"retry":{"maxRetries":"3","baseDelayMs":-1,"provider":7}})",
       {{"retry", bounded}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that the "no file" case doesn't find a file from another
    // one.
    testsupport::TempDir dir;
    if (!c.before.empty()) std::ofstream(dir.Join("settings.json")) << c.before;
    PLUVO_ASSERT_OK(ApplyRetrySettings(dir.path()));
    // Compares parsed values, so key order and indentation play no part.
    EXPECT_EQ(nlohmann::json::parse(Read(dir.Join("settings.json"))), c.want);
    struct stat st;
    ASSERT_EQ(::stat(dir.Join("settings.json").c_str(), &st), 0);
    // Holds for files that existed before as well, since the rename puts a new file with its own
    // mode in their place.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ApplyRetrySettingsTest, LeavesAFileAloneThatNeedsNoChangeOrIsNoObject) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("settings.json");
  // Within the bounds, but laid out differently from the indented output of a rewrite, so even a
  // rewrite with equal values would change the text.
  const std::string fine =
      R"({"retry": {"maxRetries": 2, "baseDelayMs": 100, "provider": {"maxRetries": 0}}})";
  std::ofstream(path) << fine;
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  PLUVO_ASSERT_OK(ApplyRetrySettings(dir.path()));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A rewrite renames a new file into place, which would show as another inode while the old one
  // is compared.
  EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
  EXPECT_EQ(Read(path), fine);

  // The first text fails to parse; the second is valid JSON but an array. Both must give the same
  // error and keep their bytes.
  for (const std::string& broken : {std::string("{\"retry\": "), std::string("[1, 2]")}) {
    SCOPED_TRACE(broken);
    std::ofstream(path, std::ios::trunc) << broken;
    Error err = ApplyRetrySettings(dir.path());
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("is not a JSON object; left unchanged"));
    EXPECT_EQ(Read(path), broken);
  }
}

}  // namespace
}  // namespace pluvo::agentpi
