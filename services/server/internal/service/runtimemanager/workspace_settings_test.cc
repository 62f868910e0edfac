// Moving the live runtime between directories through the manager, over the real runtime
// library and real ownership records: what a report shows, what blocks a move, and what a
// successful move changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/runtime_test_fixture.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace fs = std::filesystem;
using testing::WriteDemoCatalog;
using testing::WriteFixtureFile;

const Context kSwitchCtx = Context::Background();

// Keeps its map public so the tests can check directly whether the key is present. A missing key
// is an empty string with false, not an error.
class SwitchSettingsStore final : public access::AppSettingStore {
 public:
  // The transparent comparator is what lets find take a string_view; with the default one the
  // lookup in GetAppSetting would not compile.
  std::map<std::string, std::string, std::less<>> values;
  Error ClearAppSetting(std::string_view key) override {
    values.erase(std::string(key));
    return Error();
  }
  Result<std::pair<std::string, bool>> GetAppSetting(std::string_view key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::make_pair(std::string(), false);
    return std::make_pair(it->second, true);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return Error();
  }
};

template <typename T>
std::string SwitchErrText(const Result<T>& got) {
  return got.ok() ? "(ok)" : got.error().Message();
}

// Each test gets a manager whose first runtime was opened through the same opener that later moves
// use. The default directory is thus claimed for this workspace from the start, which lets a reset
// open it again.
class WorkspaceSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare paths as plain strings, so symbolic links in the temporary directory's
    // path are resolved first.
    root_ = fs::canonical(dir_.path()).string();
    workspace_ = root_ + "/ws";
    fs::create_directories(workspace_);
    default_dir_ = workspace_ + "/.quorvel-runtime";
    catalog_ = root_ + "/catalog";
    WriteDemoCatalog(catalog_, root_ + "/source", 100);
    pc_ = testing::WriteFakeProcessCompose(root_ + "/pc");
    // Captures this and reads workspace_, catalog_ and pc_ on each call, so they must be set
    // before the first open below and the fixture must outlive the manager's use of the opener.
    opener_ = [this](const std::string& dir) {
      return OpenOwnedRuntime(
          dir, workspace_,
          [this](const std::string& claimed) -> Result<std::shared_ptr<access::ManagedRuntime>> {
            return std::shared_ptr<access::ManagedRuntime>(
                testing::OpenFixtureRuntime(claimed, catalog_, pc_));
          });
    };
    Result<std::shared_ptr<access::ManagedRuntime>> first = opener_(default_dir_);
    PLUVO_ASSERT_OK(first);
    settings_ = std::make_shared<SwitchSettingsStore>();
    // active_dir has to name the directory that the first runtime was opened on, because a switch
    // decides whether it is a move by comparing with it.
    manager_ = std::make_shared<Manager>(
        settings_, *first,
        Manager::RuntimeWorkspace{
            .default_dir = default_dir_, .active_dir = default_dir_, .open = opener_});
  }
  // Closes the manager while the fixture's members, and so the files below dir_, still exist.
  void TearDown() override { PLUVO_EXPECT_OK(manager_->Close(kSwitchCtx)); }

  RuntimeWorkspaceSettings Report() {
    Result<RuntimeWorkspaceSettings> got = manager_->GetRuntimeWorkspaceSettings(kSwitchCtx);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void; a failed report comes back as a default one.
    EXPECT_TRUE(got.ok()) << SwitchErrText(got);
    return got.ok() ? *got : RuntimeWorkspaceSettings{};
  }
  Result<RuntimeWorkspaceSettings> Move(const std::string& path) {
    return manager_->SetRuntimeWorkspaceSettings(kSwitchCtx, {.path = path});
  }
  // Installing only starts the work, so this polls until the project is installed and its task has
  // left the queued and running states. Stopping earlier would let a test see the installation
  // reason, which is checked before installed projects.
  void InstallDemo() {
    PLUVO_ASSERT_OK(manager_->InstallRuntimeProject(kSwitchCtx, "demo"));
    ASSERT_TRUE(testsupport::Eventually([&] {
      Result<RuntimeProjectList> list = manager_->ListRuntimeProjects(kSwitchCtx);
      if (!list.ok() || list->projects.empty()) return false;
      const RuntimeProjectStatus& s = list->projects[0];
      return s.installed && s.install_state != "queued" && s.install_state != "running";
    }));
  }

  // Declared first and so destroyed last, after the manager and the settings.
  testsupport::TempDir dir_;
  std::string root_, workspace_, default_dir_, catalog_, pc_;
  Manager::RuntimeOpener opener_;
  std::shared_ptr<SwitchSettingsStore> settings_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(WorkspaceSwitchTest, AMoveOpensTheNewDirectoryStoresItAndAResetReturnsToTheDefault) {
  RuntimeWorkspaceSettings fresh = Report();
  EXPECT_EQ(fresh.path, default_dir_);
  EXPECT_EQ(fresh.default_path, default_dir_);
  EXPECT_FALSE(fresh.custom);
  EXPECT_TRUE(fresh.can_change);
  // An empty reason is left out of the JSON, not sent as an empty string.
  EXPECT_EQ(json::Marshal(fresh).find("blockReason"), std::string::npos);

  const uint64_t generation = manager_->RuntimeGeneration();
  const std::string target = root_ + "/elsewhere/rt";
  // The spaces and the trailing slash must be gone from the result. The leading spaces also show
  // that the absolute-path check looks at trimmed text.
  Result<RuntimeWorkspaceSettings> moved = Move("  " + target + "/ ");
  PLUVO_ASSERT_OK(moved);
  EXPECT_EQ(moved->path, target);
  EXPECT_TRUE(moved->custom);
  EXPECT_GT(manager_->RuntimeGeneration(), generation);
  EXPECT_EQ(manager_->WorkspacePaths().second, target);
  EXPECT_EQ(settings_->values[std::string(kRuntimeWorkspaceDirKey)], target);
  EXPECT_TRUE(fs::exists(target + "/.quorvel-workspace-owner.json"));
  EXPECT_TRUE(fs::exists(target + "/.quorvel-owner.lock"));
  // The new directory is the only entry in its parent, so claiming it leaves no lock file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/elsewhere"), fs::directory_iterator()),
            1);
  // Reads the setting back through the store, where the checks above used the value returned by
  // the move.
  EXPECT_TRUE(Report().custom);
  // The new runtime serves the catalog.
  Result<RuntimeProjectList> list = manager_->ListRuntimeProjects(kSwitchCtx);
  PLUVO_ASSERT_OK(list);
  EXPECT_EQ(list->projects.size(), 1u);

  Result<RuntimeWorkspaceSettings> reset = manager_->ResetRuntimeWorkspaceSettings(kSwitchCtx);
  PLUVO_ASSERT_OK(reset);
  EXPECT_FALSE(reset->custom);
  EXPECT_EQ(manager_->WorkspacePaths().second, default_dir_);
  // A reset removes the key; storing the default path would also pass the checks above.
  EXPECT_EQ(settings_->values.count(std::string(kRuntimeWorkspaceDirKey)), 0u);
}

TEST_F(WorkspaceSwitchTest, RefusedMovesLeaveTheRuntimeAndTheSettingAsTheyWere) {
  WriteFixtureFile(root_ + "/plain-file", "x");
  WriteFixtureFile(root_ + "/foreign/data.bin", "someone else's");
  fs::create_directories(root_ + "/other-ws");
  Result<std::shared_ptr<access::ManagedRuntime>> other = OpenOwnedRuntime(
      root_ + "/claimed", root_ + "/other-ws",
      [this](const std::string& d) -> Result<std::shared_ptr<access::ManagedRuntime>> {
        return std::shared_ptr<access::ManagedRuntime>(
            testing::OpenFixtureRuntime(d, catalog_, pc_));
      });
  PLUVO_ASSERT_OK(other);
  // Closed before the cases run, so that the refusal comes from the ownership record left in the
  // directory and not from a runtime still holding it.
  if (auto* closer = dynamic_cast<access::Closer*>(other->get())) {
    PLUVO_ASSERT_OK(closer->Close());
  }

  struct Case {
    std::string path;
    Error kind;
    std::string contains;
  };
  const Case cases[] = {
      {"   ", access::kErrInvalid, "安装位置不能为空"},
      {root_ + "/plain-file", access::kErrInvalid, "安装位置不是文件夹: " + root_ + "/plain-file"},
      {"relative/rt", access::kErrInvalid, "安装位置必须是绝对路径: relative/rt"},
      {" ./rt ", access::kErrInvalid, "安装位置必须是绝对路径: ./rt"},
      {root_ + "/foreign", access::kErrInvalid, "has no workspace ownership record"},
      {root_ + "/claimed", access::kErrInvalid, "belongs to another or unsupported workspace"},
      // Refused without a lock file at the file-system root.
      {"/", access::kErrInvalid, "has no workspace ownership record"},
  };
  // Taken once before the loop and compared after it, so a swap caused by any of the cases would
  // show.
  const uint64_t generation = manager_->RuntimeGeneration();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<RuntimeWorkspaceSettings> got = Move(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), c.kind)) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.contains), std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(manager_->RuntimeGeneration(), generation);
  EXPECT_EQ(manager_->WorkspacePaths().second, default_dir_);
  EXPECT_TRUE(settings_->values.empty());
  // A refused directory gets no lock file, neither beside it nor inside it.
  EXPECT_FALSE(fs::exists(root_ + "/.foreign.quorvel-owner.lock"));
  EXPECT_FALSE(fs::exists(root_ + "/foreign/.quorvel-owner.lock"));
  EXPECT_FALSE(fs::exists("/.quorvel-owner.lock"));
  // Relative input must not create anything below the test's working directory.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(fs::directory_entry(root_ + "/foreign").exists() &&
                fs::exists(root_ + "/foreign/data.bin") &&
                !fs::exists(root_ + "/foreign/.quorvel-workspace-owner.json"),
            true);
}

TEST_F(WorkspaceSwitchTest, AnInstalledProjectBlocksAMoveButNotSavingTheActiveDirectory) {
  InstallDemo();
  Result<RuntimeWorkspaceSettings> moved = Move(root_ + "/elsewhere");
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(Is(moved.error(), kErrCannotChange));
  EXPECT_EQ(moved.error().Message(),
            "runtime workspace cannot be changed: 已有本地生成服务，请先卸载后再更改安装位置");
  // The block is found before the opener runs, so the target was never created.
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));

  RuntimeWorkspaceSettings report = Report();
  EXPECT_FALSE(report.can_change);
  EXPECT_EQ(report.block_reason_code, "runtime_projects_installed");

  // Naming the active directory switches nothing and is allowed.
  const uint64_t generation = manager_->RuntimeGeneration();
  // The save succeeds although the report that comes with it still says can_change is false.
  Result<RuntimeWorkspaceSettings> same = Move(default_dir_);
  PLUVO_ASSERT_OK(same);
  EXPECT_FALSE(same->custom);
  EXPECT_FALSE(same->can_change);
  EXPECT_EQ(manager_->RuntimeGeneration(), generation);
}

TEST_F(WorkspaceSwitchTest, OpenWorkAndGenerationShowAsBlockReasons) {
  {
    Result<generation::core::WorkspaceLease> lease = manager_->BeginWorkspaceAdmission(kSwitchCtx);
    PLUVO_ASSERT_OK(lease);
    RuntimeWorkspaceSettings report = Report();
    EXPECT_FALSE(report.can_change);
    EXPECT_EQ(report.block_reason, "请先等待生成或登录操作结束");
    EXPECT_EQ(report.block_reason_code, "runtime_dependents_active");
    // The lease blocks the move itself, not just the report.
    EXPECT_FALSE(Move(root_ + "/elsewhere").ok());
    (*lease)();
  }
  {
    // This use and the one Report takes for itself make two, which is over the limit of one.
    Result<access::RuntimeUse> use = manager_->BeginRuntimeUse(kSwitchCtx);
    PLUVO_ASSERT_OK(use);
    EXPECT_EQ(Report().block_reason_code, "runtime_operation_active");
    use->release();
  }
  bool busy = true;
  // Holds busy by reference, so changing the variable below changes the answer without registering
  // a new check.
  manager_->SetWorkspaceBusyCheck([&busy](const Context&) -> Result<bool> { return busy; });
  EXPECT_EQ(Report().block_reason_code, "runtime_dependents_active");
  busy = false;
  EXPECT_TRUE(Report().can_change);
  EXPECT_EQ(RuntimeWorkspaceBlockCode("something else"), "");
}

TEST(WorkspaceSwitch, WithoutARecordedDefaultAResetIsInvalid) {
  // No workspace is given, so the default directory is empty and the reset fails while normalizing
  // it, before an opener is looked for.
  auto manager = std::make_shared<Manager>(std::make_shared<SwitchSettingsStore>(), nullptr);
  Result<RuntimeWorkspaceSettings> reset = manager->ResetRuntimeWorkspaceSettings(kSwitchCtx);
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(Is(reset.error(), access::kErrInvalid));
  EXPECT_NE(reset.error().Message().find("安装位置不能为空"), std::string::npos);
  // Without a store even reading is refused, with an error of its own kind.
  auto storeless = std::make_shared<Manager>(nullptr, nullptr);
  EXPECT_TRUE(Is(storeless->GetRuntimeWorkspaceSettings(kSwitchCtx).error(), kErrStoreUnavailable));
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
