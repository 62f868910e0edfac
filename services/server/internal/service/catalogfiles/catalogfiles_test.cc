// The asset library's file primitives against a real tree of directories, files, links
// and a named pipe: every refusal the primitives promise, as one table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/fsutil_test_util.h"
#include "services/server/internal/service/catalogfiles/action_path.h"
#include "services/server/internal/service/catalogfiles/catalog_file.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"
#include "services/server/internal/service/catalogfiles/import_source.h"

namespace pluvo::service::catalogfiles {
namespace {

namespace fs = std::filesystem;
namespace testutil = platform::fsutil::testutil;

using testutil::Slurp;
using testutil::WriteText;

// Every test gets its own copy of the tree, as the framework builds a new fixture for each one.
// Root opens root/ and Import tries one import against home/.
class FileOpsTest : public testutil::TempDirTest {
 protected:
  // root/     sub/file.txt, plain.txt, pipe, existing.json, inside-link -> root/sub
  // root-link -> root
  // home/     Pictures/a.png, Pictures/pipe, Pictures/nested/b.png, Other/c.png,
  //           Linked -> Pictures
  void SetUp() override {
    TempDirTest::SetUp();
    WriteText(Path("root/sub/file.txt"), "inside");
    WriteText(Path("root/plain.txt"), "plain");
    WriteText(Path("root/existing.json"), "old");
    ASSERT_EQ(::mkfifo(Path("root/pipe").c_str(), 0600), 0);
    // The link stays inside the root on purpose: refusing it shows that links are refused as such,
    // not only when they lead out.
    fs::create_directory_symlink(Path("root/sub"), Path("root/inside-link"));
    fs::create_directory_symlink(Path("root"), Path("root-link"));
    WriteText(Path("home/Pictures/a.png"), "png bytes");
    WriteText(Path("home/Pictures/nested/b.png"), "nested");
    WriteText(Path("home/Other/c.png"), "other");
    // Opening a pipe for reading normally waits for a writer, and there is none, so an import that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(Path("home/Pictures/pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(Path("home/Pictures"), Path("home/Linked"));
  }

  // Opens the root anew on each call. Used as an argument, the temporary lives until the end of
  // the full expression, hence through the called function.
  ConfinedRoot Root() {
    Result<ConfinedRoot> root = OpenCatalogRoot(Path("root"));
    EXPECT_TRUE(root.ok()) << root.error().Message();
    return std::move(*root);
  }

  // The entries of allowed are relative to home, but rel is relative to the temporary directory,
  // so a case can also name a file outside home such as "root/plain.txt". The descriptor closes on
  // return; only the verdict is handed back.
  Error Import(const std::vector<std::string>& allowed, const std::string& rel) {
    Result<UniqueFd> file = OpenImportSource(Path("home"), allowed, Path(rel));
    return file.ok() ? Error() : file.error();
  }
};

// Runs each row's call and compares its error with want and text. An empty want means success only
// when text is empty too; with a text it means a failure that is recognised by its message.
TEST_F(FileOpsTest, RefusalsAndAcceptances) {
  struct Case {
    const char* name;
    // Called in the loop and not while the table is built, so checks inside a row are reported
    // under that row's name.
    std::function<Error()> run;
    Error want;             // the error the result must match; empty for success
    const char* text = "";  // a part the message must hold
  };
  const Error& kInvalid = domain::ErrInvalidCatalogData;
  const Error& kRefused = ErrImportSourceNotAuthorized;
  // All rows share one tree. The one that calls WriteCatalogFile expects a refusal and an
  // unchanged file, so it leaves the later rows the same state.
  const Case cases[] = {
      {"open root through a link", [&] { return OpenCatalogRoot(Path("root-link")).error(); },
       kInvalid, "metadata root is not a directory"},
      {"open root on a file", [&] { return OpenCatalogRoot(Path("root/plain.txt")).error(); },
       kInvalid, "metadata root is not a directory"},
      {"check missing first component", [&] { return CheckPath(Root(), "new/a.png", true); },
       Error()},
      {"check missing below a directory", [&] { return CheckPath(Root(), "sub/new/a", true); },
       Error()},
      {"check existing file", [&] { return CheckPath(Root(), "sub/file.txt", false); }, Error()},
      {"check existing directory", [&] { return CheckPath(Root(), "sub", false); }, Error()},
      {"check link inside the root on the way",
       [&] { return CheckPath(Root(), "inside-link/file.txt", true); }, kInvalid},
      {"check link as the last component", [&] { return CheckPath(Root(), "inside-link", true); },
       kInvalid},
      {"check file as a directory", [&] { return CheckPath(Root(), "plain.txt/x", true); },
       kInvalid},
      {"check named pipe", [&] { return CheckPath(Root(), "pipe", false); }, kInvalid},
      {"check doubled slash", [&] { return CheckPath(Root(), "sub//file.txt", true); }, kInvalid},
      {"check leading dot segment", [&] { return CheckPath(Root(), "./sub", true); }, kInvalid},
      {"check trailing slash", [&] { return CheckPath(Root(), "sub/", true); }, kInvalid},
      {"check backslash", [&] { return CheckPath(Root(), "sub\\file.txt", true); }, kInvalid},
      {"check dot-dot", [&] { return CheckPath(Root(), "../root/plain.txt", true); }, kInvalid},
      {"check absolute", [&] { return CheckPath(Root(), Path("root/plain.txt"), true); }, kInvalid},
      {"check the root itself", [&] { return CheckPath(Root(), ".", true); }, kInvalid},
      {"check missing without allowance",
       [&] {
         // "Does not exist" is tested with a predicate and not with an error value that want could
         // hold, so the row checks it itself and leaves only the text to the loop.
         Error err = CheckPath(Root(), "sub/none", false);
         EXPECT_TRUE(IsNotExist(err)) << err.Message();
         return err;
       },
       Error(), "no such file"},
      {"create-only onto an existing file",
       [&] {
         // The refusal must change nothing: the old content stays, and no name in the directory
         // holds ".tmp", which the temporary file's name ends in.
         Error err = WriteCatalogFile(Root(), "existing.json", "new", /*replace=*/false);
         EXPECT_EQ(Slurp(Path("root/existing.json")), "old");
         for (const auto& entry : fs::directory_iterator(Path("root"))) {
           EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
               << entry.path();
         }
         return err;
       },
       Error(), "publishing metadata: "},
      {"action path of a hidden temp file",
       [&] {
         // A component that merely starts with a dot is accepted; only the mapping is computed
         // here, and no such file exists in the tree. A success makes got.error() empty, which is
         // what the loop expects.
         Result<std::string> got = ActionPath("temp", ".part/upload");
         EXPECT_THAT(got, testsupport::IsOkAndHolds(".quorvel-pluvo/temp/assets/.part/upload"));
         return got.error();
       },
       Error()},
      {"action path with dot-dot", [&] { return ActionPath("library", "a/../b").error(); },
       kInvalid},
      {"action path of an unknown root", [&] { return ActionPath("work", "a.png").error(); },
       kInvalid},
      {"import from an authorised directory",
       [&] { return Import({"Pictures"}, "home/Pictures/a.png"); }, Error()},
      {"import below a later authorised directory",
       [&] {
         // The first entry does not cover the file and the second does, so one entry that fails to
         // match must not end the search. The second also shows that an entry may have several
         // components.
         return Import({"Other", "Pictures/nested"}, "home/Pictures/nested/b.png");
       },
       Error()},
      {"import with \".\" authorises nothing", [&] { return Import({"."}, "home/Pictures/a.png"); },
       kRefused},
      {"import with \"./\" authorises nothing", [&] { return Import({"./"}, "home/Other/c.png"); },
       kRefused},
      {"import of the authorised directory itself",
       [&] { return Import({"Pictures"}, "home/Pictures"); }, kRefused},
      {"import outside the authorised directories",
       [&] { return Import({"Pictures"}, "home/Other/c.png"); }, kRefused},
      {"import of an authorised directory outside the base",
       [&] { return Import({"../root"}, "root/plain.txt"); }, kRefused},
      {"import through a linked directory", [&] { return Import({"Linked"}, "home/Linked/a.png"); },
       kRefused},
      {"import of a named pipe", [&] { return Import({"Pictures"}, "home/Pictures/pipe"); },
       kRefused},
      {"import of a directory", [&] { return Import({"Pictures"}, "home/Pictures/nested"); },
       kRefused},
      {"import of a relative path",
       [&] { return OpenImportSource(Path("home"), {"Pictures"}, "Pictures/a.png").error(); },
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = c.run();
    // "check missing without allowance" has an empty want but the text "no such file", so it
    // passes this test by and is held to the failure checks below.
    if (!c.want && c.text[0] == '\0') {
      PLUVO_EXPECT_OK(got);
      continue;
    }
    // An unexpected success ends the whole test here and the remaining rows do not run; the EXPECT
    // checks below let the loop go on.
    ASSERT_TRUE(got) << "succeeded";
    if (c.want) {
      EXPECT_TRUE(Is(got, c.want)) << got.Message();
    }
    // The default empty text is found at position 0 of any message, so rows without a text pass
    // this check.
    EXPECT_NE(got.Message().find(c.text), std::string::npos) << got.Message();
  }
}

TEST_F(FileOpsTest, ImportSourceIsTheExaminedFileOpenForReading) {
  Result<UniqueFd> file = OpenImportSource(Path("home"), {"Pictures"}, Path("home/Pictures/a.png"));
  PLUVO_ASSERT_OK(file);
  char buffer[32] = {};
  // "png bytes" is 9 bytes long and the buffer holds 32, so a result of 9 shows that reading
  // starts at the beginning and that nothing follows the content.
  ASSERT_EQ(::read(file->get(), buffer, sizeof buffer), 9);
  EXPECT_EQ(std::string(buffer, 9), "png bytes");
}

// The root's name and its directory can differ: "legacy-work" maps to work/, while "work" itself
// is refused as a root in the table above.
TEST_F(FileOpsTest, ActionPathMapsEveryLocationRoot) {
  const std::pair<const char*, const char*> roots[] = {
      {"temp", ".quorvel-pluvo/temp/assets/x/a.png"},
      {"trash", ".quorvel-pluvo/trash/assets/x/a.png"},
      {"library", "library/x/a.png"},
      {"legacy-work", "work/x/a.png"},
  };
  for (const auto& [root, want] : roots) {
    EXPECT_THAT(ActionPath(root, "x/a.png"), testsupport::IsOkAndHolds(std::string(want))) << root;
  }
}

TEST_F(FileOpsTest, HashGivesDigestAndSizeAndNoticesAChangeMidway) {
  const std::string data(600 * 1024, 'z');  // more than one read
  WriteText(Path("root/big.bin"), data);
  Result<FileDigest> digest = Hash(Context::Background(), Root(), "big.bin");
  PLUVO_ASSERT_OK(digest);
  // The expected digest is computed over the whole string in one call, so a block lost or repeated
  // between two reads of Hash would show.
  EXPECT_EQ(digest->sha256, crypto::Sha256Hex(data));
  EXPECT_EQ(digest->size, static_cast<int64_t>(data.size()));

  // Limits the hook to one append however many reads there are, and proves afterwards that the
  // hook ran at all.
  bool appended = false;
  internal::SetHashReadHookForTesting([&] {
    if (appended) return;
    appended = true;
    // Four more bytes take the size from 614400 to 614404, so the change shows even where
    // modification times are too coarse to differ.
    std::ofstream(Path("root/big.bin"), std::ios::app | std::ios::binary) << "more";
  });
  Result<FileDigest> changed = Hash(Context::Background(), Root(), "big.bin");
  // Removed before the assertions, which may leave the test early: the hook refers to local
  // variables and would outlive them, and later calls of Hash would still run it.
  internal::SetHashReadHookForTesting(nullptr);
  ASSERT_TRUE(appended);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(Is(changed.error(), domain::ErrCatalogConflict)) << changed.error().Message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the check ahead of the first read already ends it.
  cancel();
  Result<FileDigest> cancelled = Hash(ctx, Root(), "big.bin");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));

  // The link leads to a regular file inside the root, so the refusal comes from the path check and
  // not from the file's type.
  Result<FileDigest> through_link = Hash(Context::Background(), Root(), "inside-link/file.txt");
  ASSERT_FALSE(through_link.ok());
  EXPECT_TRUE(Is(through_link.error(), domain::ErrInvalidCatalogData));
}

TEST_F(FileOpsTest, SyncDirectoryFlushesInsideTheRootOnly) {
  PLUVO_EXPECT_OK(SyncDirectory(Root(), "."));
  PLUVO_EXPECT_OK(SyncDirectory(Root(), "sub"));
  // SyncDirectory does not call CheckPath, so these three are refused by the confined open: a
  // link, a file where O_DIRECTORY asks for a directory, and a way out of the root.
  EXPECT_TRUE(SyncDirectory(Root(), "inside-link"));
  EXPECT_TRUE(SyncDirectory(Root(), "plain.txt"));
  EXPECT_TRUE(SyncDirectory(Root(), ".."));
}

}  // namespace
}  // namespace pluvo::service::catalogfiles
