/*
 * Runs the manager's plug-in catalogs against a real LocalRuntime in a temporary workspace, with a
 * script standing in for the service supervisor. The helpers write catalog entries to disk, and
 * the tests register them, install or use a resource, and check who is refused meanwhile. Where
 * timing matters a fifo holds an installation open until a line is written, so the states in
 * between can be observed without sleeping. Admissions, users and changes are all counted, and the
 * tests show that each is given back on success, on refusal and on close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/catalog/open.h"
#include "packages/runtime/install/pipeline.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"
#include "services/server/internal/service/pluginstore/tool_runtime_resources.h"
#include "services/server/internal/service/runtimemanager/local_runtime.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace fs = std::filesystem;
namespace mp = ::pluvo::service::pluginstore;

namespace rt = ::pluvo::runtime;

const Context kPluginCtx = Context::Background();

// Creates missing parent directories and truncates an existing file, so a test can write the same
// entry again to play an updated plug-in.
void WritePluginFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A catalog entry "id" of a plug-in's runtime catalog at root.
void PluginEntry(const std::string& root, const std::string& id, const std::string& runtime_id) {
  // The directory name and the "id" field come from the same argument, as the manager requires
  // them to agree when it resolves an action.
  WritePluginFile(root + "/" + id + "/project.json",
                  R"({"id":")" + id + R"(","runtimeProjectId":")" + runtime_id +
                      R"(","name":"Tool","version":"1","repository":"https://example.org/t.git",)"
                      R"("primaryService":"web"})");
  WritePluginFile(root + "/" + id + "/adapter.json",
                  R"({"services":{"web":{"command":{"executable":"serve"}}}})");
}

// A process-compose stand-in at path, which supervises services as child processes.
std::string FakeProcessCompose(const std::string& path) {
  // The testdata macro is a string literal, joined to its neighbours at compile time; "$@" passes
  // the supervisor's arguments on unchanged.
  WritePluginFile(path, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                        "/fake-process-compose.py' \"$@\"\n");
  // The stream creates a plain file without execute permission, and the runtime has to be able to
  // run it.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A failed open is recorded as a test failure and gives null, so callers assert on the pointer
// before using it.
std::shared_ptr<LocalRuntime> OpenLocal(const std::string& dir, const std::string& compose = "") {
  Result<runtime::catalog::OpenedRuntime> opened =
      runtime::catalog::OpenRuntime({.workspace_dir = dir, .process_compose_binary = compose});
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().Message());
  return opened.ok() ? LocalRuntime::Make(std::move(*opened)) : nullptr;
}

// A failed listing becomes one entry starting with "error: ", so it can't pass for an empty
// catalog and the message shows up in the comparison.
std::vector<std::string> CatalogIds(access::ManagedRuntime& rt) {
  Result<std::vector<runtime::catalog::CatalogProject>> listed = rt.ListCatalogProjects(kPluginCtx);
  if (!listed.ok()) return {"error: " + listed.error().Message()};
  std::vector<std::string> out;
  for (const auto& p : *listed) out.push_back(p.id);
  return out;
}

std::string ErrText(const Error& err) { return err ? err.Message() : "(ok)"; }

// A runtime with none of the optional abilities (no catalog registry, no installation
// waiting); every operation fails.
class BareRuntime final : public access::ManagedRuntime {
 public:
  Result<rt::records::Installation> CancelInstallation(std::string_view) override {
    return Error("unused");
  }
  Result<rt::records::Installation> GetInstallation(std::string_view) override {
    return Error("unused");
  }
  Result<rt::records::Project> GetProject(const Context&, std::string_view) override {
    return Error("unused");
  }
  Result<std::vector<rt::catalog::CatalogProject>> ListCatalogProjects(const Context&) override {
    return Error("unused");
  }
  Result<std::vector<rt::services::ServiceInstance>> ListServiceInstances(const Context&) override {
    return Error("unused");
  }
  Result<rt::runner::Command> ResolveActionCommand(const Context&, std::string_view,
                                                   std::string_view) override {
    return Error("unused");
  }
  std::pair<rt::actions::RunResult, Error> RunAction(const Context&, std::string_view,
                                                     std::string_view,
                                                     rt::actions::ActionRequest) override {
    return {{}, Error("unused")};
  }
  Result<rt::records::Installation> StartCatalogInstallation(std::string_view) override {
    return Error("unused");
  }
  Result<rt::records::Installation> StartProjectRemoval(
      std::string_view, rt::catalog::RemoveProjectOptions) override {
    return Error("unused");
  }
  std::pair<rt::services::ServiceInstance, Error> StartService(const Context&, std::string_view,
                                                               std::string_view) override {
    return {{}, Error("unused")};
  }
  Error StopService(const Context&, std::string_view) override { return Error("unused"); }
  Result<rt::records::Adapter> UpdateProjectAdapter(const Context&, std::string_view,
                                                    rt::records::Adapter) override {
    return Error("unused");
  }
};

// Gives each test a manager over a LocalRuntime in its own directory. The directory is declared
// first and so destroyed last, after the manager and the runtime that work in it.
class PluginCatalogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = OpenLocal(dir_.Join("rt"), FakeProcessCompose(dir_.Join("process-compose")));
    ASSERT_NE(local_, nullptr);
    // The runtime is shared with the manager, so tests can look at it directly through local_ to
    // see what the manager did to it.
    manager_ = std::make_shared<Manager>(nullptr, local_);
  }
  // Tests that close the manager themselves come through here a second time; a repeated Close
  // answers the first result again, so this still succeeds.
  void TearDown() override { PLUVO_EXPECT_OK(manager_->Close(kPluginCtx)); }

  testsupport::TempDir dir_;
  std::shared_ptr<LocalRuntime> local_;
  std::shared_ptr<Manager> manager_;
};

// Follows the path a package manager takes, through functions bound to the manager, instead of
// calling the manager's own methods.
TEST_F(PluginCatalogsTest, APackageManagerBoundToTheManagerRegistersAPluginsRuntimeCatalog) {
  const std::string package = dir_.Join("package");
  PluginEntry(package + "/runtime", "comfy", "acme.res.comfy");
  mp::Installation record =
      mp::testing::ToolPluginRecord("acme.res", {mp::testing::FixtureTool("a")}, {}, package);
  // The catalog path is relative to the package, so "runtime" stands for the package/runtime
  // directory written above.
  record.manifest.contributions->agent->tools->runtime =
      modelplugins::pluginapi::ToolRuntimeResources{.catalog_path = "runtime",
                                                    .project_ids = {"comfy"}};
  // Binding yields a function that takes the installation record; the result of that second call
  // is the one checked.
  PLUVO_ASSERT_OK(mp::RegisterToolResources(manager_)(record));
  EXPECT_EQ(CatalogIds(*local_), std::vector<std::string>{"comfy"});
  EXPECT_EQ(manager_->PluginResourceOwner("comfy"), "acme.res");
  // An id that no snapshot contains gives an empty owner, not an error.
  EXPECT_EQ(manager_->PluginResourceOwner("other"), "");

  // The manager reads its own snapshot, not the package's files.
  fs::remove_all(package);
  // Built after the package is gone, so "comfy" can only come from the snapshot; the two JSON
  // files beside it belong to the root catalog.
  Result<std::shared_ptr<const catalog::Tree>> all = manager_->PluginCatalogFS();
  PLUVO_ASSERT_OK(all);
  Result<std::vector<catalog::TreeEntry>> top = (*all)->ReadDir(".");
  PLUVO_ASSERT_OK(top);
  std::vector<std::string> names;
  for (const auto& e : *top) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"comfy", "download-sources.json",
                                             "runtime-source-settings.json"}));
  // The name alone would show only the directory; reading a file below it shows that the contents
  // were copied too.
  PLUVO_EXPECT_OK((*all)->ReadFile("comfy/adapter.json"));

  // Takes the same record as the registration, which tells it whose catalog to drop.
  PLUVO_ASSERT_OK(mp::UnregisterToolResources(manager_)(kPluginCtx, record));
  EXPECT_TRUE(CatalogIds(*local_).empty());
  EXPECT_EQ(manager_->PluginResourceOwner("comfy"), "");
}

// Both bad directories are offered under the id of a plug-in that is already registered, so a
// refusal that had touched the old entry would show in the checks after it.
TEST_F(PluginCatalogsTest, RefusedContributionsLeaveTheEarlierCatalogRegistered) {
  const std::string good = dir_.Join("good");
  PluginEntry(good, "comfy", "acme.comfy");
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", good));

  const std::string linked = dir_.Join("linked");
  PluginEntry(linked, "comfy", "acme.comfy");
  // The link points to a harmless file in the same entry, so it is refused for being a link and
  // not for where it leads.
  fs::create_symlink("adapter.json", linked + "/comfy/extra.json");
  const std::string many = dir_.Join("many");
  // Entries e0 to e64 make 65 projects, one more than the 64 allowed.
  for (int i = 0; i < 65; ++i)
    PluginEntry(many, "e" + std::to_string(i), "acme.e" + std::to_string(i));
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {linked, "unsafe catalog resource"},
      {many, "catalog contribution must contain one to 64 projects"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(manager_->RegisterPluginCatalog(kPluginCtx, "acme", c.dir)), c.want);
    // Checked on both sides: the runtime still lists the earlier project, and the manager still
    // names its owner.
    EXPECT_EQ(CatalogIds(*local_), std::vector<std::string>{"comfy"});
    EXPECT_EQ(manager_->PluginResourceOwner("comfy"), "acme");
  }

  // The directory itself is good, so the refusal comes only from the missing runtime.
  Manager without_runtime(nullptr, nullptr);
  EXPECT_EQ(ErrText(without_runtime.RegisterPluginCatalog(kPluginCtx, "acme", good)),
            "runtime is unavailable: pluvo-server 未能初始化 Runtime");
}

// Users and changes exclude each other, and either one keeps the catalog from being unregistered.
TEST_F(PluginCatalogsTest, AResourceChangesOnlyWhileNobodyUsesItAndBlocksUnregistering) {
  const std::string src = dir_.Join("src");
  PluginEntry(src, "comfy", "acme.comfy");
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", src));
  const std::string in_use =
      "工具正在使用此运行环境，请等待任务结束 / Runtime is in use; wait for active tasks";

  // A user refuses a change; a change refuses users and a second change.
  Result<Release> user = manager_->UsePluginResource("comfy");
  PLUVO_ASSERT_OK(user);
  Result<Release> refused = manager_->BeginPluginResourceChange("comfy");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), in_use);
  // The user alone is enough to block the removal, even though no service is running.
  EXPECT_EQ(ErrText(manager_->UnregisterPluginCatalog(kPluginCtx, "acme")),
            "plugin resource is still in use");
  (*user)();
  (*user)();  // once only

  // Granted only because the count is back to zero after the doubled release above.
  Result<Release> change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  // The same text as for a user: a change does not tell its caller which of the two is in the way.
  EXPECT_EQ(manager_->BeginPluginResourceChange("comfy").error().Message(), in_use);
  EXPECT_EQ(manager_->UsePluginResource("comfy").error().Message(),
            "plugin runtime is being changed");
  // Unregistering while the resource installs is refused and keeps the catalog.
  EXPECT_EQ(ErrText(manager_->UnregisterPluginCatalog(kPluginCtx, "acme")),
            "plugin resource is still in use");
  // The refusal comes before the runtime is touched, so its catalog still has the project.
  EXPECT_EQ(CatalogIds(*local_), std::vector<std::string>{"comfy"});
  (*change)();
  // Succeeds as soon as the change is released, with no other step in between.
  PLUVO_ASSERT_OK(manager_->UnregisterPluginCatalog(kPluginCtx, "acme"));
  EXPECT_TRUE(CatalogIds(*local_).empty());
  // A plug-in that never registered is no error.
  PLUVO_EXPECT_OK(manager_->UnregisterPluginCatalog(kPluginCtx, "nobody"));
}

// A runtime that is to replace the current one has to know the plug-in projects first, and it gets
// them from the manager's snapshots.
TEST_F(PluginCatalogsTest, AReplacementRuntimeGetsEveryKeptSnapshotAgain) {
  const std::string a = dir_.Join("a");
  const std::string b = dir_.Join("b");
  PluginEntry(a, "alpha", "a.alpha");
  PluginEntry(b, "beta", "b.beta");
  // Registered as b and then a; the replacement lists alpha before beta all the same.
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "b", b));
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "a", a));
  // With both sources gone, the replacement can be filled only from what the manager kept.
  fs::remove_all(a);
  fs::remove_all(b);

  // A workspace of its own, so nothing registered with the first runtime can be found there.
  std::shared_ptr<LocalRuntime> replacement = OpenLocal(dir_.Join("rt2"));
  ASSERT_NE(replacement, nullptr);
  PLUVO_ASSERT_OK(manager_->PrepareRuntimeCatalogs(kPluginCtx, *replacement));
  EXPECT_EQ(CatalogIds(*replacement), (std::vector<std::string>{"alpha", "beta"}));
  // Preparing a runtime does not hand it to the manager, so the test closes it itself.
  PLUVO_EXPECT_OK(replacement->Close());

  // A runtime that cannot take contributions is refused while any is kept.
  Manager bare(nullptr, nullptr);
  // Has no catalog registry, so the cast inside the manager gives null.
  BareRuntime no_registry;
  PLUVO_EXPECT_OK(bare.PrepareRuntimeCatalogs(kPluginCtx, no_registry));  // nothing kept
  EXPECT_EQ(ErrText(manager_->PrepareRuntimeCatalogs(kPluginCtx, no_registry)),
            "replacement Runtime does not support plugin resources");
}

// One service runs for the plug-in's project and one for a project of no plug-in. Unregistering
// must stop the first, leave the second, and keep the installed project itself.
TEST_F(PluginCatalogsTest, UnregisteringStopsTheServicesOfThePluginsProjectsAndKeepsThemInstalled) {
  const std::string compose = dir_.Join("process-compose");
  WritePluginFile(compose, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                           "/fake-process-compose.py' \"$@\"\n");
  fs::permissions(compose, fs::perms::owner_all);
  // Uses a separate workspace and a manager of its own instead of the fixture's, so only the two
  // services started here can appear in the listing.
  Result<runtime::catalog::OpenedRuntime> opened = runtime::catalog::OpenRuntime(
      {.workspace_dir = dir_.Join("supervised"), .process_compose_binary = compose});
  PLUVO_ASSERT_OK(opened);
  auto local = LocalRuntime::Make(std::move(*opened));
  Manager manager(nullptr, local);

  const std::string source = dir_.Join("source");
  WritePluginFile(source + "/app.py", "print(1)\n");
  WritePluginFile(source + "/.tool-versions", "python 3.12\n");
  // The service sleeps for 300 seconds, so one that is gone from the listing was stopped and did
  // not just finish.
  const std::string adapter =
      R"({"services":{"web":{"command":{"executable":"sleep","args":["300"]}}}})";
  const std::string plugin = dir_.Join("plugin");
  // The catalog id "comfy" and the runtime project id "acme.comfy" differ on purpose: services are
  // recorded under the second, and the manager has to translate.
  WritePluginFile(plugin + "/comfy/project.json",
                  R"({"id":"comfy","runtimeProjectId":"acme.comfy","name":"C","version":"1",)"
                  R"("repository":")" +
                      source +
                      R"(","environment":"native","install":[],)"
                      R"("primaryService":"web"})");
  WritePluginFile(plugin + "/comfy/adapter.json", adapter);
  PLUVO_ASSERT_OK(manager.RegisterPluginCatalog(kPluginCtx, "acme", plugin));
  // Goes straight to the runtime and not through StartResourceInstallation, so no plug-in
  // admission is needed and the manager counts no change.
  Result<rt::records::Installation> started = local->StartCatalogInstallation("comfy");
  PLUVO_ASSERT_OK(started);
  // Services can be started only once the project is installed, so the test waits here.
  PLUVO_ASSERT_OK(local->WaitInstallation(kPluginCtx, started->id));
  // The end state is checked as well as the wait, and the installation's own error is printed if
  // it failed.
  ASSERT_EQ(local->GetInstallation(started->id)->state, "succeeded")
      << local->GetInstallation(started->id)->error;
  // A project of no plug-in keeps running.
  Result<rt::records::Project> other = rt::install::InstallRepository(
      local->runtime(), kPluginCtx,
      {.id = "other",
       .repository = source,
       .environment = "native",
       .install = std::vector<rt::records::Command>{},
       .adapter = {.services = {{"web", {.command = {.executable = "sleep", .args = {"300"}}}}}}});
  // Installed through the repository path with an adapter given in code, so no catalog entry and
  // no plug-in stands behind it.
  PLUVO_ASSERT_OK(other);
  for (const char* project : {"acme.comfy", "other"}) {
    auto [instance, err] = local->StartService(kPluginCtx, project, "web");
    PLUVO_ASSERT_OK(err);
  }

  PLUVO_ASSERT_OK(manager.UnregisterPluginCatalog(kPluginCtx, "acme"));
  Result<std::vector<rt::services::ServiceInstance>> live = local->ListServiceInstances(kPluginCtx);
  PLUVO_ASSERT_OK(live);
  // Two services were started, and one is left.
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].project_id, "other");
  // Only the catalog entry is removed; the installed project can still be found by its runtime id.
  PLUVO_EXPECT_OK(local->GetProject(kPluginCtx, "acme.comfy"));
  EXPECT_TRUE(CatalogIds(*local).empty());
  PLUVO_EXPECT_OK(manager.Close(kPluginCtx));
}

// A plug-in catalog at dir whose resource "comfy" installs natively from a local source;
// with a fifo, installing waits until a line is written to it. The web service sleeps and
// the "mcp" action names a tool server command.
void InstallablePlugin(const std::string& dir, const std::string& source, const std::string& fifo,
                       const std::string& adapter) {
  WritePluginFile(source + "/app.py", "print(1)\n");
  WritePluginFile(source + "/.tool-versions", "python 3.12\n");
  // Without a fifo the install list is empty and the installation has nothing to wait for. With
  // one, the shell blocks on opening the fifo until a writer appears, so the test decides when the
  // installation can end.
  const std::string install =
      fifo.empty() ? "[]"
                   : R"([{"executable":"sh","args":["-c","read line < ')" + fifo + R"('"]}])";
  WritePluginFile(dir + "/comfy/project.json",
                  R"({"id":"comfy","runtimeProjectId":"acme.comfy","name":"C","version":"1",)"
                  R"("repository":")" +
                      source + R"(","environment":"native","install":)" + install +
                      R"(,"primaryService":"web"})");
  WritePluginFile(dir + "/comfy/adapter.json", adapter);
}

// The arguments, the environment entry and the executable of "mcp" are checked against the
// resolved command later, so they have to change together with those expectations.
const std::string kToolAdapter =
    R"({"services":{"web":{"command":{"executable":"sleep","args":["300"]}}},)"
    R"("actions":{"mcp":{"executable":"python3","args":["mcp.py","--stdio"],)"
    R"("env":{"MODE":"tools"},"timeout":"5s"}}})";

// Counts the plug-in admissions the manager holds.
struct Admissions {
  // How many admissions are out at the moment; it must come back to zero after every refusal and
  // at the end of an installation.
  std::atomic<int> held{0};
  // Only ever goes up, so it tells an admission given and returned from one that was not asked
  // for.
  std::atomic<int> given{0};
  // When set, every request is refused with this error and nothing is counted.
  Error refuse;
  // The function refers to this object and reads refuse on every call, so changing the field
  // affects an admission already bound. The object has to outlive the calls and their releases.
  Manager::PluginAdmission Func() {
    return [this](std::string_view plugin) -> Result<Release> {
      if (refuse) return refuse;
      EXPECT_EQ(plugin, "acme");
      ++held;
      ++given;
      // Each admission has its own flag, so running its release twice lowers held only once.
      auto once = std::make_shared<std::atomic<bool>>(false);
      return Release([this, once] {
        if (!once->exchange(true)) --held;
      });
    };
  }
};

// Opening a fifo for writing blocks until a reader has it open, so this also waits for the install
// command to get that far. The temporary stream closes it again at the end of the statement.
void WriteLine(const std::string& fifo) { std::ofstream(fifo) << "go\n"; }

// Goes through StartResourceInstallation from the outside in: no owner, no admission bound,
// admission refused, the later refusals, and at last an installation held open by the fifo.
TEST_F(PluginCatalogsTest,
       APluginResourceInstallationKeepsItsPluginAdmittedAndTheResourceChanging) {
  const std::string plugin = dir_.Join("plugin");
  const std::string fifo = dir_.Join("install.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  InstallablePlugin(plugin, dir_.Join("source"), fifo, kToolAdapter);
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", plugin));
  const std::string in_use =
      "工具正在使用此运行环境，请等待任务结束 / Runtime is in use; wait for active tasks";
  // Counts how often a start function really runs, which shows that the refusals below happen
  // before anything is started.
  int starts = 0;
  auto install = [&]() -> Result<rt::records::Installation> {
    ++starts;
    return local_->StartCatalogInstallation("comfy");
  };
  // Counts as a start too, but leaves no installation behind for anyone to wait for.
  auto failing = [&]() -> Result<rt::records::Installation> {
    ++starts;
    return Error("start failed");
  };

  // A project of no plug-in starts at once, without any admission.
  Result<rt::records::Installation> direct =
      manager_->StartResourceInstallation(kPluginCtx, "other", local_, failing);
  // No admission is bound yet, so reaching the start function at all shows that none was asked
  // for.
  EXPECT_EQ(direct.ok() ? "(ok)" : direct.error().Message(), "start failed");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(
      manager_->StartResourceInstallation(kPluginCtx, "comfy", local_, install).error().Message(),
      "plugin admission unavailable");

  Admissions admissions;
  admissions.refuse = Error("请先安装并启用插件 / Install and enable the plugin first");
  manager_->BindPluginAdmission(admissions.Func());
  // The plug-in's own refusal reaches the caller word for word.
  EXPECT_EQ(
      manager_->StartResourceInstallation(kPluginCtx, "comfy", local_, install).error().Message(),
      admissions.refuse.Message());
  // The bound function sees the cleared error at its next call, so it need not be bound again.
  admissions.refuse = Error();

  // Every refusal after the admission gives it back and leaves the resource free.
  Result<Release> user = manager_->UsePluginResource("comfy");
  // Held across the first case of the table and released just before the second.
  PLUVO_ASSERT_OK(user);
  auto [ended, cancel] = WithCancel(kPluginCtx);
  // Stands for a request whose caller has gone away before the installation was started.
  cancel();
  BareRuntime cannot_wait;
  // The label doubles as the condition for the extra steps in the loop, so renaming a case means
  // changing the comparisons there.
  struct Refusal {
    const char* what;
    std::function<Result<rt::records::Installation>()> call;
    std::string want;
  };
  const Refusal refusals[] = {
      {"in use",
       [&] { return manager_->StartResourceInstallation(kPluginCtx, "comfy", local_, install); },
       in_use},
      {"no waiting",
       [&] {
         // The object lives on the stack, so the shared pointer gets a deleter that does nothing.
         return manager_->StartResourceInstallation(
             kPluginCtx, "comfy",
             std::shared_ptr<access::ManagedRuntime>(&cannot_wait, [](auto*) {}), install);
       },
       "Runtime cannot wait for plugin resources"},
      {"caller gone",
       [&] { return manager_->StartResourceInstallation(ended, "comfy", local_, install); },
       ErrCanceled().Message()},
      {"start fails",
       [&] { return manager_->StartResourceInstallation(kPluginCtx, "comfy", local_, failing); },
       "start failed"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // The cases after "in use" have to get past the change mark, which the user would refuse.
    if (std::string_view(r.what) == "no waiting") (*user)();
    Result<rt::records::Installation> got = r.call();
    EXPECT_EQ(got.ok() ? "(ok)" : got.error().Message(), r.want);
    // Each call was admitted before it was refused, so zero means that the admission was given
    // back.
    EXPECT_EQ(admissions.held, 0);
    // In the first case the user is still held, and a change would rightly be refused.
    if (std::string_view(r.what) != "in use") {
      Result<Release> change = manager_->BeginPluginResourceChange("comfy");
      PLUVO_ASSERT_OK(change);
      (*change)();
    }
  }
  EXPECT_EQ(starts, 2);  // the direct one and the failing one

  // Returns while the install command is still blocked on the fifo; the checks that follow look at
  // that moment.
  Result<rt::records::Installation> started =
      manager_->StartResourceInstallation(kPluginCtx, "comfy", local_, install);
  PLUVO_ASSERT_OK(started);
  EXPECT_EQ(admissions.held, 1);
  EXPECT_EQ(manager_->BeginPluginResourceChange("comfy").error().Message(), in_use);
  // An installation counts as a change of the resource, so no tool can begin to use it half
  // installed.
  EXPECT_EQ(manager_->UsePluginResource("comfy").error().Message(),
            "plugin runtime is being changed");
  EXPECT_EQ(ErrText(manager_->UnregisterPluginCatalog(kPluginCtx, "acme")),
            "plugin resource is still in use");

  // Lets the install command read its line and end.
  WriteLine(fifo);
  // The admission is given back by the thread watching the installation, so the test has to poll
  // for it.
  PLUVO_EXPECT_EVENTUALLY(admissions.held == 0);
  // Needs no polling: the watching thread gives the admission back only after its wait for the
  // installation has ended.
  EXPECT_EQ(local_->GetInstallation(started->id)->state, "succeeded")
      << local_->GetInstallation(started->id)->error;
  auto [instance, err] = local_->StartService(kPluginCtx, "acme.comfy", "web");
  PLUVO_ASSERT_OK(err);
  // The change ends before the admission is given back, so with held at zero the resource no
  // longer blocks this call.
  PLUVO_ASSERT_OK(manager_->UnregisterPluginCatalog(kPluginCtx, "acme"));
  Result<std::vector<rt::services::ServiceInstance>> live =
      local_->ListServiceInstances(kPluginCtx);
  PLUVO_ASSERT_OK(live);
  // Stopped instances may still be listed; what matters is that none of them is running.
  for (const auto& i : *live) EXPECT_NE(i.state, "running") << i.id;
}

// Nothing ever writes to the fifo, so the installation can end only by being cancelled.
TEST_F(PluginCatalogsTest, ClosingTheManagerCancelsAPluginResourceInstallationAndWaitsForIt) {
  const std::string plugin = dir_.Join("plugin");
  const std::string fifo = dir_.Join("install.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  InstallablePlugin(plugin, dir_.Join("source"), fifo, kToolAdapter);
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", plugin));
  Admissions admissions;
  manager_->BindPluginAdmission(admissions.Func());
  Result<rt::records::Installation> started = manager_->StartResourceInstallation(
      kPluginCtx, "comfy", local_, [&] { return local_->StartCatalogInstallation("comfy"); });
  PLUVO_ASSERT_OK(started);

  // Ends the context of the use that the watching thread holds; the thread then cancels the
  // installation, waits for it and releases. Close returns only after that.
  PLUVO_ASSERT_OK(manager_->Close(kPluginCtx));
  // Checked without polling, because the thread gives the admission back before it releases the
  // use that Close waits for.
  EXPECT_EQ(admissions.held, 0);
  // Shows that the zero above comes from an admission given and returned.
  EXPECT_EQ(admissions.given, 1);
}

// Shows the refusals first, then that failures leave no user behind, and last that a granted
// action keeps the resource and the manager busy until it is released.
TEST_F(PluginCatalogsTest, APluginRuntimeActionCountsAUserOfTheResourceUntilItsRelease) {
  const std::string plugin = dir_.Join("plugin");
  // Without a fifo the installation runs to its end on its own.
  InstallablePlugin(plugin, dir_.Join("source"), "", kToolAdapter);
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", plugin));
  Result<rt::records::Installation> installed = local_->StartCatalogInstallation("comfy");
  PLUVO_ASSERT_OK(installed);
  PLUVO_ASSERT_OK(local_->WaitInstallation(kPluginCtx, installed->id));
  ASSERT_EQ(local_->GetInstallation(installed->id)->state, "succeeded")
      << local_->GetInstallation(installed->id)->error;
  const std::string in_use =
      "工具正在使用此运行环境，请等待任务结束 / Runtime is in use; wait for active tasks";

  // Held during the table so that its last case has a change to meet.
  Result<Release> change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  struct Refusal {
    std::string plugin, resource, action, want;
  };
  // The first three fail on the plug-in or the resource path before the resource's state is looked
  // at, so the change held here does not alter their text. Only the last gets as far as the
  // change.
  const Refusal refusals[] = {
      {"nobody", "comfy", "mcp", "plugin resource unavailable"},
      {"acme", "../comfy", "mcp", "plugin resource unavailable"},
      {"acme", ".", "mcp", "plugin resource unavailable"},
      {"acme", "comfy", "mcp", "plugin runtime is being changed"},
  };
  for (const Refusal& r : refusals) {
    Result<mp::ToolRuntimeUse> got =
        manager_->AcquirePluginRuntimeAction(kPluginCtx, r.plugin, r.resource, r.action);
    EXPECT_EQ(got.ok() ? "(ok)" : got.error().Message(), r.want) << r.resource;
  }
  (*change)();
  // A failure after counting the user gives it back.
  EXPECT_FALSE(manager_->AcquirePluginRuntimeAction(kPluginCtx, "acme", "comfy", "nope").ok());
  // "ghost" is a well-formed id, so it is counted too and fails when its project.json can't be
  // read.
  EXPECT_FALSE(manager_->AcquirePluginRuntimeAction(kPluginCtx, "acme", "ghost", "mcp").ok());
  // One user left behind by either failure would refuse this change.
  change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  (*change)();

  Result<mp::ToolRuntimeUse> use =
      manager_->AcquirePluginRuntimeAction(kPluginCtx, "acme", "comfy", "mcp");
  PLUVO_ASSERT_OK(use);
  EXPECT_EQ(use->command.args, (std::vector<std::string>{"mcp.py", "--stdio"}));
  EXPECT_EQ(use->command.env.at("MODE"), "tools");
  // Looks for the name inside the path, since the resolved executable may be a full path and not
  // the bare name from the adapter.
  EXPECT_NE(use->command.executable.find("python3"), std::string::npos) << use->command.executable;
  // The action holds the resource as a user although no process has been started from the command.
  EXPECT_EQ(manager_->BeginPluginResourceChange("comfy").error().Message(), in_use);
  EXPECT_EQ(ErrText(manager_->UnregisterPluginCatalog(kPluginCtx, "acme")),
            "plugin resource is still in use");
  use->release();
  use->release();  // once only
  change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  (*change)();

  // Closing ends the command's context and waits for its release.
  use = manager_->AcquirePluginRuntimeAction(kPluginCtx, "acme", "comfy", "mcp");
  PLUVO_ASSERT_OK(use);
  std::atomic<bool> released{false};
  // Close blocks the test's own thread until the use is released, so another thread has to hold
  // and release it.
  std::thread holder([&] {
    use->ctx.Wait();
    // Set before the release, so Close returning while this is still false would mean that it had
    // not waited.
    released = true;
    use->release();
  });
  PLUVO_EXPECT_OK(manager_->Close(kPluginCtx));
  EXPECT_TRUE(released);
  holder.join();
}

// An installed project gets the actions of a newly shipped adapter, then the hook runs. The second
// half checks what the inspect hook's answers turn into.
TEST_F(PluginCatalogsTest, PreparingAPluginResourceAppliesItsAdapterAndRunsThePrepareHook) {
  const std::string plugin = dir_.Join("plugin");
  const std::string source = dir_.Join("source");
  InstallablePlugin(plugin, source, "", kToolAdapter);
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", plugin));
  Result<rt::records::Installation> installed = local_->StartCatalogInstallation("comfy");
  PLUVO_ASSERT_OK(installed);
  PLUVO_ASSERT_OK(local_->WaitInstallation(kPluginCtx, installed->id));
  ASSERT_EQ(local_->GetInstallation(installed->id)->state, "succeeded")
      << local_->GetInstallation(installed->id)->error;
  // The plug-in ships a new adapter; the installed project takes it when prepared.
  InstallablePlugin(plugin, source, "",
                    R"({"services":{"web":{"command":{"executable":"sleep","args":["300"]}}},)"
                    R"("actions":{"gpu":{"executable":"nvidia-smi"},"mcp":{"executable":"x"}}})");
  // The same plug-in id again, which replaces its snapshot; the installed project still has the
  // old adapter at this point.
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kPluginCtx, "acme", plugin));

  std::vector<std::string> calls;
  // Success without a value, the reply of a hook that has nothing to say. The hook below reads
  // this variable by reference, so later assignments change its reply.
  Result<std::optional<json::Raw>> answer = std::optional<json::Raw>();
  manager_->BindResourceHooks([&](const Context&, std::string_view id,
                                  std::string_view hook) -> Result<std::optional<json::Raw>> {
    // Recorded before the reply, so a refused call counts as well.
    calls.push_back(std::string(id) + ":" + std::string(hook));
    return answer;
  });
  PLUVO_ASSERT_OK(manager_->PreparePluginResource(kPluginCtx, "comfy"));
  // "gpu" exists only in the second adapter, so finding it shows that the update reached the
  // installed project.
  EXPECT_EQ(local_->GetProject(kPluginCtx, "acme.comfy")->actions,
            (std::vector<std::string>{"gpu", "mcp"}));
  // A project of no plug-in has nothing to prepare.
  PLUVO_ASSERT_OK(manager_->PreparePluginResource(kPluginCtx, "other"));
  // One call from two preparations: the project without an owner returned before the hook.
  EXPECT_EQ(calls, std::vector<std::string>{"comfy:prepare"});
  answer = Error("prepare refused");
  // The hook's error is the result of the preparation, unlike for inspecting, where errors are
  // swallowed.
  EXPECT_EQ(ErrText(manager_->PreparePluginResource(kPluginCtx, "comfy")), "prepare refused");

  struct Case {
    Result<std::optional<json::Raw>> answer;
    std::string want;
  };
  // Only the first gives a device, with its unknown field ignored. The rest are a number where a
  // string belongs, a missing field, an array instead of an object, no value and an error, and all
  // of them give an empty string.
  const Case cases[] = {
      {std::optional<json::Raw>(json::Raw(R"({"computeDevice":"cuda:0","other":1})")), "cuda:0"},
      {std::optional<json::Raw>(json::Raw(R"({"computeDevice":3})")), ""},
      {std::optional<json::Raw>(json::Raw(R"({"device":"cpu"})")), ""},
      {std::optional<json::Raw>(json::Raw(R"(["cpu"])")), ""},
      {std::optional<json::Raw>(), ""},
      {Error("inspect failed"), ""},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    EXPECT_EQ(manager_->ResourceComputeDevice(kPluginCtx, "comfy"), c.want);
  }
  // The inspection reaches the hook under the same resource id, with its own hook name.
  EXPECT_EQ(calls.back(), "comfy:inspect");
  // With no hooks bound the answer is empty too, so callers need not check first whether a hook
  // exists.
  Manager without_hooks(nullptr, local_);
  EXPECT_EQ(without_hooks.ResourceComputeDevice(kPluginCtx, "comfy"), "");
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
