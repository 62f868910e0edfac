/*
 * Tests the task reader over a fake task store: how status words become flags, which assets become
 * candidates, and how an unknown task differs from a failed read. Each read goes through a reader
 * built on the spot, so the fake store holds all the state.
 */
#include "services/server/internal/app/generationwiring/workflow/flow_task_reader_adapter.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/generationwiring/workflow/workflow_test_fakes.h"

namespace pluvo::app::generationwiring::workflow {
namespace {

using domain::generationrecords::GenerationAsset;
using domain::generationrecords::GenerationTaskRecord;
using testing::FakeTaskStore;

// The last row of cases matters as much as the others: "running", "queued" and an empty status are
// neither completed nor failed, so a stage must not take "not completed" to mean failure.
TEST(FlowTaskReaderAdapterTest, StatusWordsInAnyCaseAndWithBlanks) {
  struct Case {
    std::string status;
    bool completed, failed;
  } cases[] = {
      {" Succeeded ", true, false}, {"SUCCESS", true, false},   {"completed", true, false},
      {"canceled", false, true},    {"cancelled", false, true}, {" Failed", false, true},
      {"running", false, false},    {"queued", false, false},   {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status \"" + c.status + "\"");
    auto tasks = std::make_shared<FakeTaskStore>();
    tasks->tasks["t1"] = GenerationTaskRecord{
        .id = "t1", .kind = "image", .status = c.status, .error = "provider said no"};
    Result<std::pair<FlowTaskSnapshot, bool>> read =
        FlowTaskReaderAdapter(tasks).FlowTaskSnapshot("t1");
    // Fatal, because the lines below read through the result.
    PLUVO_ASSERT_OK(read);
    EXPECT_TRUE(read->second);
    EXPECT_EQ(read->first.completed, c.completed);
    EXPECT_EQ(read->first.failed, c.failed);
    // The error text is the same for each status, including the successful ones: it is copied
    // whatever the flags say.
    EXPECT_EQ(read->first.error, "provider said no");
  }
}

// Five assets go in and two come out. "no-url" and "blank-url" have nothing to show, and "poster"
// is an image on a video task. "v0" stays, since its blank kind is taken as the task's own.
TEST(FlowTaskReaderAdapterTest, CandidatesAreTheTasksOwnAssetsWithAURL) {
  auto tasks = std::make_shared<FakeTaskStore>();
  tasks->tasks["t1"] = GenerationTaskRecord{
      .id = "t1",
      .kind = "video",
      .status = "succeeded",
      .assets = {
          GenerationAsset{.asset_id = "v1",
                          .kind = "video",
                          .url = "/m/v1",
                          .poster_url = "/p/v1",
                          .slot_index = 2},
          GenerationAsset{.asset_id = "no-url", .kind = "video", .url = ""},
          GenerationAsset{.asset_id = "blank-url", .kind = "video", .url = "  "},
          GenerationAsset{.asset_id = "poster", .kind = "image", .url = "/m/poster"},
          GenerationAsset{.asset_id = "v0", .kind = " ", .url = "/m/v0", .slot_index = 0},
      }};
  Result<std::pair<FlowTaskSnapshot, bool>> read =
      FlowTaskReaderAdapter(tasks).FlowTaskSnapshot("t1");
  PLUVO_ASSERT_OK(read);
  const std::vector<FlowRunCandidate>& got = read->first.assets;
  // Fatal, because both elements are indexed below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].asset_id, "v1");
  EXPECT_EQ(got[0].url, "/m/v1");
  EXPECT_EQ(got[0].poster_url, "/p/v1");
  EXPECT_EQ(got[0].slot_index, 2);
  // "v0" has slot 0 but comes after "v1" with slot 2: candidates keep the task's order and are not
  // sorted by slot.
  EXPECT_EQ(got[1].asset_id, "v0");
}

TEST(FlowTaskReaderAdapterTest, UnknownTasksAndReadErrors) {
  auto tasks = std::make_shared<FakeTaskStore>();
  // The store is empty here, so the read succeeds and finds nothing.
  Result<std::pair<FlowTaskSnapshot, bool>> missing =
      FlowTaskReaderAdapter(tasks).FlowTaskSnapshot("nope");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->second);
  // An unknown task is neither completed nor failed, so callers have to look at the found flag to
  // tell it from one still running.
  EXPECT_FALSE(missing->first.completed || missing->first.failed);
  EXPECT_TRUE(missing->first.assets.empty());

  // "t1" is not in the store either, yet the result is the read error: a store that cannot answer
  // must not look like one that lacks the task.
  tasks->read_error = Error("database locked");
  Result<std::pair<FlowTaskSnapshot, bool>> broken =
      FlowTaskReaderAdapter(tasks).FlowTaskSnapshot("t1");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().SameAs(tasks->read_error));
}

}  // namespace
}  // namespace pluvo::app::generationwiring::workflow
