/*
 * Runs the module on the database fixture of the asset library tests, once for each database
 * engine, with real repositories and local storage below one workspace directory. The tests take
 * the module through build, open, start and poll, and several set up a second module on the same
 * workspace to stand for another server instance. Plug-in work is done by a fake studio package
 * installed from an archive made in memory. The fixture closes its modules before the plug-in
 * registry they point to, and a test that makes modules of its own has to close their hosts
 * itself.
 */
#include "services/server/internal/app/generationwiring/module/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/generationwiring/module/module_test_support.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/notification_repository.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetstorage/new_storage.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"

namespace pluvo::app::generationwiring::module {
namespace {

namespace fs = std::filesystem;
namespace fake = service::generationplugins::testing;
namespace mp = service::pluginstore;
namespace gtasks = service::generation::tasks;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The maker account's credential source, with or without web generation requests.
class AccountSource : public service::generation::core::QuorvelCredentialSource {
 public:
  Result<service::generation::core::QuorvelCredential> Current(const Context&) override {
    return service::generation::core::QuorvelCredential{.access_token = "token"};
  }
  Result<service::generation::core::QuorvelCredential> RefreshRejected(const Context&,
                                                                       std::string_view) override {
    // A rejected token is answered with the same fixed one. Current ignores its context, so the
    // background one will do.
    return Current(Context::Background());
  }
};

// The added interface is what the cast in BindOnlineAccount looks for: this source passes it,
// while a plain AccountSource is turned down in web mode.
class WebAccountSource final : public AccountSource,
                               public service::generation::core::QuorvelWebGeneration {
 public:
  Error OpenWebGenerationRequest(const Context&, std::string_view, std::string_view,
                                 std::string_view, int, std::string, const httpclient::Headers&,
                                 httpclient::ResponseSink&) override {
    // An error instead of a made-up answer, so a test that did send a request would notice.
    return Error("not sent in these tests");
  }
};

// The fake studio plug-in as a package archive; released, its asynchronous tasks complete at
// once, otherwise they keep running.
std::string FakeStudioArchive(bool released = true) {
  // The package's files are read into the archive while this object lives; the returned string
  // does not depend on it.
  fake::FakeStudioPackage source;
  return mp::testing::WriteZip(
      {{.name = "manifest.json", .data = mp::testing::ReadText(source.Path("manifest.json"))},
       {.name = released ? "release" : "held", .data = ""},
       {.name = "bin/", .type = mp::testing::ZipEntry::Type::kDirectory, .mode = 0755},
       {.name = "bin/fake-studio",
        .data = mp::testing::ReadText(source.Executable()),
        .mode = 0755}});
}

class GenerationModuleTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  // A fatal failure or a skip in the base SetUp only returns from that function, so it is checked
  // here before its database and directory are used.
  void SetUp() override {
    LibraryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installed_ = mp::NewRegistry(root_, "", false, {});
    auto library = std::make_shared<service::assetcatalog::Library>(Options());
    auto store = service::assetstorage::New(
        config::assetstorage::Config{.backend = config::assetstorage::kBackendLocal}, root_);
    PLUVO_ASSERT_OK(store);
    // Held as a shared pointer because the library and its processor both work on this one
    // storage.
    std::shared_ptr<const service::assetstorage::AssetStorage> storage = std::move(store).value();
    library->ConfigureStorage(
        storage, std::make_shared<service::assetcatalog::LocalProcessor>(storage, nullptr));
    // Set before Inputs() is called, since the library factory there copies this pointer; the
    // other way round the module would be given a null library.
    media_library_ = library;
    module_ = NewModule(Inputs());
  }
  void TearDown() override {
    // Modules first: their hosts hold a plain pointer to installed_, which has to outlive them.
    // Tests that need no second module leave second_ null, and after a skipped SetUp module_ is
    // null too.
    for (const std::shared_ptr<Module>& m : {module_, second_}) {
      if (m) {
        PLUVO_EXPECT_OK(m->Close(Context::Background()));
      }
    }
    if (installed_) {
      PLUVO_EXPECT_OK(installed_->Close(Context::Background()));
    }
    LibraryTest::TearDown();
  }

  ModuleInputs Inputs() {
    // Each call makes new repositories over the same database and directories, so two modules
    // built from it share stored data but no service objects. The library is the exception: the
    // factory ignores the facade it is given and returns the fixture's one library.
    return ModuleInputs{
        .workspace_dir = root_,
        .media_dir = root_ + "/library",
        .thumbnail_dir = root_ + "/.quorvel-pluvo/cache/thumbnails",
        .preferences =
            std::make_shared<repository::generationstore::GenerationPreferenceRepository>(db_,
                                                                                          false),
        .project_preferences =
            std::make_shared<repository::generationstore::GenerationPreferenceRepository>(db_,
                                                                                          true),
        .notifications =
            std::make_shared<repository::generationstore::GenerationNotificationRepository>(db_),
        .tasks = std::make_shared<repository::generationstore::GenerationTaskRepository>(db_),
        .media_assets = std::make_shared<repository::media::MediaAssetRepository>(db_),
        .list_assets =
            std::make_shared<repository::generationstore::GenerationListAssetRepository>(db_),
        .project_assets = std::make_shared<repository::media::ProjectAssetRepository>(db_),
        .workspace = std::make_shared<repository::projects::WorkspaceRepository>(db_),
        .library = [library = media_library_](auto) { return library; },
        // Enables every provider.
        .settings = std::make_shared<const service::settings::Settings>(nullptr, nullptr),
    };
  }

  HostOptions Host() {
    // The short poll interval keeps the waits on asynchronous plug-in tasks brief. The registry is
    // passed as a plain pointer and stays owned by the fixture.
    return HostOptions{.workspace_dir = root_,
                       .providers = {.poll_interval = std::chrono::milliseconds(20),
                                     .installed = installed_.get()}};
  }
  HostDependencies Deps() {
    // Both database errors stay empty here; a test that wants one sets it on the returned value.
    return HostDependencies{.providers = {.setups = std::make_shared<testing::AcceptingSetups>()},
                            .db = db_};
  }

  // The directory is spelled out, not taken from kDataDirName, so a changed constant makes these
  // tests fail instead of moving along with it.
  std::string DataPath(const char* name) const { return root_ + "/.quorvel-pluvo/" + name; }

  std::unique_ptr<mp::Service> installed_;
  std::shared_ptr<const service::assetcatalog::Library> media_library_;
  std::shared_ptr<Module> module_;
  std::shared_ptr<Module> second_;
};

TEST_P(GenerationModuleTest, OpenHostMakesTheArtifactsAndTheLockAndASecondHostStaysUnavailable) {
  PLUVO_ASSERT_OK(module_->OpenHost(Host(), Deps()));
  ASSERT_TRUE(module_->Plugins);
  EXPECT_TRUE(fs::is_directory(DataPath(kArtifactDirName)));
  EXPECT_TRUE(fs::exists(DataPath(kExecutionLockName)));
  ASSERT_TRUE(module_->Artifacts);
  // 200 << 20 is 209,715,200 bytes, the limit handed to the store when it opened.
  EXPECT_EQ(module_->Artifacts->Maximum(), 200 << 20);
  PLUVO_ASSERT_OK(module_->StartPlugins(ctx_));

  // The first host is still open and owns the workspace's executions, which is why the second one
  // is refused. It is kept in the fixture so that TearDown closes it.
  second_ = NewModule(Inputs());
  const Error refused = second_->OpenHost(Host(), Deps());
  EXPECT_EQ(refused.Message(), "workspace plugin executions are already owned by another host");
  EXPECT_FALSE(second_->Plugins);
  // Sticky: starting answers the same error and starts nothing.
  EXPECT_EQ(second_->StartPlugins(ctx_).Message(), refused.Message());
  EXPECT_EQ(second_->PluginError.Message(), refused.Message());
}

TEST_P(GenerationModuleTest, DatabaseErrorsKeepTheHostClosed) {
  const Error gone("workspace database is gone");
  HostDependencies deps = Deps();
  // Set on the host's dependencies only: the module itself was built without a database error, so
  // what is tested is the check inside OpenHostSteps.
  deps.workspace_err = gone;
  const Error err = module_->OpenHost(Host(), deps);
  // Compared with Is and not by text, because the error has been through Join on its way out.
  EXPECT_TRUE(Is(err, gone)) << err.Message();
  EXPECT_FALSE(module_->Plugins);
  // The artifact directory is not checked: the store is opened before the database errors are
  // looked at. The lock path is set only after them.
  EXPECT_FALSE(fs::exists(DataPath(kExecutionLockName)));
  EXPECT_TRUE(Is(module_->StartPlugins(ctx_), gone));
}

TEST_P(GenerationModuleTest, MissingRepositoriesBecomeTheServicesInitialisationErrors) {
  ModuleInputs inputs = Inputs();
  inputs.tasks = nullptr;
  inputs.notifications = nullptr;
  // The global preference repository stays in place, which shows that one missing half is enough.
  inputs.project_preferences = nullptr;
  std::shared_ptr<Module> bare = NewModule(inputs);
  EXPECT_EQ(bare->Tasks->init_error().Message(), "generation task repository is nil");
  EXPECT_EQ(bare->Notifications->init_error().Message(),
            "generation notification repository is nil");
  // The preference service shows its initialisation error on the first call, so a read is needed
  // to see it.
  auto preference = bare->Preferences->GetPreference(ctx_, "studio");
  ASSERT_FALSE(preference.ok());
  EXPECT_EQ(preference.error().Message(), "generation preference repository is nil");

  // A database error is kept in place of the missing repositories' own.
  const Error gone("workspace database is gone");
  inputs.workspace_err = gone;
  bare = NewModule(inputs);
  EXPECT_TRUE(Is(bare->Tasks->init_error(), gone));
  EXPECT_TRUE(Is(bare->Notifications->init_error(), gone));
}

TEST_P(GenerationModuleTest, DownloadPathsOfTaskAssetsLieInTheServedWorkspace) {
  const Time at = Time::FromUnix(1714550400);
  // A project known only by its directory below the workspace.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO projects (id, name, relative_dir, storage_mode, "
                            "owner_account_id, created_at, updated_at) VALUES (?, 'P', ?, ?, "
                            "'', ?, ?)",
                            "rel", "projects/rel", repository::projects::kStorageModeLegacyFiles,
                            at, at)
                      .error());
  struct Asset {
    const char* id;
    std::optional<std::string> project;
    const char* rel_path;
  };
  // One asset for each way a stored path can be resolved: below the media directory, below the
  // hidden data directory, and below a project's own directory.
  for (const Asset& a : {Asset{"a-workspace", std::nullopt, "assets/a.png"},
                         Asset{"a-hidden", std::nullopt, ".quorvel-pluvo/x/b.png"},
                         Asset{"a-project", "rel", "media/c.png"}}) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO library_assets (id, project_id, kind, filename, "
                              "mime_type, size_bytes, storage_status, rel_path, "
                              "owner_account_id, created_at, updated_at) VALUES (?, ?, 'image', "
                              "'a.png', 'image/png', 1, 'ready', ?, '', ?, ?)",
                              a.id, a.project, a.rel_path, at, at)
                        .error());
  }
  gtasks::GenerationTaskRecord task{.id = "t-paths",
                                    .kind = "image",
                                    .route_id = "route",
                                    .family_id = "family",
                                    .version_id = "v1",
                                    .provider = "provider",
                                    .model = "model",
                                    .prompt = "a cat",
                                    .status = "completed"};
  for (const char* id : {"a-workspace", "a-hidden", "a-project"}) {
    task.assets.push_back({.asset_id = id, .kind = "image"});
  }
  // Slots 0, 1 and 2, in the same order as the expected paths at the end.
  for (size_t i = 0; i < task.assets.size(); ++i) task.assets[i].slot_index = i;
  PLUVO_ASSERT_OK(module_->Tasks->Upsert(task));

  // The result is a pair, the record and whether it was found, so a successful call may still have
  // no task. No download path was stored above; the ones read back are worked out from the asset
  // rows.
  auto got = module_->Tasks->Get("t-paths");
  PLUVO_ASSERT_OK(got);
  ASSERT_TRUE(got->second);
  std::vector<std::string> paths;
  for (const gtasks::GenerationAsset& asset : got->first.assets) {
    paths.push_back(asset.download_path);
  }
  // The plain path gains the media directory "library", the hidden one hangs directly below the
  // workspace root, and "media/c.png" is placed below its project's "projects/rel".
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/library/assets/a.png",
                                             root_ + "/.quorvel-pluvo/x/b.png",
                                             root_ + "/projects/rel/media/c.png"}));
}

TEST_P(GenerationModuleTest, TheWebTargetNeedsAnAccountThatSendsGatewayRequestsOverHTTPS) {
  struct Case {
    const char* name;
    std::shared_ptr<service::generation::core::QuorvelCredentialSource> source;
    std::string base_url;
    std::string want;  // empty: the host opens
  };
  // The first case opens despite plain http because without an account source nothing is bound and
  // the address is not examined. The second has a valid https address, so its failure comes from
  // the source alone. The last two differ only in the host: plain http is accepted for loopback
  // and refused for example.com.
  const Case cases[] = {
      {"no account source", nullptr, "http://example.com", ""},
      {"a source without web generation", std::make_shared<AccountSource>(), "https://gw.example",
       "web target account source cannot send web generation requests"},
      {"plain http to another host", std::make_shared<WebAccountSource>(), "http://example.com",
       "Web 生成服务远端地址必须使用 HTTPS"},
      {"plain http to loopback", std::make_shared<WebAccountSource>(), "http://127.0.0.1:9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleInputs inputs = Inputs();
    inputs.web_mode = true;
    inputs.quorvel_credentials = c.source;
    std::shared_ptr<Module> web = NewModule(inputs);
    HostOptions options = Host();
    // These hosts open without the registry of installed plug-ins, as only the online provider
    // matters here.
    options.providers.installed = nullptr;
    options.providers.quorvel.config.base_url = c.base_url;
    const Error err = web->OpenHost(options, Deps());
    if (c.want.empty()) {
      PLUVO_EXPECT_OK(err);
      EXPECT_TRUE(web->Plugins);
    } else {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_FALSE(web->Plugins);
    }
    // Closed within the loop, on the failed cases too: a host left open would keep the workspace's
    // lock, and the next case would be refused for that reason instead of its own.
    PLUVO_EXPECT_OK(web->Close(Context::Background()));
  }
}

TEST_P(GenerationModuleTest, AQueuedTaskOfTheFakePluginCompletesThroughTheWorkerAlone) {
  PLUVO_ASSERT_OK(module_->OpenHost(Host(), Deps()));
  // Installed between opening and starting, so the plug-in is already there when execution begins.
  PLUVO_ASSERT_OK(installed_->InstallLocal(FakeStudioArchive(), true));
  PLUVO_ASSERT_OK(module_->StartPlugins(ctx_));
  auto queued = module_->Service->CreateGenerationMessage(
      ctx_, {.kind = "image", .route_id = fake::kFakeImageAsync, .prompt = "a boat"});
  PLUVO_ASSERT_OK(queued);

  testsupport::ManualClock clock;
  // The zero interval asks for the worker's default, which is why the clock is moved by
  // kDefaultPendingPollInterval further down.
  Worker worker = NewWorker(module_->PendingTasks(), std::chrono::seconds(0), 0, clock);
  auto [run_ctx, stop] = WithCancel(ctx_);
  std::thread run([&worker, run_ctx = run_ctx] { worker.Run(run_ctx); });
  // Only the worker's polls read the task's execution: the store is read directly.
  auto status = [&] {
    auto got = module_->Tasks->Get(queued->id);
    // The status comes first, so the prefix checks below see it alone; the remaining fields are
    // there to explain a failure. A task that cannot be read gives "missing", which never matches
    // "completed".
    return got.ok() && got->second ? got->first.status + " " + got->first.message + " " +
                                         got->first.error_code + " " + got->first.provider_task_id
                                   : std::string("missing");
  };
  EXPECT_FALSE(status().starts_with("completed"));
  // The worker has to be waiting on the clock before time moves; a wait begun after the advance
  // would count from the later time and not end.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kPendingFirstPollDelay);
  const bool completed = testsupport::Eventually([&] {
    if (status().starts_with("completed")) return true;
    // The plug-in had not answered yet: the next poll, 20 s of the worker's time later.
    if (clock.Waiters() == 1) clock.Advance(kDefaultPendingPollInterval);
    return false;
  });
  // Cancelled before the join, since the worker runs until its context ends.
  stop();
  run.join();
  EXPECT_TRUE(completed) << status();
}

TEST_P(GenerationModuleTest, ASecondHostsPollsLeaveTheFirstHostsTasksAsTheyWere) {
  PLUVO_ASSERT_OK(module_->OpenHost(Host(), Deps()));
  // A held plug-in keeps the task running, so it is still pending when the second module polls.
  PLUVO_ASSERT_OK(installed_->InstallLocal(FakeStudioArchive(/*released=*/false), true));
  PLUVO_ASSERT_OK(module_->StartPlugins(ctx_));
  auto queued = module_->Service->CreateGenerationMessage(
      ctx_, {.kind = "image", .route_id = fake::kFakeImageAsync, .prompt = "a boat"});
  PLUVO_ASSERT_OK(queued);
  auto before = module_->Tasks->Get(queued->id);
  PLUVO_ASSERT_OK(before);

  second_ = NewModule(Inputs());
  // True means an error here: the second host has to be refused for the rest of the test to say
  // anything.
  EXPECT_TRUE(second_->OpenHost(Host(), Deps()));
  // The second module reads the same database and could list the task, but its PluginError ends
  // each poll before that. No worker runs for the first module, so a change seen below would come
  // from these polls.
  for (int poll = 0; poll < 3; ++poll) {
    PLUVO_EXPECT_OK(second_->PendingTasks()->PollPendingGenerationTasks(ctx_, 5));
  }
  auto after = module_->Tasks->Get(queued->id);
  PLUVO_ASSERT_OK(after);
  EXPECT_EQ(after->first.status, before->first.status);
  EXPECT_EQ(after->first.message, before->first.message);
  EXPECT_EQ(after->first.error_code, before->first.error_code);
  // The time of the last update also gives away a write that left the other fields as they were.
  EXPECT_EQ(after->first.updated_at, before->first.updated_at);
}

// Gives the parameterised tests above their engines; without an instantiation GoogleTest would run
// none of their bodies. EngineName supplies the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, GenerationModuleTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::app::generationwiring::module
