// The trash names and the moves into the workspace trash and back, on real directories.
#include "services/server/internal/service/projects/project_trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/projects/project_directories.h"

namespace pluvo::service::projects {
namespace {

using platform::fsutil::testutil::Slurp;
using platform::fsutil::testutil::TempDirTest;
using platform::fsutil::testutil::WriteText;

// Uses lstat like the code under test, so a dangling link exists. Every failure counts as absent.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Checks the shape only: eight digits, "T", six digits, "Z", 16 characters in all. The values
// depend on the clock.
bool IsCompactTimestamp(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

TEST(SafeTrashProjectNameTest, Cases) {
  struct Case {
    std::string in, want;
  };
  // The first case has two runs, " / " and a double space, each giving one "_". The Arabic digit
  // and the accented letters show that the kept set is not limited to ASCII, while the emoji and
  // the spaces around it form a single run.
  const std::vector<Case> cases = {
      {"夜市 / 短剧  第一集", "夜市_短剧_第一集"},
      {"  My Show v1.2 ", "My_Show_v1.2"},
      {"!!!", "project"},
      {"", "project"},
      {"   ", "project"},
      {"__-.x.-__", "x"},
      {"a/b\\c:d", "a_b_c_d"},
      {"Ünïcødé-名前", "Ünïcødé-名前"},
      {"٣ العربية", "٣_العربية"},
      {"emoji 🎬 clap", "emoji_clap"},
      {std::string(100, 'a'), std::string(80, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::SafeTrashProjectName(c.in), c.want) << c.in;
  }
  // A cut never splits a character: 27 three-byte characters are 81 bytes.
  std::string long_chinese;
  for (int i = 0; i < 27; ++i) long_chinese += "夜";
  std::string cut = internal::SafeTrashProjectName(long_chinese);
  // 80 bytes would end two bytes into the 27th character, so the cut falls back to 26 characters,
  // 26 * 3 = 78.
  EXPECT_EQ(cut.size(), 78u);
}

TEST(CompactTrashTimestampTest, Cases) {
  EXPECT_EQ(internal::CompactTrashTimestamp("2025-03-14T09:30:15Z"), "20250314T093015Z");
  EXPECT_EQ(internal::CompactTrashTimestamp("2025-03-14T17:30:15.987654321+08:00"),
            "20250314T093015Z");
  // The half second is cut off. Rounding it would move the name into the year 2000.
  EXPECT_EQ(internal::CompactTrashTimestamp("1999-12-31T23:59:59.5Z"), "19991231T235959Z");
  // Text that is no RFC 3339 time stands for now.
  const std::string now = internal::CompactTrashTimestamp("yesterday");
  EXPECT_TRUE(IsCompactTimestamp(now)) << now;
  EXPECT_TRUE(strings::HasPrefix(now, "20")) << now;
}

// Gives each test a workspace with one project in it. The project's single file serves as a
// marker: wherever it is found after a move, the contents went there.
class TrashMoveTest : public TempDirTest {
 protected:
  void SetUp() override {
    // Has to run first, since Path is used on the next line.
    TempDirTest::SetUp();
    workspace_ = Path("ws");
    project_ = workspace_ + "/projects/p1";
    WriteText(project_ + "/project.media.json", "{}");
  }
  std::string workspace_;
  std::string project_;
};

TEST_F(TrashMoveTest, NamesTheTrashDirectoryAndAddsCountersBeforeTheExtension) {
  const char* when = "2025-03-14T09:30:15Z";
  // The id is passed with spaces around it and must appear trimmed in the name.
  Result<std::string> first = MoveToTrash(workspace_, project_, " p1 ", "Show v1.0", when);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(*first, TrashRoot(workspace_) + "/20250314T093015Z-p1-Show_v1.0");
  EXPECT_EQ(Slurp(*first + "/project.media.json"), "{}");
  EXPECT_FALSE(PathExists(project_));

  // The same project trashed again within the same second.
  for (const char* want : {"20250314T093015Z-p1-Show_v1-2.0", "20250314T093015Z-p1-Show_v1-3.0"}) {
    // The previous move took the directory away, so it is built anew. The earlier trash
    // directories stay, which pushes the counter to 2 and then to 3.
    WriteText(project_ + "/project.media.json", "{}");
    Result<std::string> again = MoveToTrash(workspace_, project_, "p1", "Show v1.0", when);
    PLUVO_ASSERT_OK(again);
    EXPECT_EQ(*again, TrashRoot(workspace_) + "/" + want);
  }
}

// The rows follow the order of the checks in MoveToTrash, and each is valid up to the check it is
// meant for, so its message shows which check answered.
TEST_F(TrashMoveTest, Refusals) {
  WriteText(Path("ws/projects/file"), "x");
  // Makes .quorvel-pluvo a real directory. Otherwise the last row would already fail as missing
  // and not reach the check for a target inside the source.
  WriteText(Path("ws/.quorvel-pluvo/db/app.db"), "");
  struct Case {
    std::string workspace, dir, id, message_prefix;
  };
  const std::vector<Case> cases = {
      {" ", project_, "p1", "workspaceDir is required"},
      {workspace_, "", "p1", "projectDir is required"},
      {workspace_, project_, " ", "projectID is required"},
      {workspace_, workspace_ + "/", "p1", "refusing to trash the workspace root: " + workspace_},
      {workspace_, Path("ws/projects/missing"), "p1", "checking project directory: "},
      {workspace_, Path("ws/projects/file"), "p1",
       "projectDir is not a directory: " + Path("ws/projects/file")},
      {workspace_, workspace_ + "/.quorvel-pluvo", "p1",
       "project trash path cannot be inside the project directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = MoveToTrash(c.workspace, c.dir, c.id, "n", "2025-03-14T09:30:15Z");
    ASSERT_FALSE(got.ok()) << c.message_prefix;
    // Only the start is compared, because the missing directory's message goes on with the system
    // error.
    EXPECT_TRUE(strings::HasPrefix(got.error().Message(), c.message_prefix))
        << got.error().Message();
  }
  // None of the refusals may have moved the project that several rows name as their source.
  EXPECT_TRUE(PathExists(project_ + "/project.media.json"));
}

TEST_F(TrashMoveTest, RestoresToTheOriginalOrBesideIt) {
  // An empty time stands for now, so the trash name is not predictable here and the returned path
  // is used instead.
  Result<std::string> trashed = MoveToTrash(workspace_, project_, "p1", "n", "");
  PLUVO_ASSERT_OK(trashed);
  Result<std::string> back = RestoreFromTrash(*trashed, project_, "2025-03-14T09:30:15Z");
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(*back, project_);
  EXPECT_FALSE(PathExists(*trashed));

  trashed = MoveToTrash(workspace_, project_, "p1", "n", "");
  PLUVO_ASSERT_OK(trashed);
  // Writing a file below the original path makes the directory exist again, so the place is taken.
  WriteText(project_ + "/newcomer.txt", "x");
  back = RestoreFromTrash(*trashed, project_, "2025-03-14T09:30:15Z");
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(*back, project_ + "-restored-20250314T093015Z");
  // Both directories keep their own file: the restored project is put beside the newcomer and not
  // merged into it.
  EXPECT_EQ(Slurp(*back + "/project.media.json"), "{}");
  EXPECT_EQ(Slurp(project_ + "/newcomer.txt"), "x");

  // A missing parent of the original is created.
  trashed = MoveToTrash(workspace_, *back, "p1", "n", "");
  PLUVO_ASSERT_OK(trashed);
  // Neither "elsewhere" nor "deep" exists before this call.
  back = RestoreFromTrash(*trashed, Path("elsewhere/deep/p1"), "");
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(*back, Path("elsewhere/deep/p1"));
}

TEST_F(TrashMoveTest, RestoreRefusals) {
  WriteText(Path("file"), "x");
  EXPECT_EQ(RestoreFromTrash("", project_, "").error().Message(), "trashProjectDir is required");
  // Nothing exists at "t", yet the blank original is what gets reported, because both texts are
  // checked before the disk is read.
  EXPECT_EQ(RestoreFromTrash(Path("t"), " ", "").error().Message(),
            "originalProjectDir is required");
  // The same missing "t" with a usable original now gets as far as the directory check.
  EXPECT_TRUE(strings::HasPrefix(RestoreFromTrash(Path("t"), project_, "").error().Message(),
                                 "checking trashed project directory: "));
  EXPECT_EQ(RestoreFromTrash(Path("file"), project_, "").error().Message(),
            "trashProjectDir is not a directory: " + Path("file"));
}

// With "a.tar" and "a-2.tar" taken, the search goes on to "a-3.tar". A free path comes back
// without a counter.
TEST_F(TrashMoveTest, UniquePathKeepsTheExtensionLast) {
  WriteText(Path("a.tar"), "");
  WriteText(Path("a-2.tar"), "");
  EXPECT_EQ(*internal::UniqueFilesystemPath(Path("a.tar")), Path("a-3.tar"));
  EXPECT_EQ(*internal::UniqueFilesystemPath(Path("free.tar")), Path("free.tar"));
  // A dangling link occupies its name.
  ASSERT_EQ(::symlink("nowhere", Path("link").c_str()), 0);
  // Following the link would find nothing and call the name free. It has no extension, so the
  // counter simply goes at the end.
  EXPECT_EQ(*internal::UniqueFilesystemPath(Path("link")), Path("link-2"));
}

}  // namespace
}  // namespace pluvo::service::projects
