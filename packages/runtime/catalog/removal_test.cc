/*
 * Runs project removal end to end against a runtime opened in a temporary workspace, with a shell
 * wrapper around a Python script in place of the process-compose binary. The tests install a small
 * project from a local directory, or insert an external project's row by hand, and remove it
 * through the background operation or the direct call. They then compare the operation's record,
 * the project's row and the files on disk, which have to agree. The failure cases check that a
 * removal ending before the row is deleted leaves the project as it was.
 */
#include "packages/runtime/catalog/removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/install/pipeline.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/services/instances.h"

namespace pluvo::runtime::catalog {
namespace {

namespace fs = std::filesystem;

const Context kRemovalCtx = Context::Background();

// Parent directories are made first because an ofstream does not create them, and its failure to
// open would pass silently here.
void PutText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// fails when the file is gone.
std::string GetText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProjectRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string compose = dir_.Join("process-compose");
    // With exec the Python process replaces the shell and keeps its process id, so a signal sent
    // to the started process reaches the script itself.
    PutText(compose, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                     "/fake-process-compose.py' \"$@\"\n");
    // A file written through ofstream has no execute permission, and without it the wrapper could
    // not be started.
    fs::permissions(compose, fs::perms::owner_all);
    auto opened = handle::Runtime::Open(
        {.workspace_dir = dir_.Join("rt"), .process_compose_binary = compose});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    ops_ = std::make_unique<install::ProjectOperations>(*rt_);
  }
  void TearDown() override {
    // The operations were built on the runtime, so they are destroyed before it is closed.
    ops_.reset();
    PLUVO_EXPECT_OK(rt_->Close());
  }
  // Installs a project with one service, "web", and an explicitly empty list of install commands.
  // A failure is recorded with EXPECT and an empty record returned, since ASSERT cannot be used in
  // a function that returns a value.
  records::Project Install(const std::string& id) {
    const std::string source = dir_.Join("source-" + id);
    PutText(source + "/.tool-versions", "python 3.12\n");
    // Sleeping for 300 seconds keeps the service alive until the removal has to stop it.
    records::Service web{.command = {.executable = "sleep", .args = {"300"}}};
    Result<records::Project> p =
        install::InstallRepository(*rt_, kRemovalCtx,
                                   {.id = id,
                                    .repository = source,
                                    .environment = "native",
                                    .install = std::vector<records::Command>{},
                                    .adapter = {.services = {{"web", web}}}});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : records::Project{};
  }
  // StartProjectRemoval returns the record as it was at the start, so the final one is fetched
  // after the wait. The wait is expected to be OK even for a removal that fails; the outcome is in
  // the record's state and error.
  records::Installation Remove(const std::string& id, RemoveProjectOptions options = {}) {
    Result<records::Installation> started = StartProjectRemoval(*rt_, *ops_, catalog_, id, options);
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return {};
    PLUVO_EXPECT_OK(ops_->WaitInstallation(kRemovalCtx, started->id));
    return ops_->GetInstallation(started->id).value();
  }
  static bool Logged(const records::Installation& rec, const std::string& message) {
    for (const records::InstallationLogEntry& e : rec.logs) {
      if (e.message == message && e.source == "Runtime" && e.stream == "system") return true;
    }
    return false;
  }
  std::string Journal(const std::string& id) { return rt_->operations().OperationPath(id); }

  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  std::unique_ptr<install::ProjectOperations> ops_;
  Catalog catalog_;
};

// Both rounds use the id "demo", so the second also shows that an uninstalled id can be installed
// again.
TEST_F(ProjectRemovalTest, UninstallStopsServicesRemovesTreesAndKeepsDataUnlessAsked) {
  for (const bool delete_data : {false, true}) {
    SCOPED_TRACE(delete_data);
    const records::Project p = Install("demo");
    PutText(p.data_dir + "/models/a.bin", "weights");
    PutText(p.cache_dir + "/pip/x", "cached");
    auto [instance, err] = services::StartService(*rt_, kRemovalCtx, "demo", "web");
    PLUVO_ASSERT_OK(err);

    const records::Installation done = Remove("demo", {.delete_data = delete_data});
    ASSERT_EQ(done.state, "succeeded") << done.error;
    EXPECT_EQ(done.kind, "uninstall");
    EXPECT_EQ(done.progress.message, "卸载完成");
    EXPECT_EQ(done.steps.back().title, "完成卸载");
    EXPECT_TRUE(Logged(done, "已停止服务 " + instance.id));
    EXPECT_TRUE(Logged(done, "项目程序目录已移至待清理区"));
    EXPECT_TRUE(Logged(done, "程序文件和项目专用运行环境已清理"));
    Result<records::Project> gone = records::GetProject(*rt_, kRemovalCtx, "demo");
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(Is(gone.error(), handle::ErrNotFound()));
    EXPECT_FALSE(fs::exists(p.root_dir));
    EXPECT_FALSE(fs::exists(p.cache_dir));
    // Compares two booleans: the file must exist when delete_data is false and be gone when it is
    // true.
    EXPECT_EQ(fs::exists(p.data_dir + "/models/a.bin"), !delete_data);
    EXPECT_FALSE(fs::exists(Journal("demo")));
    EXPECT_TRUE(fs::is_empty(rt_->workspace().projects()));
    Result<store::ServiceRecord> row = rt_->state().GetService(kRemovalCtx, instance.id);
    EXPECT_FALSE(row.ok());  // the services rows go with the project
    // Clears the data the first round kept, so the second starts without it; after the second
    // round the path is already gone, which remove_all accepts.
    fs::remove_all(p.data_dir);
  }
}

// Asks for data deletion on purpose: even then the source and data under "mine", outside the
// workspace, have to survive. Only the project's own directory inside the workspace goes.
TEST_F(ProjectRemovalTest, DetachLeavesTheExternalSourceAndDataAlone) {
  const std::string source = dir_.Join("mine/src"), data = dir_.Join("mine/data");
  PutText(source + "/app.py", "print(1)\n");
  PutText(data + "/keep.txt", "keep");
  fs::create_directories(rt_->workspace().ProjectDir("ext"));
  PLUVO_ASSERT_OK(rt_->state().CreateProject(
      kRemovalCtx, {.id = "ext",
                    .repository = source,
                    .revision = "external",
                    .ecosystem = "external",
                    .state = "ready",
                    .relative_dir = "projects/ext",
                    .data_relative_dir = "data/ext",
                    .spec_json = R"({"environment":"native","adapter":{},"sourceKind":"external",)"
                                 R"("externalSource":")" +
                                 source + R"(","externalData":")" + data + R"("})"}));
  const records::Installation done = Remove("ext", {.delete_data = true});
  ASSERT_EQ(done.state, "succeeded") << done.error;
  EXPECT_EQ(done.kind, "detach");
  EXPECT_EQ(done.progress.message, "解除关联完成");
  EXPECT_EQ(done.history.front().message, "正在检查本地源码关联");
  EXPECT_EQ(done.steps.back().title, "完成解除关联");
  EXPECT_EQ(GetText(source + "/app.py"), "print(1)\n");
  EXPECT_EQ(GetText(data + "/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(rt_->workspace().ProjectDir("ext")));
}

// A missing program tree must not count as a failure, or the row could never be removed. This goes
// through the direct call, which has no observers.
TEST_F(ProjectRemovalTest, ATreeDeletedByHandStillLetsTheRowGo) {
  const records::Project p = Install("demo");
  fs::remove_all(p.root_dir);
  PLUVO_EXPECT_OK(RemoveProject(*rt_, kRemovalCtx, "demo", {}));
  EXPECT_FALSE(records::GetProject(*rt_, kRemovalCtx, "demo").ok());
  EXPECT_FALSE(fs::exists(Journal("demo")));
}

TEST_F(ProjectRemovalTest, AFailedRowDeletePutsTheTreeBackAndLeavesNoJournal) {
  const records::Project p = Install("demo");
  const std::string db = rt_->workspace().state() + "/runtime.db";
  // The trigger is stored in the database itself, so it also binds the runtime's own connection.
  // It makes the row delete fail after the tree has been moved aside, which is the moment the
  // rollback has to handle. The sqlite3 command must be on the PATH.
  ASSERT_EQ(std::system(("sqlite3 '" + db +
                         "' \"CREATE TRIGGER keep_projects BEFORE DELETE ON projects "
                         "BEGIN SELECT RAISE(ABORT, 'projects are kept'); END;\"")
                            .c_str()),
            0);
  const records::Installation done = Remove("demo");
  EXPECT_EQ(done.state, "failed");
  EXPECT_NE(done.error.find("projects are kept"), std::string::npos) << done.error;
  // Looking for a file inside the tree shows that the contents came back, not just a directory of
  // that name.
  EXPECT_TRUE(fs::exists(p.root_dir + "/receipt.json"));
  EXPECT_FALSE(fs::exists(Journal("demo")));
  PLUVO_EXPECT_OK(records::GetProject(*rt_, kRemovalCtx, "demo"));
}

TEST_F(ProjectRemovalTest, RefusesBeforeStartingAndCancelsWhileWaitingForTheLock) {
  struct Case {
    std::string id;
    std::string want;
  };
  for (const Case& c :
       {Case{"-bad", R"(invalid project id "-bad")"}, Case{"absent", "not found"}}) {
    Result<records::Installation> refused = StartProjectRemoval(*rt_, *ops_, catalog_, c.id, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), c.want);
  }
  // An empty list proves that the refused calls registered no operation at all.
  EXPECT_TRUE(ops_->ListInstallations().empty());

  const records::Project p = Install("demo");
  // While the test holds the project's lock the removal cannot get past its own locking, so the
  // cancel arrives before anything is stopped or moved.
  Result<syncutil::Keyed::Release> held = rt_->locks().Lock(kRemovalCtx, "demo", true);
  PLUVO_ASSERT_OK(held);
  Result<records::Installation> started = StartProjectRemoval(*rt_, *ops_, catalog_, "demo", {});
  PLUVO_ASSERT_OK(started);
  PLUVO_ASSERT_OK(ops_->CancelInstallation(started->id));
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kRemovalCtx, started->id));
  EXPECT_EQ(ops_->GetInstallation(started->id)->state, "canceled");
  (*held)();
  PLUVO_EXPECT_OK(records::GetProject(*rt_, kRemovalCtx, "demo"));
  EXPECT_TRUE(fs::exists(p.root_dir));
}

}  // namespace
}  // namespace pluvo::runtime::catalog
