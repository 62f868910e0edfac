// Archiving completed results into the real media library of a workspace, with images
// downloaded from a loopback CDN the tests control, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/base64.h"
#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/artifacts/store.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/notification_repository.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/execution/fake_runtime.h"
#include "services/server/internal/service/generation/execution/loopback_cdn.h"
#include "services/server/internal/service/generation/execution/progress_host.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/results/metadata_values.h"
#include "services/server/internal/service/generation/results/progress_rules.h"
#include "services/server/internal/service/generation/results/progress_writer.h"
#include "services/server/internal/service/generation/results/saved_assets.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/media/media_assets_testing.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
namespace gt = generationengine::tasks;
using generationengine::Asset;
using generationengine::Response;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Wires a coordinator to a real task store, notification service and media library over the
// database of the base fixture, with a fake runtime standing in for the engine. A test usually
// seeds a completed execution with SeedCompleted, calls ProjectTask or RetryArchive, then checks
// the stored row, the library count and the hits on the CDN.
class ArchiveTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    auto media =
        std::make_shared<media::MediaAssets>(media::MediaAssets::NewMediaAssetsFromRepository(
            repo, root_ + "/library", root_, projects, Error()));
    media->SetLibrary(std::make_shared<assetcatalog::Library>(Options()));
    // The test images are served from loopback, so downloads from that address have to be
    // admitted. The predicate answers false for every other address.
    media::MediaAssetsTestAccess::AdmitDownloadAddresses(
        *media, [](std::string_view address) { return address == "127.0.0.1"; });
    store_ = std::make_shared<tasks::Service>(
        std::make_shared<repository::generationstore::GenerationTaskRepository>(db_));
    notification_repo_ =
        std::make_shared<repository::generationstore::GenerationNotificationRepository>(db_);
    notifications_ = std::make_shared<tasks::Notifications>(notification_repo_);
    // Subscribing before any test body runs means Events() can see whatever the test causes to be
    // published.
    stream_ = notifications_->Subscribe();
    media_ = media;
    coordinator_ = std::make_unique<GenerationCoordinator>(CoordinatorDependencies{
        .store = store_, .notifications = NotificationsOf(notifications_), .media_assets = media});
    runtime_ = std::make_shared<testing::FakeRuntime>();
    generationengine::ModelRoute route;
    route.id = "route";
    route.kind = "image";
    route.model = "model";
    // The default route is asynchronous. Tests of synchronous runs copy it and clear this flag.
    route.async = true;
    runtime_->routes["route"] = route;
    // The runtime is shared with the fixture, so tests can still add routes and executions to
    // runtime_ after this call.
    coordinator_->Install(runtime_, Error());
  }
  // SetUp may have returned early, so the subscription and the coordinator are checked before use.
  // The coordinator is closed before the base fixture tears down what it runs on.
  void TearDown() override {
    if (stream_.unsubscribe) stream_.unsubscribe();
    if (coordinator_) {
      PLUVO_EXPECT_OK(coordinator_->Close(Context::Background()));
    }
    LibraryTest::TearDown();
  }

  // A running image task of the project whose execution completed with these images.
  GenerationTaskRecord SeedCompleted(const std::string& id, const std::vector<std::string>& urls) {
    GenerationTaskRecord task;
    task.id = id;
    task.project_id = "active-db";
    task.kind = "image";
    task.route_id = "route";
    task.model = "model";
    task.prompt = "a lighthouse";
    task.status = "running";
    // Names the execution this task belongs to. It must be set before ExecutionID(task) is read
    // below, because the fake runtime's entry is filed under that id and the coordinator could not
    // match the two otherwise.
    task.params[std::string(tasks::kPluginExecutionParam)] =
        json::Value(nlohmann::ordered_json(tasks::ExecutionPrefix(id) + "run-1"));
    PLUVO_EXPECT_OK(store_->Upsert(task));
    gt::Task execution;
    execution.id = tasks::ExecutionID(task);
    execution.status = "completed";
    execution.ref.route_id = "route";
    execution.ref.provider_task_id = "remote-" + id;
    // With an empty url list the execution still completes, just without images. Tests use that
    // when they supply the images or a checkpoint themselves.
    execution.result = Response{.id = "remote-" + id, .status = "completed", .model = "model"};
    for (const std::string& url : urls) {
      execution.result->assets.push_back(
          Asset{.kind = "image", .url = url, .mime_type = "image/png"});
    }
    // The runtime's mutex guards its executions, which a coordinator may be reading from another
    // thread.
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->executions[execution.id] = execution;
    return task;
  }
  // A failed read is reported and gives an empty record, so the caller's checks still run and show
  // what differs.
  GenerationTaskRecord Stored(const std::string& id) {
    auto got = store_->Get(id);
    PLUVO_EXPECT_OK(got);
    return got.ok() ? got->first : GenerationTaskRecord{};
  }
  static dg::GenerationNotificationTarget SectionTarget() {
    dg::GenerationNotificationTarget target;
    target.kind = "section";
    target.project_id = "active-db";
    target.document_id = "d1";
    // The blank title is deliberate input: the notification text is expected to fall back to
    // "未命名文档" for it.
    target.document_title = " ";
    target.section.block_id = "b1";
    target.section.document_id = "d1";
    target.section.heading_level = 2;
    target.section.heading_text = "第一场";
    return target;
  }
  // Takes what has already arrived, without waiting for more. It empties the stream, so a second
  // call returns only events published since the first.
  std::vector<tasks::GenerationNotificationEvent> Events() {
    std::vector<tasks::GenerationNotificationEvent> events;
    while (auto event = stream_.events->TryReceive()) events.push_back(*event);
    return events;
  }
  int64_t LibraryAssets() { return Count("SELECT COUNT(*) FROM library_assets"); }

  // Refuses every write of a task row whose new values meet condition (SQL over NEW), as a
  // store that cannot take it would, however often it is asked.
  void RefuseTaskWrites(const std::string& condition) {
    // Each engine needs its own form: SQLite takes the condition in the trigger's WHEN clause,
    // while PostgreSQL needs a function that raises the error and a trigger that calls it. The
    // condition is pasted unchanged into either, so it must be valid SQL in both dialects.
    const bool sqlite = GetParam() == repository::projects::testing::TestEngine::kSQLite;
    const std::vector<std::string> guard =
        sqlite ? std::vector<std::string>{"CREATE TRIGGER refuse_task_write BEFORE INSERT ON "
                                          "generation_tasks WHEN " +
                                              condition +
                                              " BEGIN SELECT RAISE(ABORT, 'task write "
                                              "refused'); END"}
               : std::vector<std::string>{
                     "CREATE FUNCTION refuse_task_write() RETURNS trigger AS $$ BEGIN IF " +
                         condition +
                         " THEN RAISE EXCEPTION 'task write refused'; END IF; RETURN NEW; END "
                         "$$ LANGUAGE plpgsql",
                     "CREATE TRIGGER refuse_task_write BEFORE INSERT OR UPDATE ON "
                     "generation_tasks FOR EACH ROW EXECUTE FUNCTION refuse_task_write()"};
    // The statements run in order because the PostgreSQL trigger refers to the function created
    // just before it. A failed assertion here returns from this helper, not from the calling test.
    for (const std::string& sql : guard) PLUVO_ASSERT_OK(db_->Exec(ctx_, sql).error());
  }
  // Gives the coordinator an artifact store under the test's root. The coordinator gets it through
  // a setter, so a test that needs it calls this before projecting the task.
  std::shared_ptr<generationengine::artifacts::Store> OpenArtifacts() {
    auto store = generationengine::artifacts::Store::Open(root_ + "/artifacts", 200 << 20);
    PLUVO_EXPECT_OK(store);
    std::shared_ptr<generationengine::artifacts::Store> shared = std::move(store).value();
    coordinator_->SetArtifactStore(shared);
    return shared;
  }
  std::vector<std::string> Attempts(const std::string& id) {
    std::vector<std::string> actions;
    auto attempts = store_->ListAttempts(id, 8);
    PLUVO_EXPECT_OK(attempts);
    if (attempts.ok()) {
      for (const auto& attempt : *attempts) actions.push_back(attempt.action);
    }
    // Sorted so that comparisons do not depend on the order in which attempts are listed.
    std::sort(actions.begin(), actions.end());
    return actions;
  }

  // Members are destroyed in reverse order, so the CDN, declared first, outlives the coordinator
  // and the services declared after it.
  testing::LoopbackCDN cdn_;
  std::shared_ptr<tasks::Service> store_;
  std::shared_ptr<repository::generationstore::GenerationNotificationRepository> notification_repo_;
  std::shared_ptr<tasks::Notifications> notifications_;
  // Left without an unsubscribe function when SetUp returns early, which is why TearDown tests for
  // one.
  tasks::NotificationSubscription stream_;
  std::shared_ptr<media::MediaAssets> media_;
  std::unique_ptr<GenerationCoordinator> coordinator_;
  // Tests that touch its executions after SetUp take its mu first.
  std::shared_ptr<testing::FakeRuntime> runtime_;
};

TEST_P(ArchiveTest, AFailedDownloadKeepsTheCheckpointAndARetrySavesOnlyWhatIsMissing) {
  const std::vector<std::string> paths = {"/1.png", "/2.png", "/3.png"};
  GenerationTaskRecord task =
      SeedCompleted("task-1", {cdn_.URL(paths[0]), cdn_.URL(paths[1]), cdn_.URL(paths[2])});
  // The target is tracked before the projection, so the section is already known when the task
  // completes and its notification can name it.
  PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, SectionTarget(), task));
  // Only the middle image fails, which shows whether the saving goes on to the third image after
  // an error.
  cdn_.Fail("/2.png", true);

  coordinator_->ProjectTask(ctx_, "task-1");

  GenerationTaskRecord saving = Stored("task-1");
  // The execution itself is finished, but the task stays "submitted" while an image is still to be
  // saved.
  EXPECT_EQ(saving.status, "submitted");
  EXPECT_EQ(saving.message, "图片已生成，正在保存到本地素材库，保存完成后会自动显示。");
  EXPECT_EQ(saving.provider_task_id, "remote-task-1");
  // The row lists only saved images, so they close up: assets[0] is /1.png and assets[1] is
  // /3.png. The checkpoint keeps all three in their original places, with the remote URL still at
  // index 1.
  ASSERT_EQ(saving.assets.size(), 2u);
  EXPECT_EQ(LibraryAssets(), 2);
  auto checkpoint = results::ReadCheckpoint(saving);
  PLUVO_ASSERT_OK(checkpoint);
  ASSERT_EQ(checkpoint->response.assets.size(), 3u);
  EXPECT_TRUE(results::IsLocalMediaAssetURL(checkpoint->response.assets[0].url));
  EXPECT_EQ(checkpoint->response.assets[1].url, cdn_.URL("/2.png"));
  EXPECT_TRUE(results::IsLocalMediaAssetURL(checkpoint->response.assets[2].url));
  EXPECT_EQ(checkpoint->response.metadata.count("asset_cache_warnings"), 0u);
  // No completion is announced while part of the result is missing.
  EXPECT_TRUE(Events().empty());

  cdn_.Fail("/2.png", false);
  auto retried = coordinator_->RetryArchive(ctx_, "task-1");
  PLUVO_ASSERT_OK(retried);
  EXPECT_TRUE(retried->handled);
  EXPECT_EQ(retried->turn.status, "completed");
  EXPECT_FALSE(strings::Contains(retried->turn.message, "保存")) << retried->turn.message;
  ASSERT_EQ(retried->turn.assets.size(), 3u);
  // The failed fetch and the retry make two hits on /2.png. The others stay at one because the
  // checkpoint already holds local URLs for them.
  for (const std::string& path : paths) EXPECT_EQ(cdn_.Hits(path), path == "/2.png" ? 2 : 1);
  EXPECT_EQ(LibraryAssets(), 3);

  GenerationTaskRecord done = Stored("task-1");
  EXPECT_EQ(done.status, "completed");
  EXPECT_FALSE(results::HasCheckpoint(done));
  // The identities must survive the retry. The third image moves from index 1 in the partial row
  // to index 2 in the full one, hence the different indexes.
  EXPECT_EQ(done.assets[0].asset_id, saving.assets[0].asset_id);
  EXPECT_EQ(done.assets[2].asset_id, saving.assets[1].asset_id);

  std::vector<tasks::GenerationNotificationEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "generation.notification.completed");
  EXPECT_EQ(events[0].notification.title, "生成完成");
  EXPECT_EQ(events[0].notification.description, "未命名文档 · 第一场 已生成 3 张图片。");

  // Nothing is left to save: a later projection finds a settled task.
  coordinator_->ProjectTask(ctx_, "task-1");
  EXPECT_EQ(Stored("task-1").updated_at, done.updated_at);
}

TEST_P(ArchiveTest, AnInlineImageReachesTheLibraryWithoutFillingTheTaskRow) {
  // The guard allows 1,048,576 characters per column. The image below is asked for at 3 << 20, or
  // 3,145,728 bytes, which takes 4,194,304 characters in base64. Writing it into the row even
  // once, in a checkpoint for instance, would be refused.
  RefuseTaskWrites("length(NEW.params_json) > 1048576 OR length(NEW.text) > 1048576");
  OpenArtifacts();
  const std::string png = testing::PaddedPng(size_t{3} << 20);
  SeedCompleted("task-1", {});
  {
    // SeedCompleted builds only images with URLs, so the inline one is put into the seeded
    // execution afterwards, under the runtime's lock.
    std::lock_guard<std::mutex> lock(runtime_->mu);
    for (auto& [id, execution] : runtime_->executions) {
      execution.result->assets = {
          Asset{.kind = "image", .base64 = EncodeBase64(png), .mime_type = "image/png"}};
    }
  }

  coordinator_->ProjectTask(ctx_, "task-1");

  GenerationTaskRecord done = Stored("task-1");
  EXPECT_EQ(done.status, "completed") << done.message << " " << done.error;
  ASSERT_EQ(done.assets.size(), 1u);
  EXPECT_TRUE(results::IsLocalMediaAssetURL(done.assets[0].url)) << done.assets[0].url;
  // The row refers to the image by its library URL and carries none of its bytes.
  EXPECT_EQ(done.assets[0].base64, "");
  EXPECT_FALSE(results::HasCheckpoint(done));
  EXPECT_EQ(LibraryAssets(), 1);
  // The library holds one row, so this reads that asset's size. It must equal the decoded image,
  // not the longer base64 text.
  EXPECT_EQ(Count("SELECT size_bytes FROM library_assets"), static_cast<int64_t>(png.size()));
}

TEST_P(ArchiveTest, AWriteRefusedForGoodFailsTheTaskInsteadOfSavingAgainAndAgain) {
  SeedCompleted("task-1", {cdn_.URL("/1.png"), cdn_.URL("/2.png")});
  // The checkpoint that records the first saved image can never be written.
  RefuseTaskWrites("NEW.params_json LIKE '%asset_id%'");

  coordinator_->ProjectTask(ctx_, "task-1");

  GenerationTaskRecord failed = Stored("task-1");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.message, "生成请求失败。");
  EXPECT_TRUE(strings::HasPrefix(failed.error, "生成结果无法保存: ")) << failed.error;
  // The text raised by the trigger has to reach the task's error, so the cause of the refusal can
  // be read from the row.
  EXPECT_TRUE(strings::Contains(failed.error, "task write refused")) << failed.error;
  EXPECT_FALSE(results::HasCheckpoint(failed));
  EXPECT_EQ(Attempts("task-1"), (std::vector<std::string>{"archive"}));
  // The first image is fetched and its checkpoint refused before the second is requested, so the
  // saving stops with /2.png untouched.
  EXPECT_EQ(cdn_.Hits("/1.png"), 1);
  EXPECT_EQ(cdn_.Hits("/2.png"), 0);

  // Later passes find a settled task, and a retry generates again instead of resuming.
  coordinator_->ProjectTask(ctx_, "task-1");
  auto retried = coordinator_->RetryArchive(ctx_, "task-1");
  PLUVO_ASSERT_OK(retried);
  // Not handled means that the archive did not take the retry, and the caller has to treat it as
  // an ordinary one.
  EXPECT_FALSE(retried->handled);
  EXPECT_EQ(cdn_.Hits("/1.png"), 1);
  // An unchanged update time shows that neither the projection nor the retry rewrote the settled
  // row.
  EXPECT_EQ(Stored("task-1").updated_at, failed.updated_at);
}

TEST_P(ArchiveTest, OneArchivePerTaskWhileItsSaveIsInFlight) {
  SeedCompleted("task-1", {cdn_.URL("/a.png"), cdn_.URL("/b.png")});
  cdn_.Hold("/b.png");
  // The saving blocks inside ProjectTask while /b.png is held, so it needs a thread of its own.
  std::thread first([&] { coordinator_->ProjectTask(Context::Background(), "task-1"); });
  // Once this request is waiting, the first thread is known to be in the middle of its save, with
  // /a.png already fetched. Without the wait, the second call below could arrive first and do the
  // archiving itself.
  ASSERT_TRUE(testsupport::Eventually([&] { return cdn_.Waiting("/b.png"); }));

  coordinator_->ProjectTask(ctx_, "task-1");  // returns at once: the archive is in flight
  // Deleting the record is refused as well while the save is in flight, since the save would still
  // write to it.
  EXPECT_EQ(coordinator_->RequirePluginLocalExecutionSettled(Stored("task-1")).Message(),
            "请先等待素材保存操作退出，再删除记录");
  EXPECT_EQ(cdn_.Hits("/a.png"), 1);
  cdn_.Release("/b.png");
  // Joined before the row is read, because the first thread is the one that completes the task.
  first.join();

  EXPECT_EQ(Stored("task-1").status, "completed");
  EXPECT_EQ(cdn_.Hits("/a.png"), 1);
  EXPECT_EQ(cdn_.Hits("/b.png"), 1);
  EXPECT_EQ(LibraryAssets(), 2);
}

// A synchronous run's result checkpointed while its run is alive on another instance (which
// stores it, however slowly): a read here answers at once from the database, and nothing is
// fetched or stored a second time.
TEST_P(ArchiveTest, AReadLeavesTheResultOfARunAliveElsewhereToThatRun) {
  // The second coordinator shares the task store and the media library with the fixture's, but has
  // its own runtime and leases. It plays the instance that does not own the run.
  auto leases = std::make_shared<testing::FakeSyncRunLeases>();
  GenerationCoordinator here(
      CoordinatorDependencies{.store = store_, .media_assets = media_, .sync_run_leases = leases});
  auto runtime = std::make_shared<testing::FakeRuntime>();
  generationengine::ModelRoute route = runtime_->routes["route"];
  // The route is copied by value, so clearing the flag leaves the fixture's route asynchronous.
  route.async = false;
  runtime->routes["route"] = route;
  here.Install(runtime, Error());
  // This files the execution in the fixture's runtime, not in the one installed here. The second
  // coordinator can learn of the result only from the checkpoint in the row.
  GenerationTaskRecord task = SeedCompleted("task-1", {});
  results::Checkpoint checkpoint{
      .version = 1,
      .execution_id = tasks::ExecutionID(task),
      .response = {.id = "run", .status = "completed", .model = "model"}};
  checkpoint.response.assets.push_back(
      Asset{.kind = "image", .url = cdn_.URL("/a.png"), .mime_type = "image/png"});
  auto value = results::CheckpointValue(checkpoint);
  PLUVO_ASSERT_OK(value);
  task.params[std::string(dg::kParamPluginResult)] = *value;
  PLUVO_ASSERT_OK(store_->Upsert(task));
  {
    std::lock_guard lock(leases->mu);
    // The lease key is the prefix followed by the execution id. Listing it here makes the fake
    // report that another instance holds the run, which is what keeps this read from taking over
    // the saving.
    leases->elsewhere.insert(std::string(kSyncRunLeasePrefix) + tasks::ExecutionID(task));
  }

  ClientTaskAnswer read = here.GetGenerationTask("task-1");
  PLUVO_ASSERT_OK(read.err);
  EXPECT_EQ(read.task.status, "running");
  EXPECT_EQ(cdn_.Hits("/a.png"), 0);
  EXPECT_EQ(LibraryAssets(), 0);
  // TearDown closes only the fixture's coordinator, so this one is closed here.
  PLUVO_EXPECT_OK(here.Close(Context::Background()));
}

TEST_P(ArchiveTest, AnUnreadableCheckpointStopsTheSavingForGood) {
  const struct {
    std::string name;
    // A function rather than a fixed value, because the execution id depends on the task created
    // for each case.
    std::function<nlohmann::ordered_json(const GenerationTaskRecord&)> checkpoint;
  } cases[] = {
      {"version 2",
       [](const GenerationTaskRecord& t) {
         return nlohmann::ordered_json{{"version", 2}, {"executionId", tasks::ExecutionID(t)}};
       }},
      {"an earlier execution",
       [](const GenerationTaskRecord& t) {
         // The seeded task runs as "run-1", so a checkpoint for "run-0" has a known version but
         // belongs to another execution of the same task.
         return nlohmann::ordered_json{{"version", 1},
                                       {"executionId", tasks::ExecutionPrefix(t.id) + "run-0"}};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "task-" + std::to_string(++n);
    GenerationTaskRecord task = SeedCompleted(id, {cdn_.URL("/x.png")});
    // SeedCompleted has already stored the row. The second Upsert replaces it with one that
    // carries the bad checkpoint.
    task.params[std::string(dg::kParamPluginResult)] = json::Value(c.checkpoint(task));
    PLUVO_ASSERT_OK(store_->Upsert(task));
    coordinator_->ProjectTask(ctx_, id);
    GenerationTaskRecord got = Stored(id);
    // The task is not marked failed: it keeps its status, and the error code and message say why
    // the saving stopped. Although the runtime still offers a completed result, it is not used in
    // place of the unreadable checkpoint.
    EXPECT_EQ(got.status, "running");
    EXPECT_EQ(got.error_code, "plugin_result_invalid");
    EXPECT_EQ(got.message,
              "生成结果的恢复记录无法读取，已停止保存；请保留记录并检查数据，不要重复生成。");
  }
  // Checked after the loop, so the zero counts cover both cases.
  EXPECT_EQ(cdn_.Hits("/x.png"), 0);
  EXPECT_EQ(LibraryAssets(), 0);
}

TEST_P(ArchiveTest, AnInterruptedProgressRunEndsAsAPartialResult) {
  GenerationTaskRecord task = SeedCompleted("task-1", {});
  // Progress with a total of 4 and two images describes a run that stopped halfway. The execution
  // is not entered in the coordinator's sync_runs, so it counts as interrupted and not as still
  // alive.
  results::Checkpoint checkpoint{.version = 1,
                                 .execution_id = tasks::ExecutionID(task),
                                 .response = {.id = "run", .model = "model"},
                                 .progress = results::Progress{.total = 4}};
  for (int i = 0; i < 2; ++i) {
    Asset asset{
        .kind = "image", .base64 = EncodeBase64(testing::TinyPng()), .mime_type = "image/png"};
    // Both images have the same bytes, so the number gives the two assets different content for
    // their fingerprints.
    asset.metadata["n"] = nlohmann::ordered_json(i);
    auto source = results::AssetFingerprint(asset);
    PLUVO_ASSERT_OK(source);
    // Sources and assets are filled in step: sources[i] is the fingerprint of assets[i], taken
    // from the asset as it was reported, before it is saved.
    checkpoint.progress->sources.push_back(*source);
    checkpoint.response.assets.push_back(asset);
  }
  auto value = results::CheckpointValue(checkpoint);
  PLUVO_ASSERT_OK(value);
  task.params[std::string(dg::kParamPluginResult)] = *value;
  PLUVO_ASSERT_OK(store_->Upsert(task));

  coordinator_->ProjectTask(ctx_, "task-1");

  GenerationTaskRecord got = Stored("task-1");
  EXPECT_EQ(got.status, "completed");
  EXPECT_EQ(got.assets.size(), 2u);
  EXPECT_FALSE(results::HasCheckpoint(got));
  EXPECT_EQ(LibraryAssets(), 2);
  // The two images that arrived are kept, and the message states the shortfall against the planned
  // four.
  EXPECT_TRUE(strings::Contains(got.message, "2/4")) << got.message;
}

TEST_P(ArchiveTest, ARetryArchivesACompletedExecutionAndLeavesOtherTasksToAnOrdinaryRetry) {
  SeedCompleted("task-async", {cdn_.URL("/r.png")});
  // No projection comes first. The retry finds the completed execution in the runtime and does the
  // whole archiving itself.
  auto archived = coordinator_->RetryArchive(ctx_, "task-async");
  PLUVO_ASSERT_OK(archived);
  EXPECT_TRUE(archived->handled);
  EXPECT_EQ(archived->turn.status, "completed");
  EXPECT_EQ(archived->turn.assets.size(), 1u);

  generationengine::ModelRoute sync_route = runtime_->routes["route"];
  sync_route.id = "sync-route";
  sync_route.async = false;
  runtime_->routes["sync-route"] = sync_route;
  GenerationTaskRecord sync = Stored("task-async");
  sync.id = "task-sync";
  sync.route_id = "sync-route";
  sync.status = "failed";
  // Clearing the parameters removes the link to the execution. Together with the synchronous
  // route, this leaves the archive nothing to resume.
  sync.params.clear();
  PLUVO_ASSERT_OK(store_->Upsert(sync));
  auto ordinary = coordinator_->RetryArchive(ctx_, "task-sync");
  PLUVO_ASSERT_OK(ordinary);
  EXPECT_FALSE(ordinary->handled);

  // An unknown id is an error of kind not found, unlike a known task with nothing to archive,
  // which succeeds with handled set to false.
  auto missing = coordinator_->RetryArchive(ctx_, "task-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(dg::ErrorKindOf(missing.error()), dg::kErrorKindNotFound);
}

TEST_P(ArchiveTest, OnlyFailedTasksAreAnnouncedAsTerminal) {
  GenerationTaskRecord task = SeedCompleted("task-1", {});
  for (const char* status : {"completed", "failed", "cancelled"}) {
    task.status = status;
    coordinator_->HandleTaskTerminal(task);
  }
  std::vector<std::string> types;
  for (const auto& event : Events()) types.push_back(event.type + " " + event.project_id);
  // Three calls give two events, so one of the statuses is not announced here.
  EXPECT_EQ(types, (std::vector<std::string>{"generation.task.terminal active-db",
                                             "generation.task.terminal active-db"}));
}

// The progress writer of a synchronous image run, hosted by the coordinator: each report
// becomes a checkpoint whose images are saved at once, and the run stays the one to finish.
TEST_P(ArchiveTest, ProgressReportsOfALiveRunAreCheckpointedAndSaved) {
  GenerationTaskRecord task = SeedCompleted("task-1", {});
  const std::string execution_id = tasks::ExecutionID(task);
  {
    // Registers the run as alive in this coordinator, so that its checkpoint is treated as work in
    // progress and not as an interrupted run to be ended.
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    coordinator_->state().sync_runs.insert(execution_id);
  }
  // The report keeps a pointer to this flag, so it must outlive the report.
  std::atomic<bool> accepting = true;
  results::PluginProgressReport report{.task_id = "task-1",
                                       .execution_id = execution_id,
                                       .route_model = "model",
                                       .accepting = &accepting};
  report.update.total = 4;
  report.update.response = {.id = "run", .model = "model"};
  for (const char* path : {"/p1.png", "/p2.png"}) {
    report.update.response.assets.push_back(
        Asset{.kind = "image", .url = cdn_.URL(path), .mime_type = "image/png"});
  }
  // Matches the two images just added. With the total of 4, this gives the "2/4" in the message
  // below.
  report.update.completed = 2;
  {
    // The host works under the coordinator's state lock, which the test takes and hands over. The
    // block ends before the test locks the same mutex again further down, since taking it twice on
    // one thread would deadlock.
    GenerationCoordinator::Lock lock(coordinator_->state().mu);
    CoordinatorProgressHost host(*coordinator_, lock);
    PLUVO_ASSERT_OK(results::PersistPluginProgress(ctx_, host, report));
  }

  GenerationTaskRecord got = Stored("task-1");
  // Both images are saved, yet the task stays "running": completing it is left to the run, and the
  // checkpoint keeps its progress for later reports.
  EXPECT_EQ(got.status, "running");
  EXPECT_EQ(got.message, "已生成 2/4 张，剩余继续生成中。");
  EXPECT_EQ(got.assets.size(), 2u);
  EXPECT_EQ(LibraryAssets(), 2);
  auto checkpoint = results::ReadCheckpoint(got);
  PLUVO_ASSERT_OK(checkpoint);
  ASSERT_TRUE(checkpoint->progress.has_value());
  EXPECT_EQ(checkpoint->progress->total, 4);
  std::lock_guard<std::mutex> lock(coordinator_->state().mu);
  // The test entered the run by hand, so it also removes it before TearDown closes the
  // coordinator.
  coordinator_->state().sync_runs.clear();
}

// Runs each TEST_P above once for every engine in kEngines, with EngineName supplying the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ArchiveTest, kEngines, EngineName);

TEST(PluginTaskWithMessageTest, TheSelectionStaysWithTheSameLibraryAssetInTheSameSlot) {
  GenerationTaskRecord task;
  task.id = "task-1";
  task.status = "submitted";
  // The old slots cover an unselected asset, a selected one with an id, and a selected one whose
  // id appears only inside its URL.
  task.assets = {{.asset_id = "a1", .kind = "image", .slot_index = 0},
                 {.asset_id = "a2", .kind = "image", .slot_index = 1, .selected = true},
                 {.asset_id = "",
                  .kind = "image",
                  .url = "/api/v1/media-assets/a3/content",
                  .slot_index = 2,
                  .selected = true}};
  dg::GenerationMessageResponse turn;
  turn.id = "task-1";
  turn.status = "completed";
  // The new message carries no selection of its own, so a selected asset in the result must have
  // got it from the old task.
  turn.assets = {{.asset_id = "a1", .kind = "image", .slot_index = 0},
                 {.asset_id = "a2", .kind = "image", .slot_index = 1},
                 {.asset_id = "a3", .kind = "image", .slot_index = 2},
                 {.asset_id = "a4", .kind = "image", .slot_index = 3}};
  GenerationTaskRecord same = PluginTaskWithMessage(task, turn);
  ASSERT_EQ(same.assets.size(), 4u);
  EXPECT_FALSE(same.assets[0].selected);
  EXPECT_TRUE(same.assets[1].selected);
  EXPECT_TRUE(same.assets[2].selected);  // its identity came from the URL
  // Slot 3 has no counterpart in the old task, so there is no selection to carry over.
  EXPECT_FALSE(same.assets[3].selected);

  // Slot 1 now holds a different asset. The slot alone is not enough, so the user's choice is not
  // passed on to an image that was never chosen.
  turn.assets[1].asset_id = "other";
  EXPECT_FALSE(PluginTaskWithMessage(task, turn).assets[1].selected);
}

}  // namespace
}  // namespace pluvo::service::generation::execution
