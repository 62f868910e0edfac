/*
 * Exercises the JSON writers against a real temporary directory: the exact bytes and modes of a
 * new file, the kept mode of a rewritten one, and the wording of errors. One test breaks a write
 * off half way to show that the old file survives. The last covers the variant that must leave
 * existing entries alone.
 */
#include "services/server/internal/platform/fsutil/json_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"

namespace pluvo::platform::fsutil {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::Slurp;

// Has a number, a string, a list and a map, so one record covers the shapes the expected text
// spells out. The order in kJsonFields is the order of the keys in the output.
struct Manifest {
  int schema_version = 1;
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, std::string> extra;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &Manifest::schema_version), json::Field("name", &Manifest::name),
      json::Field("tags", &Manifest::tags), json::Field("extra", &Manifest::extra));
};

// Holds a double so that a test can store NaN, for which JSON has no notation, and so make
// encoding fail.
struct Ratio {
  double value = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("value", &Ratio::value));
};

class JsonFileTest : public testutil::TempDirTest {};

TEST_F(JsonFileTest, WritesTabIndentedJsonWithNewlineAndCreatesParents) {
  const std::string path = dir_ + "/projects/p1/project.json";
  // The map is given z before a, but std::map iterates by key, so a is expected first. The angle
  // brackets are expected as escapes.
  Manifest m{2, "Demo <1>", {"a"}, {{"z", "1"}, {"a", "2"}}};
  PLUVO_ASSERT_OK(WriteJSONFile(path, m));
  EXPECT_EQ(Slurp(path),
            "{\n\t\"schemaVersion\": 2,\n\t\"name\": \"Demo \\u003c1\\u003e\",\n\t\"tags\": [\n"
            "\t\t\"a\"\n\t],\n\t\"extra\": {\n\t\t\"a\": \"2\",\n\t\t\"z\": \"1\"\n\t}\n}\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(dir_ + "/projects/p1"), 0755u);

  // The string_view selects the overload for encoded text, so the JSON is stored without indenting
  // and only gains its newline.
  ASSERT_TRUE(WriteJSONFile(dir_ + "/raw.json", std::string_view(R"({"a":1})")).ok());
  EXPECT_EQ(Slurp(dir_ + "/raw.json"), "{\"a\":1}\n");
}

TEST_F(JsonFileTest, RewriteKeepsTheFileMode) {
  const std::string path = dir_ + "/private.json";
  PLUVO_ASSERT_OK(WriteJSONFile(path, Manifest{}));
  // 0600 differs from the 0644 of a new file, so the check below can tell a kept mode from a
  // default one.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  PLUVO_ASSERT_OK(WriteJSONFile(path, Manifest{3, "x", {}, {}}));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Shows that the second write did take place, since a skipped one would keep the mode too.
  EXPECT_NE(Slurp(path).find("\"schemaVersion\": 3"), std::string::npos);
}

TEST_F(JsonFileTest, InterruptedRewriteLeavesTheOldManifestWhole) {
  const std::string path = dir_ + "/workspace.json";
  PLUVO_ASSERT_OK(WriteJSONFile(path, Manifest{1, "before", {}, {}}));
  const std::string before = Slurp(path);
  // The name alone is 1048576 bytes against a limit of 4096, so the write cannot finish.
  Manifest big{2, std::string(1 << 20, 'x'), {}, {}};
  int status = testutil::RunWithFileSizeLimit(4096, [&] {
    Error err = WriteJSONFile(path, big);
    bool wrapped = err.Message().rfind("writing workspace.json: write ", 0) == 0;
    // The status is 0 only if EFBIG can still be found through the wrapping and the message begins
    // as expected.
    return HasErrno(err, EFBIG) && wrapped ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Slurp(path), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  // One entry means that no temporary file stayed beside the manifest.
  EXPECT_EQ(entries, 1u);
}

TEST_F(JsonFileTest, FailuresNameTheFile) {
  Ratio bad{std::numeric_limits<double>::quiet_NaN()};
  Error enc = WriteJSONFile(dir_ + "/sub/ratio.json", bad);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc.Message().rfind("encoding ratio.json: ", 0), 0u) << enc.Message();
  // Encoding comes before any work on the disk, so its failure leaves no file.
  EXPECT_FALSE(fs::exists(dir_ + "/sub/ratio.json"));

  // A plain file stands where a parent directory is needed.
  std::ofstream(dir_ + "/file") << "x";
  Error dir_err = WriteJSONFile(dir_ + "/file/child.json", std::string_view("{}"));
  ASSERT_TRUE(dir_err);
  EXPECT_EQ(dir_err.Message(),
            "creating child.json directory: mkdir " + dir_ + "/file: not a directory");
  EXPECT_TRUE(HasErrno(dir_err, ENOTDIR));
}

TEST_F(JsonFileTest, IfMissingLeavesWhateverExists) {
  const std::string empty = dir_ + "/empty.json";
  const std::string invalid = dir_ + "/invalid.json";
  std::ofstream(empty).flush();
  std::ofstream(invalid) << "{not json";
  // The target does not exist, so a check that followed the link would take this path as free.
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling.json");
  fs::create_directory(dir_ + "/dir.json");

  for (const std::string& path : {empty, invalid, dir_ + "/dangling.json", dir_ + "/dir.json"}) {
    PLUVO_ASSERT_OK(WriteJSONFileIfMissing(path, Manifest{})) << path;
  }
  EXPECT_EQ(Slurp(empty), "");
  EXPECT_EQ(Slurp(invalid), "{not json");
  // Nothing was written through the dangling link.
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling.json"));

  PLUVO_ASSERT_OK(WriteJSONFileIfMissing(dir_ + "/new/config.json", std::string_view("{}")));
  EXPECT_EQ(Slurp(dir_ + "/new/config.json"), "{}\n");

  std::ofstream(dir_ + "/plain") << "x";
  // Looking below a plain file gives ENOTDIR, not ENOENT, so the existence check itself fails and
  // the message starts with checking, not creating.
  Error err = WriteJSONFileIfMissing(dir_ + "/plain/x.json", Manifest{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("checking x.json: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace pluvo::platform::fsutil
