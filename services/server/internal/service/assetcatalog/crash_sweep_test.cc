/*
 * Runs both sweeps over real directory trees and checks what is left. The upload tests use a
 * library with a database, once per engine, because the rows decide which ids are orphans; the
 * scratch test needs only a temporary directory. Each tree mixes removable entries with near
 * misses that differ in one respect, such as name, type, age or a row pointing at them. The cutoff
 * is taken after the tree is written, and Touch then moves one entry past it. Both the returned
 * count and the presence of paths are checked.
 */
#include "services/server/internal/service/assetcatalog/crash_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"

namespace pluvo::service::assetcatalog {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text = "bytes") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Gives path (not a link's target) a modification time after cutoff.
void Touch(const std::string& path, Time when) {
  const int64_t ns = when.UnixNano();
  // utimensat takes the access time first and the modification time second; both get the same
  // value. 1500000000 ns splits into 1 s and 500000000 ns.
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool Present(const std::string& path) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  return fs::symlink_status(path).type() != fs::file_type::not_found;
}

class CrashSweepTest : public testing::LibraryTest {};
INSTANTIATE_TEST_SUITE_P(Engines, CrashSweepTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

// Only an upload's own files in a directory of the exact object form that no row accounts
// for go; everything a row, a link, another name or another process may own stays.
TEST_P(CrashSweepTest, RemovesOnlyUnpublishedUploadObjects) {
  // A real upload supplies the row and the stored file that must survive.
  assetstorage::StringReader body("published bytes");
  Result<domain::CatalogRecord> published =
      library_->Upload(ctx_, "", body, {.operation_id = "op-published", .filename = "kept.png"});
  PLUVO_ASSERT_OK(published);
  const std::string published_dir =
      root_ + "/library/" + published->id.substr(0, 2) + "/" + published->id;
  ASSERT_TRUE(fs::exists(published_dir + "/source.png"));

  const std::string lib = root_ + "/library";
  const std::string outside = dir_.path() + "/outside";
  Write(outside + "/source.png", "not the library's");
  // Two shard digits and 30 more make the 32 of a valid id, so these ids pass the name check and
  // each is decided by something else.
  const std::string orphan = "ab" + std::string(30, '1');
  const std::string mixed = "cd" + std::string(30, '2');
  const std::string pointed = "ef" + std::string(30, '3');
  const std::string linked = "12" + std::string(30, '4');
  const std::string dir_link = "34" + std::string(30, '5');
  const std::string fresh = "56" + std::string(30, '6');
  Write(lib + "/ab/" + orphan + "/source.png");
  Write(lib + "/ab/" + orphan + "/cover-" + std::string(24, 'a') + ".jpg");
  Write(lib + "/cd/" + mixed + "/source.bin");
  // A foreign file beside the upload's own: source.bin goes, but this one keeps the directory.
  Write(lib + "/cd/" + mixed + "/notes.txt");
  Write(lib + "/ef/" + pointed + "/source.mp4");
  Write(lib + "/ef/" + pointed + "/cover-" + std::string(24, 'b') + ".jpg");
  fs::create_directories(lib + "/12/" + linked);
  // The name is right but the entry is a link, so it fails the regular-file check.
  fs::create_symlink(outside + "/source.png", lib + "/12/" + linked + "/source.png");
  fs::create_directories(lib + "/34");
  // Here the link stands where the id's directory would be, so the shard listing passes over it
  // and the target is never entered.
  fs::create_directory_symlink(outside, lib + "/34/" + dir_link);
  Write(lib + "/56/" + fresh + "/source.png");
  // Names that are not of the object form.
  Write(lib + "/ab/not-an-id/source.png");
  // A valid id under the wrong shard, "cd..." below "ab".
  Write(lib + "/ab/" + std::string("cd") + std::string(30, '7') + "/source.png");
  Write(lib + "/AB/" + "AB" + std::string(30, '8') + "/source.png");
  // The directory is a valid orphan here, so only the file names, an upper-case extension and a
  // short cover name, keep its contents.
  Write(lib + "/ab/" + "ab" + std::string(30, '9') + "/source.PNG");
  Write(lib + "/ab/" + "ab" + std::string(30, '9') + "/cover-short.jpg");
  // Another row's cover path points into a directory without its own row.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "UPDATE library_assets SET poster_rel_path = ? WHERE id = ?",
                            "library/ef/" + pointed + "/cover-" + std::string(24, 'b') + ".jpg",
                            published->id)
                      .error());

  const Time cutoff = Time::Now();
  // Without this the file would be older than the cutoff and go like the orphan's.
  Touch(lib + "/56/" + fresh + "/source.png", cutoff.Add(std::chrono::seconds(1)));
  Result<int> removed = SweepUnpublishedUploads(ctx_, root_, library_->repo(), cutoff);
  PLUVO_ASSERT_OK(removed);
  // The orphan's source and cover, and source.bin of the mixed directory.
  EXPECT_EQ(*removed, 3);

  // The orphan's row names the directory itself, which goes once both its files are gone. The
  // shard "ab" stays, since the sweep removes id directories and not shards. The pointed directory
  // keeps source.mp4 too, although the row names only its cover: a reference protects the whole
  // id.
  const struct {
    std::string path;
    bool stays;
  } cases[] = {
      {lib + "/ab/" + orphan, false},
      {lib + "/cd/" + mixed + "/source.bin", false},
      {lib + "/cd/" + mixed + "/notes.txt", true},
      {published_dir + "/source.png", true},
      {lib + "/ef/" + pointed + "/source.mp4", true},
      {lib + "/12/" + linked + "/source.png", true},
      {lib + "/34/" + dir_link, true},
      {outside + "/source.png", true},
      {lib + "/56/" + fresh + "/source.png", true},
      {lib + "/ab/not-an-id/source.png", true},
      {lib + "/ab/cd" + std::string(30, '7') + "/source.png", true},
      {lib + "/AB/AB" + std::string(30, '8') + "/source.png", true},
      {lib + "/ab/ab" + std::string(30, '9') + "/source.PNG", true},
      {lib + "/ab/ab" + std::string(30, '9') + "/cover-short.jpg", true},
      {lib + "/ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Present(c.path), c.stays) << c.path;
  }
  // The published asset still reads.
  PLUVO_EXPECT_OK(library_->File(ctx_, "", published->id, /*poster=*/false));
}

TEST_P(CrashSweepTest, AWorkspaceWithoutLibraryRemovesNothing) {
  // The workspace itself remains, so this reaches the missing-library case and not a failed open
  // of the root.
  fs::remove_all(root_ + "/library");
  Result<int> removed = SweepUnpublishedUploads(ctx_, root_, library_->repo(), Time::Now());
  PLUVO_ASSERT_OK(removed);
  EXPECT_EQ(*removed, 0);
}

TEST(CoverScratchSweepTest, RemovesOnlyOldCoverDirectoriesAndFollowsNoLink) {
  testsupport::TempDir dir("cover-sweep");
  const std::string scratch = dir.path() + "/scratch";
  const std::string outside = dir.path() + "/outside";
  Write(outside + "/keep.jpg");
  Write(scratch + "/pluvo-cover-Ab3xY9/cover.jpg");
  fs::create_directories(scratch + "/pluvo-cover-L1nkIn");
  // The directory holding this link is removed with the link in it, while the file it points to
  // must remain.
  fs::create_symlink(outside + "/keep.jpg", scratch + "/pluvo-cover-L1nkIn/cover.jpg");
  fs::create_directory_symlink(outside, scratch + "/pluvo-cover-Sym123");
  // A regular file with a perfectly formed name, kept because only directories qualify.
  Write(scratch + "/pluvo-cover-File12");
  Write(scratch + "/pluvo-cover-Fresh1/cover.jpg");
  // The suffix has two characters instead of six. This directory has no row in the table below;
  // the count of 2 covers it.
  Write(scratch + "/pluvo-cover-ab/cover.jpg");
  Write(scratch + "/other-Ab3xY9/cover.jpg");
  const Time cutoff = Time::Now();
  // Sets the directory's own time, the one the sweep compares. It follows the write because
  // creating cover.jpg inside changes that time as well.
  Touch(scratch + "/pluvo-cover-Fresh1", cutoff.Add(std::chrono::seconds(1)));

  // Ab3xY9 and L1nkIn are the two that go.
  EXPECT_EQ(SweepCoverScratch(scratch, cutoff), 2);
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {"/scratch/pluvo-cover-Ab3xY9", false},
      {"/scratch/pluvo-cover-L1nkIn", false},
      {"/outside/keep.jpg", true},
      {"/scratch/pluvo-cover-Sym123", true},
      {"/scratch/pluvo-cover-File12", true},
      {"/scratch/pluvo-cover-Fresh1", true},
      {"/scratch/other-Ab3xY9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Present(dir.path() + c.name), c.stays) << c.name;
  }
  EXPECT_EQ(SweepCoverScratch(dir.path() + "/missing", cutoff), 0);
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
