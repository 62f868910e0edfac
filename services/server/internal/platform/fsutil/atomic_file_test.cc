/*
 * Checks the atomic writer through what is left on disk: the content, the mode and the number of
 * directory entries, which would show a forgotten temporary file. Failures are provoked at
 * different steps, by a missing directory, a file size limit and a target that cannot be replaced.
 * The flush test also covers the JSON writers, using a recorder that reads the file at the moment
 * its directory is flushed.
 */
#include "services/server/internal/platform/fsutil/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/platform/fsutil/json_file.h"

namespace pluvo::platform::fsutil {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::Slurp;

class AtomicFileTest : public testutil::TempDirTest {
 protected:
  // Counts the direct entries of dir_ only, without descending into subdirectories.
  size_t EntryCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
};

TEST_F(AtomicFileTest, ReplacesContentAndSetsTheModeExactly) {
  const std::string path = dir_ + "/state.json";
  PLUVO_ASSERT_OK(WriteFileAtomic(path, "one", 0640));
  EXPECT_EQ(Slurp(path), "one");
  EXPECT_EQ(ModeOf(path), 0640u);
  ::umask(077);  // the mode is set, not filtered through the umask
  // Filtered through 077, a mode of 0644 would come out as 0600.
  PLUVO_ASSERT_OK(WriteFileAtomic(path, "two", 0644));
  ::umask(022);
  EXPECT_EQ(Slurp(path), "two");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(AtomicFileTest, WriteFailingMidwayLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir_ + "/manifest.json";
  PLUVO_ASSERT_OK(WriteFileAtomic(path, "old content", 0644));
  // The child may write 64 bytes to a file; the new content is far larger.
  int status = testutil::RunWithFileSizeLimit(64, [&] {
    // One mebibyte against a limit of 64 bytes, so the failure comes from the write, after the
    // temporary file exists. The child only reports the error; the parent inspects the directory
    // afterwards.
    Error err = WriteFileAtomic(path, std::string(1 << 20, 'x'), 0644);
    return HasErrno(err, EFBIG) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Slurp(path), "old content");
  EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporary) {
  // A file cannot be renamed over a directory, so the steps before the rename succeed and only the
  // last one fails.
  fs::create_directory(dir_ + "/taken");
  std::ofstream(dir_ + "/taken/inside") << "x";
  Error err = WriteFileAtomic(dir_ + "/taken", "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_EQ(EntryCount(), 1u);
  EXPECT_EQ(Slurp(dir_ + "/taken/inside"), "x");
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAndCreatesNothing) {
  Error err = WriteFileAtomic(dir_ + "/missing/file", "data", 0644);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(AtomicFileTest, ReadersNeverSeeAPartialFile) {
  const std::string path = dir_ + "/shared";
  // The two contents differ in both letter and length, so an empty, short or mixed read equals
  // neither and counts as torn.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  PLUVO_ASSERT_OK(WriteFileAtomic(path, a, 0644));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string got = Slurp(path);
      if (got != a && got != b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    // Round 0 writes b over the initial a, so each round changes the content.
    PLUVO_ASSERT_OK(WriteFileAtomic(path, i % 2 ? a : b, 0644));
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(AtomicFileTest, TheDirectoryIsFlushedAfterTheRenameForEveryWriter) {
  struct Case {
    std::string name;
    std::function<Error(const std::string& path)> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"atomic", [](const std::string& p) { return WriteFileAtomic(p, "new", 0644); }, "new"},
      {"json", [](const std::string& p) { return WriteJSONFile(p, std::string_view("{}")); },
       "{}\n"},
      {"json if missing",
       [](const std::string& p) { return WriteJSONFileIfMissing(p, std::string_view("[]")); },
       "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case names its directory, which works because c refers to the element
    // inside the vector.
    const std::string dir = dir_ + "/" + std::to_string(&c - cases.data());
    const std::string path = dir + "/state.json";
    fs::create_directory(dir);
    // What the file held when its directory was flushed: the flush must follow the rename.
    std::vector<std::pair<std::string, std::string>> flushed;
    {
      // A flush made before the rename would record an empty string here, since state.json would
      // not exist yet.
      DirSyncRecorder syncs(
          [&](const std::string& d) { flushed.emplace_back(d, Slurp(d + "/state.json")); });
      PLUVO_ASSERT_OK(c.write(path));
    }
    // Comparing the whole list also proves that there was exactly one flush.
    EXPECT_EQ(flushed, (std::vector<std::pair<std::string, std::string>>{{dir, c.want}}));
  }
}

TEST_F(AtomicFileTest, SyncDirFailsForAMissingDirectory) {
  PLUVO_EXPECT_OK(SyncDir(dir_));
  Error err = SyncDir(dir_ + "/missing");
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

}  // namespace
}  // namespace pluvo::platform::fsutil
