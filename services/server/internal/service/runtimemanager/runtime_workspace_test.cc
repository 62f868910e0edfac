// Claiming a runtime directory for a workspace: what is claimed and opened, what is refused
// and left untouched, and which directory a start opens.
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/runtime_test_fixture.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace fs = std::filesystem;
using testing::WriteFixtureFile;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts its opens and hands out a runtime with no abilities beyond being present.
struct CountingOpener {
  int opens = 0;
  std::string last;
  // The returned function holds a pointer to this object, so the opener must outlive each runtime
  // claim made with it.
  RuntimeDirectoryOpener Func() {
    return [this](const std::string& dir) -> Result<std::shared_ptr<access::ManagedRuntime>> {
      ++opens;
      last = dir;
      return testing::OpenFixtureRuntime(dir, "", "");
    };
  }
};

class RuntimeWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first: the tests compare whole path strings, and a temporary directory
    // reached through a link would otherwise differ from the resolved root.
    workspace_ = fs::canonical(dir_.path()).string() + "/workspace";
    fs::create_directories(workspace_);
    Result<workspacepaths::WorkspacePaths> paths =
        workspacepaths::ResolveWorkspacePaths(workspace_);
    PLUVO_ASSERT_OK(paths);
    paths_ = *paths;
    default_dir_ = paths_.root + "/.quorvel-runtime";
  }

  // Folds the outcome into one string, "(ok)" or the error message. A runtime that can be closed
  // is closed at once, so a second claim of the same directory in a test does not meet one that is
  // still open.
  std::string Claim(const std::string& dir) {
    Result<std::shared_ptr<access::ManagedRuntime>> rt =
        OpenOwnedRuntime(dir, workspace_, opener_.Func());
    if (!rt.ok()) return rt.error().Message();
    if (auto* closer = dynamic_cast<access::Closer*>(rt->get())) {
      PLUVO_EXPECT_OK(closer->Close());
    }
    return "(ok)";
  }

  testsupport::TempDir dir_;
  std::string workspace_;
  workspacepaths::WorkspacePaths paths_;
  std::string default_dir_;
  CountingOpener opener_;
};

TEST_F(RuntimeWorkspaceTest, AFirstStartClaimsTheDefaultDirectoryAndLaterStartsReopenIt) {
  EXPECT_EQ(Claim(default_dir_), "(ok)");
  EXPECT_EQ(opener_.last, default_dir_);
  // The database file shows that the fixture runtime really opened in the claimed directory.
  EXPECT_TRUE(fs::exists(default_dir_ + "/state/runtime.db"));
  EXPECT_TRUE(fs::exists(default_dir_ + "/.quorvel-owner.lock"));
  // The name with two leading dots is the one a lock beside the directory would have: a dot, then
  // ".quorvel-runtime", then ".quorvel-owner.lock". Its absence shows that the lock lives inside
  // only.
  EXPECT_FALSE(fs::exists(paths_.root + "/..quorvel-runtime.quorvel-owner.lock"));
  const std::string record = Slurp(default_dir_ + "/.quorvel-workspace-owner.json");
  // Compared byte for byte, so key order, the lack of spaces and the final newline are part of the
  // record's format.
  EXPECT_EQ(record, R"({"version":1,"scope":")" + paths_.StorageScope() + R"(","workspaceRoot":")" +
                        paths_.root + "\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((default_dir_ + "/.quorvel-workspace-owner.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Claim(default_dir_), "(ok)");
  // Both claims reached the opener: the second found the record the first one wrote and accepted
  // it.
  EXPECT_EQ(opener_.opens, 2);
}

TEST_F(RuntimeWorkspaceTest, DirectoriesOfSomethingElseAreRefusedAndLeftUntouched) {
  // The workspace root is the right one here, so the foreign scope alone must cause the refusal.
  const std::string other_record =
      R"({"version":1,"scope":"elsewhere","workspaceRoot":")" + paths_.root + "\"}\n";
  struct Case {
    std::string what;
    // Runs inside the loop, not when the table is built, so the directory of a later case does not
    // exist yet while an earlier one is checked.
    std::function<std::string()> prepare;  // gives the directory to claim
    std::string want;
  };
  const std::string refused_owner =
      "Runtime directory belongs to another or unsupported workspace; select a dedicated "
      "directory";
  const std::string invalid = "invalid Runtime ownership record; original data was preserved";
  const Case cases[] = {
      {"non-empty without a record",
       [&] {
         WriteFixtureFile(dir_.Join("full/data.txt"), "keep");
         return dir_.Join("full");
       },
       "existing Runtime directory has no workspace ownership record; original data was "
       "preserved, select a new dedicated directory"},
      {"another scope",
       [&] {
         WriteFixtureFile(dir_.Join("scope/.quorvel-workspace-owner.json"), other_record);
         return dir_.Join("scope");
       },
       refused_owner},
      {"version 2",
       [&] {
         // Scope and root both match this workspace, which leaves the version as the only reason
         // to refuse.
         WriteFixtureFile(dir_.Join("v2/.quorvel-workspace-owner.json"),
                          R"({"version":2,"scope":")" + paths_.StorageScope() +
                              R"(","workspaceRoot":")" + paths_.root + "\"}\n");
         return dir_.Join("v2");
       },
       refused_owner},
      {"record too large",
       [&] {
         // One byte more than kMaxRuntimeOwnerRecord allows (4096).
         WriteFixtureFile(dir_.Join("big/.quorvel-workspace-owner.json"), std::string(4097, ' '));
         return dir_.Join("big");
       },
       invalid},
      {"record is a link",
       [&] {
         // The link leads to a readable record of another scope. Following it would give the
         // refused_owner text, so getting the invalid text shows that the link itself is rejected.
         WriteFixtureFile(dir_.Join("target.json"), other_record);
         fs::create_directories(dir_.Join("linked"));
         fs::create_symlink(dir_.Join("target.json"),
                            dir_.Join("linked/.quorvel-workspace-owner.json"));
         return dir_.Join("linked");
       },
       invalid},
  };
  // Lists one level only, which is enough to notice a new record or lock file.
  auto listing = [](const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().string());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = c.prepare();
    // Taken after prepare, which itself adds entries to both directories.
    const std::set<std::string> inside = listing(dir), beside = listing(dir_.path());
    Result<std::shared_ptr<access::ManagedRuntime>> rt =
        OpenOwnedRuntime(dir, workspace_, opener_.Func());
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().Message(), c.want);
    // The sentinel must be found in the error chain even though its own text is not part of the
    // message compared above.
    EXPECT_TRUE(Is(rt.error(), kErrRuntimeDirRefused));
    // Nothing written in the refused directory, and no lock file left beside it.
    EXPECT_EQ(listing(dir), inside);
    EXPECT_EQ(listing(dir_.path()), beside);
  }
  // All refusals came before the opener was called.
  EXPECT_EQ(opener_.opens, 0);
  // An empty directory elsewhere is claimed.
  fs::create_directories(dir_.Join("empty"));
  EXPECT_EQ(Claim(dir_.Join("empty")), "(ok)");
  EXPECT_TRUE(fs::exists(dir_.Join("empty/.quorvel-workspace-owner.json")));

  // A default directory that links elsewhere is refused; the workspace's own path check
  // already catches it.
  fs::create_directories(dir_.Join("real"));
  // Nothing has claimed the default directory in this test, so its name is still free for the
  // link.
  fs::create_directory_symlink(dir_.Join("real"), default_dir_);
  EXPECT_NE(Claim(default_dir_), "(ok)");
  EXPECT_TRUE(fs::is_empty(dir_.Join("real")));
  // The one open belongs to the empty directory; the linked default never reached the opener.
  EXPECT_EQ(opener_.opens, 1);
}

TEST(RuntimeWorkspaceDir, TheStoredChoiceWinsOverTheDefault) {
  testsupport::TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  class Store final : public access::AppSettingStore {
   public:
    std::string value;
    Error ClearAppSetting(std::string_view) override { return Error(); }
    // An empty value is reported as not found, so an empty string in the table's stored column
    // means that the user made no choice.
    Result<std::pair<std::string, bool>> GetAppSetting(std::string_view key) override {
      EXPECT_EQ(key, kRuntimeWorkspaceDirKey);
      return std::make_pair(value, !value.empty());
    }
    Error SetAppSetting(std::string_view, std::string_view) override { return Error(); }
  } store;
  WriteFixtureFile(root + "/file", "x");
  struct Case {
    std::string stored;
    std::string default_dir;
    std::string want;
  };
  // In the second case the blanks and the trailing slash are dropped, and "chosen" is accepted
  // although it does not exist. In the last two, the prefix tells whether the saved or the default
  // path was at fault.
  const Case cases[] = {
      {"", root + "/ws/.quorvel-runtime", root + "/ws/.quorvel-runtime"},
      {"  " + root + "/chosen/ ", root + "/ws/.quorvel-runtime", root + "/chosen"},
      {"", "", ""},
      {root + "/file", root + "/d",
       "resolve saved Runtime workspace: 安装位置不是文件夹: " + root + "/file"},
      {"", root + "/file",
       "resolve default Runtime workspace: 安装位置不是文件夹: " + root + "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + "|" + c.default_dir);
    store.value = c.stored;
    Result<std::string> got = ResolveRuntimeWorkspaceDir(&store, c.default_dir);
    // Result and error message share one column, so each case states a single expected string.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
  EXPECT_EQ(NormalizeRuntimeWorkspacePath("  ").error().Message(), "安装位置不能为空");
  // Trimming, the trailing slash and the doubled slash all reduce to /a/b.
  EXPECT_TRUE(SameRuntimeWorkspacePath(" /a/b/ ", "/a//b"));
  EXPECT_FALSE(SameRuntimeWorkspacePath("/a/B", "/a/b"));
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
