// The progress writer over the real task store: checkpoints survive the parameters' trip
// through the database, and a task cancelled through the store takes no more progress.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/results/progress_writer.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::results {
namespace progress_store_test {

using generationengine::Asset;
using generationengine::ProgressUpdate;

// The coordinator's part as plain store calls; the tests run one report at a time.
class StoreHost final : public PluginProgressHost {
 public:
  // The host keeps only a reference, so the service passed in has to outlive it.
  explicit StoreHost(const tasks::Service& store) : store_(store) {}
  Error WaitTaskWrite(const Context& ctx, const std::string&) override { return ctx.Err(); }
  Result<std::optional<tasks::GenerationTaskRecord>> ReadTask(const std::string& id) override {
    PLUVO_ASSIGN_OR_RETURN(auto found, store_.Get(id));
    // A missing row is a successful read with an empty optional, which PersistPluginProgress turns
    // into the task-closed refusal rather than a storage error.
    if (!found.second) return std::optional<tasks::GenerationTaskRecord>();
    return std::optional<tasks::GenerationTaskRecord>(std::move(found.first));
  }
  bool SyncRunAlive(const std::string& execution_id) override {
    return runs.count(execution_id) > 0;
  }
  Result<tasks::GenerationTaskRecord> SaveCheckpoint(const tasks::GenerationTaskRecord& task,
                                                     const Checkpoint& checkpoint) override {
    PLUVO_ASSIGN_OR_RETURN(json::Value value, CheckpointValue(checkpoint));
    // The rest of the record goes back as it was read, so the written row differs from the
    // caller's task only in the plugin result parameter.
    tasks::GenerationTaskRecord written = task;
    written.params[std::string(domain::generationrecords::kParamPluginResult)] = std::move(value);
    PLUVO_TRY(store_.Upsert(written));
    // Reading the row again, instead of returning written, hands back the parameters as the
    // database gives them.
    PLUVO_ASSIGN_OR_RETURN(std::optional<tasks::GenerationTaskRecord> stored, ReadTask(task.id));
    if (!stored) return Error("task vanished");
    return *stored;
  }
  void ArchiveResult(const Context&, const tasks::GenerationTaskRecord&) override {}
  void SyncNotification(const tasks::GenerationTaskRecord&) override {}

  // Execution ids that count as live. An id has to be in here before its first report, or
  // PersistPluginProgress stops with ErrProgressRunGone.
  std::set<std::string> runs;

 private:
  const tasks::Service& store_;
};

// Gives the suite its own name; store_, NewTask and Read are inherited.
class ProgressStoreTest : public tasks::testing::StoreDatabaseTest {};

// Two growing reports must be accepted against checkpoints read back from the database, and a
// third, sent after the cancel, must be refused without touching the row.
TEST_P(ProgressStoreTest, StoredCheckpointsKeepTheirFingerprintsUntilTheTaskIsCancelled) {
  const std::string execution = tasks::ExecutionPrefix("t1") + "run-1";
  tasks::GenerationTaskRecord task = NewTask("t1", "running");
  // The writer compares the execution id recorded on the task with the one in the report, so both
  // have to come from the same string here.
  task.params[std::string(tasks::kPluginExecutionParam)] = nlohmann::ordered_json(execution);
  PLUVO_ASSERT_OK(store_->Upsert(task));
  StoreHost host(*store_);
  host.runs.insert(execution);
  std::atomic<bool> accepting{true};

  // Metadata a provider might send: floats, nested objects in any key order, HTML characters.
  auto frame = [](int n) {
    Asset asset{.kind = "image",
                .url = "https://cdn.example.com/" + std::to_string(n) + ".png?a=1&b=<2>",
                .mime_type = "image/png"};
    // Gives 1.1 for the first image and 2.1 for the second, values with no exact binary form, so
    // the checkpoint has to carry real floating-point numbers through its JSON.
    asset.metadata["seed"] = nlohmann::ordered_json(0.1 + n);
    asset.metadata["size"] = nlohmann::ordered_json::parse(R"({"w":1024,"h":768})");
    return asset;
  };
  // Reports are cumulative: report(2) sends images 1 and 2 again with completed 2, not just the
  // new one. Frames are rebuilt from their number, so image 1 is identical in each report.
  auto report = [&](int completed) {
    ProgressUpdate update{.response = {.id = "resp-1", .status = "running", .model = "model"},
                          .completed = completed,
                          .total = 3};
    for (int n = 1; n <= completed; ++n) update.response.assets.push_back(frame(n));
    return PersistPluginProgress(Context::Background(), host,
                                 {.task_id = "t1",
                                  .execution_id = execution,
                                  .route_model = "model",
                                  .accepting = &accepting,
                                  .update = update});
  };

  PLUVO_ASSERT_OK(report(1));
  PLUVO_ASSERT_OK(report(2));  // the stored first image still matches its fingerprint
  // Taken before the cancel, as the reference for the comparison at the end.
  tasks::GenerationTaskRecord stored = Read("t1");
  Result<Checkpoint> checkpoint = ReadCheckpoint(stored);
  PLUVO_ASSERT_OK(checkpoint);
  EXPECT_EQ(checkpoint->response.assets.size(), 2u);
  EXPECT_EQ(checkpoint->progress->total, 3);

  // Only the stored status changes here. The execution stays in host.runs and accepting stays
  // true, so neither of those checks can be what refuses the next report.
  auto cancelled = store_->Cancel("t1");
  PLUVO_ASSERT_OK(cancelled);
  Error refused = report(3);
  EXPECT_TRUE(Is(refused, ErrProgressTaskClosed())) << refused.Message();
  tasks::GenerationTaskRecord after = Read("t1");
  EXPECT_EQ(after.status, "cancelled");
  const std::string key(domain::generationrecords::kParamPluginResult);
  // Has to be an ASSERT, because at() below throws when the key is absent.
  ASSERT_EQ(after.params.count(key), 1u);
  EXPECT_EQ(after.params.at(key), stored.params.at(key));  // the refused report wrote nothing
}

// A TEST_P body runs only for the parameters given here, once for each entry of kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, ProgressStoreTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace progress_store_test
}  // namespace pluvo::service::generation::results
