/*
 * Exercises opening a root, locking it and writing files in it against real directories, links and
 * pipes. Each test builds its own tree under the fixture's Path and opens it with OpenCatalogRoot
 * before using the other functions. Results are judged by kind of error, by message where its
 * wording is promised, and by what is then found on disk.
 */
#include "services/server/internal/service/catalogfiles/catalog_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/catalogfiles/catalog_file.h"
#include "services/server/internal/service/catalogfiles/catalog_lock.h"

namespace pluvo::service::catalogfiles {
namespace {

namespace testutil = platform::fsutil::testutil;

using testutil::ModeOf;
using testutil::Slurp;
using testutil::WriteText;

class CatalogRootTest : public testutil::TempDirTest {};

TEST_F(CatalogRootTest, OpenRefusesAnythingButARealDirectory) {
  std::filesystem::create_directories(Path("meta"));
  // The link leads to a directory that is accepted under its own name, so only the link can be the
  // reason for the refusal.
  std::filesystem::create_directory_symlink(Path("meta"), Path("link"));
  WriteText(Path("file"), "x");

  PLUVO_EXPECT_OK(OpenCatalogRoot(Path("meta")));
  for (const char* name : {"link", "file"}) {
    Result<ConfinedRoot> root = OpenCatalogRoot(Path(name));
    ASSERT_FALSE(root.ok()) << name;
    EXPECT_TRUE(Is(root.error(), domain::ErrInvalidCatalogData));
    EXPECT_EQ(root.error().Message(), "invalid catalog data: metadata root is not a directory");
  }
  Result<ConfinedRoot> missing = OpenCatalogRoot(Path("missing"));
  ASSERT_FALSE(missing.ok());
  // A missing directory keeps the system's error, so callers can tell it from a wrong file type.
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
}

TEST_F(CatalogRootTest, LockExcludesASecondHolderInTheSameProcess) {
  std::filesystem::create_directories(Path("meta"));
  Result<ConfinedRoot> root = OpenCatalogRoot(Path("meta"));
  PLUVO_ASSERT_OK(root);
  Result<CatalogLock> first = LockCatalogRoot(*root);
  PLUVO_ASSERT_OK(first);
  // The mode has no group or other bits, so a usual umask such as 022 takes nothing from it.
  EXPECT_EQ(ModeOf(Path("meta/.asset-catalog.lock")), 0600u);

  // Fails although the process is the same: each call opens the file anew, and flock treats
  // separate opens as rivals.
  Result<CatalogLock> second = LockCatalogRoot(*root);
  ASSERT_FALSE(second.ok());
  // One error answers to both: a caller that tests only for the conflict also catches the busy
  // case.
  EXPECT_TRUE(Is(second.error(), domain::ErrCatalogConflict));
  EXPECT_TRUE(Is(second.error(), domain::ErrCatalogMetadataBusy));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // system's own text after it is left open.
  EXPECT_EQ(
      second.error().Message().rfind("catalog conflict: metadata is busy: locking metadata: ", 0),
      0u)
      << second.error().Message();

  PLUVO_ASSERT_OK(first->Release());
  PLUVO_ASSERT_OK(first->Release());  // a second release does nothing
  // The returned lock is a temporary, released again at the end of this statement.
  PLUVO_EXPECT_OK(LockCatalogRoot(*root));
}

TEST_F(CatalogRootTest, LockFileMustBeARegularFile) {
  // The lock's own name becomes a directory here.
  std::filesystem::create_directories(Path("dir-meta/.asset-catalog.lock"));
  std::filesystem::create_directories(Path("link-meta"));
  // The link's target is a regular file, so following the link would find nothing wrong with the
  // type.
  WriteText(Path("elsewhere"), "");
  std::filesystem::create_symlink(Path("elsewhere"), Path("link-meta/.asset-catalog.lock"));
  std::filesystem::create_directories(Path("fifo-meta"));
  // No process has the other end of this pipe open, so the refusal must come without waiting for
  // one.
  ASSERT_EQ(::mkfifo(Path("fifo-meta/.asset-catalog.lock").c_str(), 0600), 0);

  for (const char* meta : {"dir-meta", "link-meta", "fifo-meta"}) {
    Result<ConfinedRoot> root = OpenCatalogRoot(Path(meta));
    PLUVO_ASSERT_OK(root);
    Result<CatalogLock> lock = LockCatalogRoot(*root);
    ASSERT_FALSE(lock.ok()) << meta;
    EXPECT_EQ(lock.error().Message(), "invalid catalog data: invalid lock file") << meta;
  }
}

TEST_F(CatalogRootTest, WriteCatalogFileCreateOnlyAndReplace) {
  std::filesystem::create_directories(Path("meta"));
  Result<ConfinedRoot> root = OpenCatalogRoot(Path("meta"));
  PLUVO_ASSERT_OK(root);

  // Neither sub nor sub/dir exists yet; the mode checks below cover both created levels.
  PLUVO_ASSERT_OK(WriteCatalogFile(*root, "sub/dir/a.json", "one", false));
  EXPECT_EQ(Slurp(Path("meta/sub/dir/a.json")), "one");
  EXPECT_EQ(ModeOf(Path("meta/sub/dir/a.json")), 0600u);
  EXPECT_EQ(ModeOf(Path("meta/sub")), 0700u);
  EXPECT_EQ(ModeOf(Path("meta/sub/dir")), 0700u);

  Error again = WriteCatalogFile(*root, "sub/dir/a.json", "two", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message().rfind("publishing metadata: ", 0), 0u) << again.Message();
  // The prefix wraps the cause rather than replacing it, so the "exists" condition can still be
  // tested.
  EXPECT_TRUE(IsExist(again));
  EXPECT_EQ(Slurp(Path("meta/sub/dir/a.json")), "one");

  PLUVO_ASSERT_OK(WriteCatalogFile(*root, "sub/dir/a.json", "three", true));
  EXPECT_EQ(Slurp(Path("meta/sub/dir/a.json")), "three");

  // No temporary file is left behind, after a success or a refusal.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Path("meta/sub/dir"))) {
    (void)entry;
    ++entries;
  }
  // The one entry is a.json. The iterator skips only "." and "..", so a leftover with a leading
  // dot would be counted.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CatalogRootTest, WriteCatalogFileStaysInsideTheRoot) {
  std::filesystem::create_directories(Path("meta"));
  std::filesystem::create_directories(Path("outside"));
  // The target exists and is writable, so a write that followed the link would succeed and leave
  // a.json in outside.
  std::filesystem::create_directory_symlink(Path("outside"), Path("meta/escape"));
  Result<ConfinedRoot> root = OpenCatalogRoot(Path("meta"));
  PLUVO_ASSERT_OK(root);
  // An Error is true when it holds a failure, so EXPECT_TRUE demands a refusal here.
  EXPECT_TRUE(WriteCatalogFile(*root, "escape/a.json", "x", true));
  EXPECT_TRUE(WriteCatalogFile(*root, "../a.json", "x", true));
  EXPECT_TRUE(std::filesystem::is_empty(Path("outside")));
  // "../a.json" seen from meta would be this path.
  EXPECT_FALSE(std::filesystem::exists(Path("a.json")));
}

}  // namespace
}  // namespace pluvo::service::catalogfiles
