/*
 * Drives the fake plug-in through the real runtime, execution store and database, covering
 * synchronous images, text streams, input resolution and asynchronous tasks. The fixture builds
 * this stack anew for each test, and the tests steer the plug-in by writing files into its package
 * directory. Asynchronous results are observed by polling the stored execution, while the
 * submission log tells what actually reached the plug-in.
 */
#include <gtest/gtest.h>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generationplugins {
namespace {

using testing::FakeStudioPackage;
using testing::kFakeImageAsync;
using testing::kFakeImageSync;
using testing::kFakeTextStream;

// The fake plug-in registered in a durable runtime over a real workspace database.
class FakeStudioTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the schema must exist before the store is used, and the store
  // before the runtime. A failed assertion returns early and leaves the later members null, which
  // TearDown has to allow for.
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/app.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureWorkspaceSchema(ctx_, *db_));
    auto store = repository::generationplugins::Store::Open(
        db_, dir_.path() + "/.quorvel-pluvo/generation-plugins.lock");
    PLUVO_ASSERT_OK(store);
    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    // The runtime receives a callback that closes the store, and the callback captures its own
    // copy of the store handle because the local one ends with this function.
    auto runtime = Runtime::NewDurable(*store, [store = *store] { return store->Close(); },
                                       std::chrono::milliseconds(20), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    runtime_ = std::move(runtime).value();
    PLUVO_ASSERT_OK(runtime_->Start(ctx_));
  }
  // Runs even when SetUp failed, hence the null checks. The release file comes first so that a
  // test that stopped halfway does not leave a task pending, and the runtime closes before the
  // database it works on.
  void TearDown() override {
    package_.Touch("release");
    if (runtime_) {
      PLUVO_EXPECT_OK(runtime_->Close(ctx_));
    }
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // Members are destroyed in reverse order, so the runtime goes first and the package and
  // workspace directories outlast both it and the database.
  Context ctx_;
  sqldb::testing::TempDir dir_;
  FakeStudioPackage package_;
  std::shared_ptr<sqldb::DB> db_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(FakeStudioTest, TheManifestIsAValidPackage) {
  Result<generationengine::pluginrpc::Manifest> manifest = package_.Manifest();
  PLUVO_ASSERT_OK(manifest);
  PLUVO_EXPECT_OK(manifest->Validate(false));
  EXPECT_TRUE(runtime_->HasPlugin(testing::kFakeStudioID));
  EXPECT_TRUE(runtime_->AsyncRoute(kFakeImageAsync));
  EXPECT_FALSE(runtime_->AsyncRoute(kFakeImageSync));
  EXPECT_TRUE(runtime_->SupportsTextStream(kFakeTextStream));
  EXPECT_FALSE(runtime_->SupportsTextStream(kFakeImageSync));
  // The catalog's own list of stream routes stays empty although the route supports streaming, so
  // SupportsTextStream is the call that answers the question.
  EXPECT_TRUE(runtime_->Catalog().text_stream_routes.empty());
  EXPECT_EQ(runtime_->Catalog().routes.size(), 3u);
}

TEST_F(FakeStudioTest, ASynchronousImageComesInlineOrFromItsURL) {
  Result<std::shared_ptr<generationengine::Provider>> provider =
      runtime_->Provider(ctx_, kFakeImageSync);
  PLUVO_ASSERT_OK(provider);
  generationengine::Request request{.kind = "image", .route_id = kFakeImageSync, .prompt = "a cat"};
  Result<generationengine::Response> inline_image = (*provider)->Generate(ctx_, request);
  PLUVO_ASSERT_OK(inline_image);
  EXPECT_EQ(inline_image->text, "a cat");
  ASSERT_EQ(inline_image->assets.size(), 1u);
  EXPECT_FALSE(inline_image->assets[0].base64.empty());
  EXPECT_EQ(inline_image->assets[0].mime_type, "image/png");

  // The request stays the same; only this file switches the answer from inline data to a link. The
  // link is expected back unchanged with base64 empty, so nothing has to listen at that address.
  package_.Touch("image-url", "http://127.0.0.1:9/cat.png");
  Result<generationengine::Response> linked = (*provider)->Generate(ctx_, request);
  PLUVO_ASSERT_OK(linked);
  ASSERT_EQ(linked->assets.size(), 1u);
  EXPECT_EQ(linked->assets[0].url, "http://127.0.0.1:9/cat.png");
  EXPECT_TRUE(linked->assets[0].base64.empty());
}

TEST_F(FakeStudioTest, TextStreamsArriveWordByWord) {
  std::vector<std::string> deltas;
  bool done = false;
  PLUVO_ASSERT_OK(runtime_->StreamText(
      ctx_,
      [&](const Context&, const std::string& delta, std::optional<generationengine::Usage>,
          bool last) {
        // Empty deltas are left out because the final call may carry just the end marker, and done
        // is or-ed so that a later call cannot reset it.
        if (!delta.empty()) deltas.push_back(delta);
        done = done || last;
        return Error();
      },
      {.kind = "text", .route_id = kFakeTextStream, .prompt = "one two three"}));
  // Each word keeps its trailing space, the last one included, so "one two three" arrives as three
  // deltas.
  EXPECT_EQ(deltas, (std::vector<std::string>{"one ", "two ", "three "}));
  EXPECT_TRUE(done);
}

// The resolver always fails, and both paths must return its reason behind their own prefix, one
// for text input and one for reference material. Both prefixes say that no generation was
// submitted.
TEST_F(FakeStudioTest, UnresolvableInputsStopBeforeThePluginRuns) {
  runtime_->SetInputResolver(
      [](const Context&, const generationengine::ModelRoute&,
         const generationengine::Request&) -> Result<generationengine::Request> {
        return Error("reference r1 is gone");
      });
  Error streamed =
      runtime_->StreamText(ctx_,
                           [](const Context&, const std::string&,
                              std::optional<generationengine::Usage>, bool) { return Error(); },
                           {.kind = "text", .route_id = kFakeTextStream, .prompt = "one"});
  EXPECT_EQ(streamed.Message(), "文本输入不可用，未提交生成: reference r1 is gone");
  // Obtaining the provider still succeeds, since inputs are resolved per request; the error
  // appears in Generate.
  Result<std::shared_ptr<generationengine::Provider>> provider =
      runtime_->Provider(ctx_, kFakeImageSync);
  PLUVO_ASSERT_OK(provider);
  EXPECT_EQ((*provider)
                ->Generate(ctx_, {.kind = "image", .route_id = kFakeImageSync, .prompt = "a cat"})
                .error()
                .Message(),
            "参考素材不可用，未提交生成: reference r1 is gone");
}

TEST_F(FakeStudioTest, AnAsynchronousImageRunsUntilReleased) {
  generationengine::Request request{
      .kind = "image", .route_id = kFakeImageAsync, .prompt = "a boat"};
  PLUVO_ASSERT_OK(runtime_->Submit(ctx_, "exec-1", request));
  // Submit can return before the task is running, so the status is polled rather than read once.
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<generationengine::tasks::Task> task = runtime_->Execution(ctx_, "exec-1");
    return task.ok() && task->status == "running";
  }));
  Result<generationengine::tasks::Task> running = runtime_->Execution(ctx_, "exec-1");
  PLUVO_ASSERT_OK(running);
  // The provider's id is derived from the execution id: "exec-1" becomes "remote-exec-1".
  EXPECT_EQ(running->ref.provider_task_id, "remote-exec-1");
  EXPECT_TRUE(running->slot_held);
  EXPECT_EQ(runtime_->BusyPlugin(ctx_, testing::kFakeStudioID).first, true);

  // Released only after the running state has been checked; an earlier release could let the task
  // complete before anyone saw it running.
  package_.Touch("release");
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<generationengine::tasks::Task> task = runtime_->Execution(ctx_, "exec-1");
    return task.ok() && task->status == "completed";
  }));
  Result<generationengine::tasks::Task> done = runtime_->Execution(ctx_, "exec-1");
  PLUVO_ASSERT_OK(done);
  ASSERT_TRUE(done->result.has_value());
  ASSERT_EQ(done->result->assets.size(), 1u);
  EXPECT_EQ(done->result->assets[0].mime_type, "image/png");
  EXPECT_EQ(package_.Submissions(), std::vector<std::string>{"a boat"});
  // The same id with the same request answers the stored execution without a second submit.
  PLUVO_ASSERT_OK(runtime_->Submit(ctx_, "exec-1", request));
  EXPECT_EQ(package_.Submissions().size(), 1u);
}

}  // namespace
}  // namespace pluvo::service::generationplugins
