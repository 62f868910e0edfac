// What a completed result may hold when its checkpoint is written, for synchronous runs and
// for completed asynchronous executions alike: inline content goes to the artifact store,
// and a result that cannot be kept ends its task failed instead of leaving it active.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generationengine/artifacts/store.h"
#include "packages/generationengine/progress.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/execution/execution_test_fixture.h"
#include "services/server/internal/service/generation/results/checkpoint.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {
namespace {

namespace dg = domain::generationrecords;
namespace gen = generationengine;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// 4 MiB, which admits the 3 MiB picture below; the failing case exceeds it by a single byte.
constexpr int64_t kArtifactLimit = int64_t{4} << 20;

// Gives the coordinator a real artifact store in a temporary directory, then lets each test push
// the same answer through a synchronous run or a completed asynchronous execution. Tests use
// Finish for this, except where they need to control the run itself.
class ResultKeepingTest : public testing::FakeProviderCoordinatorTest {
 protected:
  void SetUp() override {
    FakeProviderCoordinatorTest::SetUp();
    // The base set-up may skip or fail, and a return there does not stop this function; going on
    // would use a coordinator that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = gen::artifacts::Store::Open(artifact_dir_.path(), kArtifactLimit);
    PLUVO_ASSERT_OK(store);
    artifacts_ = std::move(store).value();
    coordinator_->SetArtifactStore(artifacts_);
    gen::ModelRoute later;
    later.id = "later";
    later.kind = "image";
    later.model = "model";
    later.async = true;
    std::lock_guard<std::mutex> lock(runtime_->mu);
    runtime_->routes["later"] = later;
  }

  // The task once answer is the result of its run: through a synchronous run of a route of
  // kind, or through the projection of a completed asynchronous execution.
  GenerationTaskRecord Finish(bool async, const std::string& kind, const gen::Response& answer) {
    // A fresh id for each call, because one test finishes several tasks against the same store.
    // The synchronous path takes its id from Submit instead.
    const std::string id = "task-" + std::to_string(++tasks_);
    if (async) {
      GenerationTaskRecord task = Running(id);
      task.kind = kind;
      task.route_id = "later";
      PLUVO_EXPECT_OK(store_->Upsert(task));
      gen::tasks::Task execution;
      // The id is derived from the task, so the execution placed in the runtime is the one
      // belonging to that task.
      execution.id = tasks::ExecutionID(task);
      execution.status = "completed";
      execution.ref.route_id = "later";
      execution.result = answer;
      {
        // The lock ends with this block, so it is not held while ProjectTask runs and may turn to
        // the runtime.
        std::lock_guard<std::mutex> lock(runtime_->mu);
        runtime_->executions[execution.id] = execution;
      }
      coordinator_->ProjectTask(ctx_, id);
      return Stored(id);
    }
    // Set before Submit, since the run may call the provider as soon as it is queued.
    Answer(
        [answer](const Context&, const gen::Request&) -> Result<gen::Response> { return answer; });
    gen::ModelRoute route;
    route.id = "route";
    route.kind = gen::Kind(kind);
    route.model = "model";
    dg::GenerationMessageRequest message;
    message.kind = kind;
    message.route_id = "route";
    message.model = "model";
    message.prompt = "a cat";
    auto queued = coordinator_->Submit(ctx_, "", message, route,
                                       {.kind = gen::Kind(kind), .route_id = "route"});
    PLUVO_EXPECT_OK(queued);
    if (!queued.ok()) return {};
    // Submit can return while the run is still going. An empty sync_runs marks its end, and only
    // then is the stored task read.
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::lock_guard<std::mutex> lock(coordinator_->state().mu);
      return coordinator_->state().sync_runs.empty();
    }));
    return Stored(queued->id);
  }

  // Reads an artifact back in pieces of up to 64 KiB. Failures come back as text starting with
  // "unreadable: ", so a failed comparison prints the reason.
  std::string ArtifactContent(const gen::Asset& asset) {
    auto in = artifacts_->Read(ctx_, asset);
    if (!in.ok()) return "unreadable: " + in.error().Message();
    std::string bytes;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      Result<size_t> n = (*in)->Read(buffer.data(), buffer.size());
      if (!n.ok()) return "unreadable: " + n.error().Message();
      // A read of zero bytes marks the end of the content.
      if (*n == 0) break;
      bytes.append(buffer.data(), *n);
    }
    (*in)->Close().Ignore();
    return bytes;
  }

  testsupport::TempDir artifact_dir_;
  std::shared_ptr<gen::artifacts::Store> artifacts_;
  int tasks_ = 0;
};

TEST_P(ResultKeepingTest, InlineContentIsCheckpointedAsArtifacts) {
  std::string picture(size_t{3} << 20, '\0');
  // A varying pattern rather than one repeated byte, so lost or reordered pieces would show. Byte
  // 1 is 7919 >> 5 = 247, and byte 2 is 494 cut to its low eight bits, 238.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7919 >> 5);
  gen::Response answer{.id = "r1", .status = "completed", .model = "model", .text = "two"};
  // Three ways to carry an image: a base64 field, a data URL and a remote link. Only the first two
  // hold content that must move to the store.
  answer.assets = {{.kind = "image", .base64 = EncodeBase64(picture), .mime_type = "image/png"},
                   {.kind = "image", .url = "data:image/webp;base64," + EncodeBase64("small")},
                   {.kind = "image", .url = "https://cdn.example/3.png", .mime_type = "image/png"}};
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    GenerationTaskRecord task = Finish(async, "image", answer);
    // Without a media library the assets wait in the checkpoint for a later saving pass.
    EXPECT_EQ(task.status, "submitted") << task.error;
    Result<results::Checkpoint> checkpoint = results::ReadCheckpoint(task);
    PLUVO_ASSERT_OK(checkpoint);
    const std::vector<gen::Asset>& kept = checkpoint->response.assets;
    ASSERT_EQ(kept.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(kept[i].url.starts_with("generation-artifact://")) << kept[i].url;
      EXPECT_EQ(kept[i].base64, "");
    }
    EXPECT_EQ(kept[0].mime_type, "image/png");
    // The second asset named no type of its own; this one comes from its data URL.
    EXPECT_EQ(kept[1].mime_type, "image/webp");
    EXPECT_EQ(ArtifactContent(kept[0]), picture);
    EXPECT_EQ(ArtifactContent(kept[1]), "small");
    // A remote link holds no inline bytes, so the asset stays exactly as the provider gave it.
    EXPECT_EQ(kept[2], answer.assets[2]);
    EXPECT_EQ(checkpoint->response.text, "two");
    // The 3 MiB picture would take 4 MiB as base64; under 4096 bytes shows that the checkpoint
    // holds references only.
    EXPECT_LT(task.params.at(std::string(dg::kParamPluginResult)).get().dump().size(),
              size_t{4096});
  }
}

TEST_P(ResultKeepingTest, AProgressRunMergesTheAnswerAsGivenAndKeepsItAsArtifacts) {
  const gen::Asset first{
      .kind = "image", .base64 = EncodeBase64("first image"), .mime_type = "image/png"};
  const gen::Asset second{
      .kind = "image", .base64 = EncodeBase64("second image"), .mime_type = "image/png"};
  Error reported;
  Answer([&](const Context& ctx, const gen::Request&) -> Result<gen::Response> {
    // Reports one of two images while the run is still going. The error is kept in an outer
    // variable and checked after the run has ended, when the callback no longer writes to it.
    reported =
        gen::ReportProgress(ctx, {.response = {.id = "r1", .model = "model", .assets = {first}},
                                  .completed = 1,
                                  .total = 2});
    // Repeats the reported image with the same inline bytes beside the new one, so the merge has
    // to recognise it.
    return gen::Response{
        .id = "r1", .status = "completed", .model = "model", .assets = {first, second}};
  });
  gen::ModelRoute route;
  route.id = "route";
  route.kind = "image";
  route.model = "model";
  dg::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = "route";
  message.model = "model";
  message.prompt = "two cats";
  auto queued = coordinator_->Submit(ctx_, "", message, route,
                                     {.kind = "image", .route_id = "route", .model = "model"});
  PLUVO_ASSERT_OK(queued);
  // Both reported and the checkpoint are settled only once the run has left sync_runs.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    return coordinator_->state().sync_runs.empty();
  }));
  PLUVO_ASSERT_OK(reported);

  // The answer matched the reported image, so both images are the answer's, both stored.
  Result<results::Checkpoint> checkpoint = results::ReadCheckpoint(Stored(queued->id));
  PLUVO_ASSERT_OK(checkpoint);
  // Once the final answer is merged no progress part remains, and two assets rather than three
  // show that the first image was not counted twice.
  EXPECT_FALSE(checkpoint->progress.has_value());
  const std::vector<gen::Asset>& kept = checkpoint->response.assets;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].base64, "");
  EXPECT_EQ(ArtifactContent(kept[0]), "first image");
  EXPECT_EQ(kept[1].base64, "");
  EXPECT_EQ(ArtifactContent(kept[1]), "second image");
}

// Takes each answer through both paths and expects the same outcome. Sizes sit at or just past a
// limit where that limit is the point of the case.
TEST_P(ResultKeepingTest, AResultThatCannotBeKeptEndsItsTaskFailed) {
  auto text = [](size_t bytes) {
    return gen::Response{
        .id = "r1", .status = "completed", .model = "model", .text = std::string(bytes, 'w')};
  };
  auto image = [](gen::Asset asset) {
    return gen::Response{.id = "r1", .status = "completed", .model = "model", .assets = {asset}};
  };
  gen::Response huge_metadata = image({.kind = "image", .url = "https://cdn.example/1.png"});
  // The image is only a link, so there is nothing to move to the store: the 17 MiB of notes stay
  // in the checkpoint and push it past its bound.
  huge_metadata.metadata["notes"] = nlohmann::ordered_json(std::string(size_t{17} << 20, 'n'));
  struct Case {
    const char* name;
    std::string kind;
    gen::Response answer;
    std::string error;  // empty: the result is kept
  };
  // The text bound is inclusive: exactly kTextStreamMaxBytes is kept, and one more byte fails the
  // task. The artifact case likewise uses kArtifactLimit + 1 decoded bytes.
  const Case cases[] = {
      {"a text at the bound", "text", text(kTextStreamMaxBytes), ""},
      {"a text past the bound", "text", text(kTextStreamMaxBytes + 1), "文本结果超过大小限制"},
      {"an image past the artifact limit", "image",
       image({.kind = "image",
              .base64 = EncodeBase64(std::string(kArtifactLimit + 1, 'p')),
              .mime_type = "image/png"}),
       "生成结果无法保存: artifact is empty or exceeds the size limit"},
      {"inline content that is not base64", "image",
       image({.kind = "image", .base64 = "not base64!", .mime_type = "image/png"}),
       "生成结果无法保存: illegal base64 data"},
      {"a checkpoint past its bound", "image", huge_metadata,
       "生成结果无法保存: 生成结果超过保存大小限制"},
  };
  for (const Case& c : cases) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (async ? ", asynchronous" : ", synchronous"));
      GenerationTaskRecord task = Finish(async, c.kind, c.answer);
      if (c.error.empty()) {
        // A text answer has no assets waiting to be saved, so the task completes at once and its
        // checkpoint is gone, unlike the image tasks above that stay submitted.
        EXPECT_EQ(task.status, "completed") << task.error;
        EXPECT_EQ(task.text.size(), c.answer.text.size());
        EXPECT_FALSE(results::HasCheckpoint(task));
        continue;
      }
      EXPECT_EQ(task.status, "failed");
      EXPECT_EQ(task.message, "生成请求失败。");
      EXPECT_EQ(task.error, c.error);
      // The oversized text is not stored in part: a failed task holds neither text nor checkpoint.
      EXPECT_EQ(task.text, "");
      EXPECT_FALSE(results::HasCheckpoint(task));
      // Only the synchronous task went through Submit, and its attempts include "queue"; Finish
      // writes the asynchronous task straight into the store, leaving "plugin" alone.
      EXPECT_TRUE(AttemptActions(task.id) == (async ? std::vector<std::string>{"plugin"}
                                                    : std::vector<std::string>{"plugin", "queue"}))
          << task.id;
    }
  }
}

// Runs each TEST_P above once for every engine in kEngines, with EngineName supplying the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ResultKeepingTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
