/*
 * Runs Walk over small real trees and checks which files it reports and when it calls itself
 * partial. The cases cover file types, missing and skipped paths, the depth and entry limits, an
 * ended context and a directory without permissions. Most go through WalkAll, which collects the
 * visited files in a map so that the order of readdir does not matter.
 */
#include "services/server/internal/service/storage/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "services/server/internal/service/storage/storage_test_support.h"

namespace pluvo::service::storage {
namespace {

class WalkTest : public testing::StorageTest {
 protected:
  struct Seen {
    WalkOutcome out;
    std::map<std::string, int64_t> files;
  };
  // start presets the entry counter, so a test can come close to the limit without creating
  // 100,000 files.
  Seen WalkAll(const std::string& root, int64_t start = 0,
               const std::unordered_set<std::string>& skip = {}) {
    Seen seen;
    int64_t entries = start;
    seen.out = Walk(ctx_, root, entries, skip, [&](std::string_view rel, const FileInfo& info) {
      seen.files[std::string(rel)] = info.size;
    });
    return seen;
  }
};

TEST_F(WalkTest, CountsRegularFilesOnlyAndNeverFollowsLinks) {
  const std::string tree = root_ + "/tree";
  WriteFile(tree + "/a.txt", 3);
  WriteFile(tree + "/sub/deeper/b.bin", 5);
  WriteFile(root_ + "/outside/big.bin", 4096);
  fs::create_directory_symlink(root_ + "/outside", tree + "/link-to-dir");
  fs::create_symlink(root_ + "/outside/big.bin", tree + "/link-to-file");
  // A pipe is neither link nor directory, so it gets as far as the final regular-file check before
  // it is dropped.
  ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0600), 0);

  Seen seen = WalkAll(tree);
  PLUVO_EXPECT_OK(seen.out.err);
  EXPECT_FALSE(seen.out.partial);
  EXPECT_EQ(seen.files, (std::map<std::string, int64_t>{{"a.txt", 3}, {"sub/deeper/b.bin", 5}}));
}

TEST_F(WalkTest, AMissingRootIsEmptyAndASkippedPathHoldsNothing) {
  Seen missing = WalkAll(root_ + "/nope");
  PLUVO_EXPECT_OK(missing.out.err);
  EXPECT_FALSE(missing.out.partial);
  EXPECT_TRUE(missing.files.empty());

  WriteFile(root_ + "/t/keep.txt", 1);
  WriteFile(root_ + "/t/claimed/x.txt", 1);
  Seen skipped = WalkAll(root_ + "/t", 0, {root_ + "/t/claimed"});
  EXPECT_EQ(skipped.files, (std::map<std::string, int64_t>{{"keep.txt", 1}}));
  EXPECT_FALSE(skipped.out.partial);
}

TEST_F(WalkTest, LimitsMakeTheWalkPartial) {
  // Depth: the directory at depth 65 is not entered.
  std::string deep = root_ + "/deep";
  // The tree's root is depth 0, so the 64th "d" is depth 64 and is still entered. Its own child
  // "d" would be depth 65, which leaves one file seen and a partial walk.
  for (int i = 0; i < kMaxWalkDepth; ++i) deep += "/d";
  WriteFile(deep + "/at-64.txt", 1);
  WriteFile(deep + "/d/at-65.txt", 1);
  Seen deep_walk = WalkAll(root_ + "/deep");
  EXPECT_TRUE(deep_walk.out.partial);
  EXPECT_EQ(deep_walk.files.size(), 1u);

  // Entries: the counter is shared, so a walk that starts near the limit stops early.
  for (int i = 0; i < 20; ++i) WriteFile(root_ + "/many/f" + std::to_string(i), 1);
  // The counter starts at 99,990: ten files bring it to 100,000 and the eleventh goes over, so
  // exactly ten are visited, whichever ones readdir returns first.
  Seen near_limit = WalkAll(root_ + "/many", kMaxWalkEntries - 10);
  EXPECT_TRUE(near_limit.out.partial);
  EXPECT_EQ(near_limit.files.size(), 10u);
  // With the counter at the limit the root is opened but not read.
  Seen at_limit = WalkAll(root_ + "/many", kMaxWalkEntries);
  EXPECT_TRUE(at_limit.out.partial);
  EXPECT_TRUE(at_limit.files.empty());

  // An ended context.
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  int64_t entries = 0;
  WalkOutcome out = Walk(ended, root_ + "/many", entries, {}, [](auto, const auto&) {});
  EXPECT_TRUE(out.partial);
}

TEST_F(WalkTest, AnUnreadableDirectoryIsSkippedAsPartial) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  WriteFile(root_ + "/r/ok.txt", 1);
  WriteFile(root_ + "/r/closed/secret.txt", 1);
  fs::permissions(root_ + "/r/closed", fs::perms::none);
  Seen seen = WalkAll(root_ + "/r");
  // The mode is restored before the checks, since without it the owner could not delete the file
  // inside.
  fs::permissions(root_ + "/r/closed", fs::perms::owner_all);
  EXPECT_TRUE(seen.out.partial);
  // The closed directory costs only its own contents; its sibling is still reported and the walk
  // goes on.
  EXPECT_EQ(seen.files, (std::map<std::string, int64_t>{{"ok.txt", 1}}));
}

}  // namespace
}  // namespace pluvo::service::storage
