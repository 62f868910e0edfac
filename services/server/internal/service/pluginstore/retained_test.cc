/*
 * Exercises retained packages on a real temporary directory, from single bounded reads up to a
 * full reinstall through the service. The fixture drives an official plug-in through install, a
 * write at run time, uninstall and drain, which leaves an uninstalled record that points at a
 * retained directory. Its tests then reinstall from that directory, install a conflicting package
 * over it, or damage copies of it. Two tests need no such history: one calls the read function
 * directly, the other builds a record and both directories by hand to check the update form of a
 * restore.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/retained_files.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kRetainedID[] = "quorvel.echo";

std::string RetainedMessage(const Error& err) { return err ? err.Message() : "(no error)"; }

std::vector<testing::ZipEntry> OfficialEntries() {
  std::vector<testing::ZipEntry> entries = testing::LocalEchoEntries();
  // Replaces the data of entry 0, so the manifest has to stay first in LocalEchoEntries.
  entries[0].data =
      testing::ReadText(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/official-echo/manifest.json");
  return entries;
}

// The official echo package installed, given a file at run time, then uninstalled.
class RetainedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = NewRegistry(dir_.path(), "", false, {});
    PLUVO_ASSERT_OK(service_->Bind([](const Installation&) { return Error(); }));
    // Answers true at once, so that the Drain below can finish in a single call.
    service_->BindRetirement(
        [](const Context&, const Installation&) -> Result<bool> { return true; });
    PLUVO_ASSERT_OK(service_
                        ->Install(testing::WriteZip(OfficialEntries()), kSourceOfficial, nullptr,
                                  InstallKind::kNew)
                        .error());
    // Written after the install, so the file is not in the record's file list and counts as the
    // plug-in's own data.
    testing::WriteText(Root() + "/quorvel.echo/notes.txt", "written while running");
    PLUVO_ASSERT_OK(service_->Uninstall(kRetainedID));
    // Drain is called with the plug-in's lock held. The lock is given back before the assertion,
    // because a failed ASSERT returns from SetUp at once.
    Release unlock = service_->LockPlugin(kRetainedID);
    Result<bool> drained = service_->Drain(Context::Background(), kRetainedID);
    unlock();
    ASSERT_THAT(drained, testsupport::IsOkAndHolds(true));
    retained_ = Root() + "/" + service_->Lookup(kRetainedID)->retained_directory;
  }

  std::string Root() const { return dir_.Join(".quorvel-pluvo/model-plugins"); }
  Error Reinstall() { return service_->Reinstall(Context::Background(), kRetainedID).error(); }
  std::string Mode() const { return service_->Lookup(kRetainedID)->mode; }

  testsupport::TempDir dir_;
  std::unique_ptr<Service> service_;
  std::string retained_;
};

// Covers both ways a file returns: notes.txt through the restore walk, and bin/echo through the
// copy of executables, which must give it exactly mode 0700.
TEST_F(RetainedTest, ReinstallBringsBackWhatThePluginWrote) {
  PLUVO_ASSERT_OK(Reinstall());
  Installation record = *service_->Lookup(kRetainedID);
  EXPECT_EQ(record.mode, "enabled");
  EXPECT_EQ(record.state, "ready");
  EXPECT_TRUE(record.retained_directory.empty());
  EXPECT_EQ(testing::ReadText(Root() + "/quorvel.echo/notes.txt"), "written while running");
  struct stat st {};
  ASSERT_EQ(::stat((Root() + "/quorvel.echo/bin/echo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_TRUE(fs::exists(retained_ + "/notes.txt"));  // the retained package stays
}

// The new archive ships a name that the plug-in had written itself. The install must fail without
// losing either side: the record stays uninstalled and no package directory appears.
TEST_F(RetainedTest, NewPackageFileOverRetainedDataConflicts) {
  std::vector<testing::ZipEntry> entries = OfficialEntries();
  entries.push_back({.name = "notes.txt", .data = "shipped"});
  Error err =
      service_->Install(testing::WriteZip(entries), kSourceOfficial, nullptr, InstallKind::kNew)
          .error();
  EXPECT_TRUE(Is(err, ErrRetainedDataConflict()));
  EXPECT_THAT(RetainedMessage(err),
              HasSubstr("package conflicts with retained plugin data: notes.txt"));
  EXPECT_EQ(Mode(), "uninstalled");
  EXPECT_FALSE(fs::exists(Root() + "/quorvel.echo"));
}

// The two changes are caught at different stages. The linked manifest is refused while the package
// is being checked, although the link leads to the genuine text. The pipe leaves the manifest
// intact, so it is met only when the files are restored.
TEST_F(RetainedTest, ChangedRetainedPackagesAreRefusedAndKept) {
  struct Case {
    std::string name;
    std::function<void(const std::string& retained)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"linked manifest",
       [](const std::string& retained) {
         fs::rename(retained + "/manifest.json", retained + "/manifest.real");
         fs::create_symlink("manifest.real", retained + "/manifest.json");
       },
       "retained plugin package is missing or invalid"},
      {"named pipe",
       [](const std::string& retained) {
         ASSERT_EQ(::mkfifo((retained + "/pipe").c_str(), 0600), 0);
       },
       "unsupported retained file type; backup retained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, with suffix "-0" or "-1", so one change cannot affect the
    // next. The suffix keeps the plug-in's prefix, so the directory name is still accepted for
    // this record.
    const std::string copy = retained_ + "-" + std::to_string(&c - cases.data());
    fs::copy(retained_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Installation record = *service_->Lookup(kRetainedID);
    record.retained_directory = ".retained/" + fs::path(copy).filename().string();
    PLUVO_ASSERT_OK(service_->Save(record));
    c.change(copy);
    EXPECT_THAT(RetainedMessage(Reinstall()), HasSubstr(c.want));
    EXPECT_EQ(Mode(), "uninstalled");
    EXPECT_FALSE(fs::exists(Root() + "/quorvel.echo"));
    EXPECT_TRUE(fs::exists(copy + "/notes.txt"));
  }
}

// "../x" names a file that does exist beside the package, and "a/./b" and "a//b" would lead to the
// readable "a/b", so these refusals come from the spelling and not from a missing file.
TEST(RetainedReadTest, UncleanNamesAreRefusedBeforeTheFileSystemIsAsked) {
  testsupport::TempDir dir;
  testing::WriteText(dir.Join("x"), "outside");
  testing::WriteText(dir.Join("package/a/b"), "inside");
  Result<ConfinedRoot> package = ConfinedRoot::Open(dir.Join("package"));
  PLUVO_ASSERT_OK(package.error());
  EXPECT_THAT(ReadRetainedPackageFile(*package, "a/b", 100), testsupport::IsOkAndHolds("inside"));
  for (const char* name : {"../x", "a/./b", "/a/b", "a//b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Is(ReadRetainedPackageFile(*package, name, 100).error(), ErrBackupUnavailable()));
  }
  // "inside" is 6 bytes, over the limit of 3; it is refused, not cut short.
  EXPECT_TRUE(Is(ReadRetainedPackageFile(*package, "a/b", 3).error(), ErrBackupUnavailable()));
}

TEST(RetainedRestoreTest, UpdateFormKeepsTheNewPageFilesAndOverwritesOtherPackageFiles) {
  testsupport::TempDir dir;
  std::unique_ptr<Service> service = NewRegistry(dir.path(), "", false, {});
  const std::string root = dir.Join(".quorvel-pluvo/model-plugins");
  Installation record =
      testing::StateRecord(testing::LocalEchoManifest(), kSourceLocal, kModeUpdating);
  // The page file must also appear in record.files below, since an update holds back only page
  // files that the old package shipped.
  record.manifest.ui->management_page = generationengine::pluginrpc::ManagementPage{
      .entry = "page/index.html", .files = {"page/index.html"}};
  record.files = {"manifest.json", "bin/echo", "page/index.html", "README"};
  record.retained_directory = ".retained/local.echo-update-1";
  const std::string retained = root + "/" + record.retained_directory;
  // Retained files say "old" and destination files say "new", so the text left at the end shows
  // which side won.
  for (const std::string& name : record.files) testing::WriteText(retained + "/" + name, "old");
  testing::WriteText(retained + "/installation.json", "old");
  testing::WriteText(retained + "/cache/state.db", "written while running");
  const std::string dest = root + "/.update-work-test";
  for (const char* name : {"manifest.json", "bin/echo", "page/index.html", "README"}) {
    testing::WriteText(dest + "/" + name, "new");
  }

  PLUVO_ASSERT_OK(service->RestoreRetainedFiles(dest, RestoreForm::kUpdate, record));
  EXPECT_EQ(testing::ReadText(dest + "/page/index.html"), "new");
  EXPECT_EQ(testing::ReadText(dest + "/manifest.json"), "new");
  EXPECT_EQ(testing::ReadText(dest + "/bin/echo"), "new");
  // README is listed in the record but is neither page, manifest nor executable, so the retained
  // text replaces the new one. The file under cache/ is not listed and is simply added.
  EXPECT_EQ(testing::ReadText(dest + "/README"), "old");
  EXPECT_EQ(testing::ReadText(dest + "/cache/state.db"), "written while running");
  EXPECT_FALSE(fs::exists(dest + "/installation.json"));
}

}  // namespace
}  // namespace pluvo::service::pluginstore
