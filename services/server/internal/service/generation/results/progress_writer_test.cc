/*
 * Runs PersistPluginProgress against an in-memory host and checks both what it stores and what it
 * refuses. The fixture seeds one running task and registers its execution; Persist sends a report
 * through the writer, and Stored reads back the checkpoint the task ends up with. The host's
 * archive rewrites stored assets to library URLs, so a second report meets a checkpoint that no
 * longer looks like what the provider sent. The refusal table starts from one accepted report and
 * restores the shared state after every row.
 */
#include "services/server/internal/service/generation/results/progress_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/results/progress_rules.h"
#include "services/server/internal/service/generation/results/saved_assets.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::results {
namespace progress_writer_test {

using generationengine::Asset;
using generationengine::ProgressUpdate;
using generationengine::Response;

const std::string kTaskID = "task-1";
const std::string kExecution = tasks::ExecutionPrefix(kTaskID) + "run-1";

// The coordinator's side in memory: one task table, the live runs, and an archive that
// "saves" every unsaved asset of the stored checkpoint into the library.
class MemoryHost final : public PluginProgressHost {
 public:
  Error WaitTaskWrite(const Context& ctx, const std::string&) override {
    ++waits;
    return ctx.Err();
  }
  Result<std::optional<tasks::GenerationTaskRecord>> ReadTask(const std::string& id) override {
    // A set read_error fails every read before the table is looked at.
    if (read_error) return read_error;
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::optional<tasks::GenerationTaskRecord>();
    return std::optional<tasks::GenerationTaskRecord>(it->second);
  }
  bool SyncRunAlive(const std::string& execution_id) override {
    return runs.count(execution_id) > 0;
  }
  Result<tasks::GenerationTaskRecord> SaveCheckpoint(const tasks::GenerationTaskRecord& task,
                                                     const Checkpoint& checkpoint) override {
    PLUVO_ASSIGN_OR_RETURN(json::Value value, CheckpointValue(checkpoint));
    tasks::GenerationTaskRecord written = task;
    written.params[std::string(domain::generationrecords::kParamPluginResult)] = std::move(value);
    // The table gets the new row and saved keeps the checkpoint as handed over. ArchiveResult
    // rewrites only the row, so a test can compare an asset before and after archiving.
    tasks[written.id] = written;
    saved.push_back(checkpoint);
    return written;
  }
  void ArchiveResult(const Context&, const tasks::GenerationTaskRecord& task) override {
    Result<Checkpoint> cp = ReadCheckpoint(task);
    // A failed ASSERT leaves only this function, not the test, and it compiles here because the
    // return type is void.
    ASSERT_TRUE(cp.ok()) << cp.error().Message();
    for (Asset& asset : cp->response.assets) {
      // Assets kept from an earlier report already have a library URL. Skipping them makes
      // library_count the number of distinct saves: reports of one and then two images end at 2,
      // not 3.
      if (IsLocalMediaAssetURL(asset.url)) continue;
      std::string id = "lib-" + std::to_string(++library_count);
      asset.url = "/api/v1/media-assets/" + id + "/content";
      asset.metadata["asset_id"] = nlohmann::ordered_json(id);
    }
    Result<json::Value> value = CheckpointValue(*cp);
    ASSERT_TRUE(value.ok());
    // The change goes into the table, not into the const task that was passed in, so it is visible
    // only to a later ReadTask.
    tasks[task.id].params[std::string(domain::generationrecords::kParamPluginResult)] = *value;
    ++archives;
  }
  void SyncNotification(const tasks::GenerationTaskRecord& task) override {
    synced.push_back(task.id);
  }

  // Shares its name with the tasks namespace. The tasks:: qualifiers still work, because a name
  // before :: is looked up only among namespaces, types and templates.
  std::map<std::string, tasks::GenerationTaskRecord> tasks;
  std::set<std::string> runs;
  Error read_error;
  int waits = 0;
  int archives = 0;
  int library_count = 0;
  std::vector<Checkpoint> saved;
  std::vector<std::string> synced;
};

// The same number gives an equal asset, and so an equal fingerprint; another number changes the
// URL.
Asset Frame(int n) {
  return Asset{.kind = "image",
               .url = "https://cdn.example.com/" + std::to_string(n) + ".png",
               .mime_type = "image/png"};
}

// Derives completed from the frames, so Update({1, 2}, 4) is consistent with completed 2. Tests
// that need a mismatch alter the result afterwards.
ProgressUpdate Update(std::vector<int> frames, int64_t total) {
  ProgressUpdate update{.response = {.id = "resp-1", .status = "running", .model = "m-1"},
                        .completed = static_cast<int64_t>(frames.size()),
                        .total = total};
  for (int n : frames) update.response.assets.push_back(Frame(n));
  return update;
}

class ProgressWriterTest : public ::testing::Test {
 protected:
  // Sets up all that a report needs to be accepted: an active status, the matching execution id on
  // the task and the same id among the live runs.
  void SetUp() override {
    tasks::GenerationTaskRecord task{.id = kTaskID, .kind = "image", .model = "m-1"};
    task.status = "running";
    task.params[std::string(tasks::kPluginExecutionParam)] = nlohmann::ordered_json(kExecution);
    host_.tasks[kTaskID] = task;
    host_.runs.insert(kExecution);
  }

  // Passes the address of accepting_, so a test can close the gate by changing the fixture's flag.
  Error Persist(ProgressUpdate update, const Context& ctx = Context::Background()) {
    return PersistPluginProgress(ctx, host_,
                                 {.task_id = kTaskID,
                                  .execution_id = kExecution,
                                  .route_model = "m-1",
                                  .accepting = &accepting_,
                                  .update = std::move(update)});
  }

  Checkpoint Stored() {
    Result<Checkpoint> cp = ReadCheckpoint(host_.tasks[kTaskID]);
    EXPECT_TRUE(cp.ok()) << cp.error().Message();
    // After a failed read the test goes on with an empty checkpoint instead of dereferencing an
    // error result.
    return cp.ok() ? *cp : Checkpoint{};
  }

  MemoryHost host_;
  std::atomic<bool> accepting_{true};
};

// The first report is archived as lib-1. The second repeats image 1 under its provider URL, yet
// must save the lib-1 copy and archive only image 2.
TEST_F(ProgressWriterTest, ReportsGrowTheCheckpointAndKeepSavedImages) {
  PLUVO_ASSERT_OK(Persist(Update({1}, 4)));
  Checkpoint first = Stored();
  ASSERT_EQ(first.response.assets.size(), 1u);
  EXPECT_EQ(first.progress->total, 4);
  // The fingerprint is that of the provider's frame, although the stored URL checked below is
  // already the library's.
  EXPECT_EQ(first.progress->sources, std::vector<std::string>{*AssetFingerprint(Frame(1))});
  EXPECT_EQ(first.response.assets[0].url, "/api/v1/media-assets/lib-1/content");  // archived
  EXPECT_EQ(host_.archives, 1);
  EXPECT_EQ(host_.synced, std::vector<std::string>{kTaskID});

  PLUVO_ASSERT_OK(Persist(Update({1, 2}, 4)));
  Checkpoint second = Stored();
  ASSERT_EQ(second.response.assets.size(), 2u);
  // The first image keeps the library copy the earlier archive made; only the second is new.
  EXPECT_EQ(host_.saved[1].response.assets[0].url, "/api/v1/media-assets/lib-1/content");
  EXPECT_EQ(host_.saved[1].response.assets[1].url, Frame(2).url);
  EXPECT_EQ(second.response.assets[1].url, "/api/v1/media-assets/lib-2/content");
  EXPECT_EQ(second.progress->sources.size(), 2u);
  EXPECT_EQ(host_.library_count, 2);
}

TEST_F(ProgressWriterTest, RefusalsWriteNothing) {
  PLUVO_ASSERT_OK(Persist(Update({1}, 4)));
  // A copy, not a reference, since rows change or erase the table entry.
  const tasks::GenerationTaskRecord before = host_.tasks[kTaskID];
  const size_t saves = host_.saved.size();

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // Most variants start from a report that would be accepted and change one field, so the expected
  // error can be tied to that field.
  ProgressUpdate wrong_model = Update({1, 2}, 4);
  wrong_model.response.model = "m-2";
  ProgressUpdate miscounted = Update({1, 2}, 4);
  miscounted.completed = 3;
  ProgressUpdate other_response = Update({1, 2}, 4);
  other_response.response.id = "resp-2";
  // With no frames, completed 0 agrees with the asset count, and only the rule that completed is
  // positive refuses it.
  ProgressUpdate zero = Update({}, 4);
  ProgressUpdate video = Update({1, 2}, 4);
  video.response.assets[1].kind = "video";

  struct Case {
    const char* name;
    std::function<void()> arrange;  // changes the world before the report, undone after
    ProgressUpdate update;
    const Context* ctx;
    const Error* want;
  };
  // A named local, because the rows store its address.
  const Context background = Context::Background();
  // Total 5 is valid for two images by itself, so that row passes ValidUpdate and is refused
  // against the stored total of 4. Total 1 is below completed 2 and stops earlier.
  const Case cases[] = {
      {"total 1025", [] {}, Update({1, 2}, 1025), &background, &ErrInvalidProgress()},
      {"completed 0", [] {}, zero, &background, &ErrInvalidProgress()},
      {"completed above the assets", [] {}, miscounted, &background, &ErrInvalidProgress()},
      {"total below completed", [] {}, Update({1, 2}, 1), &background, &ErrInvalidProgress()},
      {"another model", [] {}, wrong_model, &background, &ErrInvalidProgress()},
      {"a video among the images", [] {}, video, &background, &ErrInvalidProgressAsset()},
      {"first image replaced", [] {}, Update({9, 2}, 4), &background, &ErrProgressReplacedAsset()},
      {"another total", [] {}, Update({1, 2}, 5), &background, &ErrProgressIdentityChanged()},
      {"another response", [] {}, other_response, &background, &ErrProgressIdentityChanged()},
      {"after the final response", [&] { accepting_ = false; }, Update({1, 2}, 4), &background,
       &ErrProgressAfterFinalResponse()},
      {"after a cancel", [&] { host_.tasks[kTaskID].status = "canceled"; }, Update({1, 2}, 4),
       &background, &ErrProgressTaskClosed()},
      {"after a restart",
       [&] {
         // The task stays running and the old run stays registered, so only the changed execution
         // id can refuse the report.
         host_.tasks[kTaskID].params[std::string(tasks::kPluginExecutionParam)] =
             nlohmann::ordered_json(tasks::ExecutionPrefix(kTaskID) + "run-2");
       },
       Update({1, 2}, 4), &background, &ErrProgressTaskClosed()},
      {"task deleted", [&] { host_.tasks.clear(); }, Update({1, 2}, 4), &background,
       &ErrProgressTaskClosed()},
      {"run gone", [&] { host_.runs.clear(); }, Update({1, 2}, 4), &background,
       &ErrProgressRunGone()},
      {"ended context", [] {}, Update({1, 2}, 4), &ended, &ErrCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Error err = Persist(c.update, *c.ctx);
    EXPECT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_EQ(host_.saved.size(), saves);
    // Put the world back for the next row.
    accepting_ = true;
    // Indexing also creates the entry again after the row that cleared the table.
    host_.tasks[kTaskID] = before;
    host_.runs = {kExecution};
  }
  // The one archive belongs to the accepted report at the start.
  EXPECT_EQ(host_.archives, 1);

  // Set after the table, as it would make every row fail at the read. The host's error must come
  // back with its message unchanged.
  host_.read_error = Error("database is locked");
  Error read = Persist(Update({1, 2}, 4));
  EXPECT_EQ(read.Message(), "database is locked");
}

}  // namespace progress_writer_test
}  // namespace pluvo::service::generation::results
