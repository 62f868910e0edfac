// The read side of the task store: found flags, blank batches, counts of active tasks,
// undecodable rows, and the pending list that rotates tasks whose projection changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "packages/base/json.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::testing::At;
using repository::generationstore::testing::Task;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TaskQueryTest : public testing::StoreDatabaseTest {
 protected:
  // The seconds fix the row's update time. As the pending list starts from the oldest change, they
  // also decide the order in which tasks are first handed out.
  void PutAt(const std::string& id, const std::string& status, int seconds) {
    auto row = Task(id, "", status);
    row.updated_at = At(seconds);
    Put(row);
  }
};

TEST_P(TaskQueryTest, PendingListReachesEveryActiveTaskWhileOthersNeverChange) {
  struct Case {
    int active;
    int limit;
    int polls;
  };
  // The poll count is the number of tasks divided by the limit, rounded up: 7 by 5 needs 2, 12 by
  // 5 needs 3, and 3 by 5 needs 1. One poll fewer could not reach them all.
  for (const Case& c : std::vector<Case>{{7, 5, 2}, {12, 5, 3}, {3, 5, 1}}) {
    SCOPED_TRACE(std::to_string(c.active) + " tasks, " + std::to_string(c.limit) + " a poll");
    Service store(repo_);
    // Gives each case its own ids, such as "a7-0" and "a12-0", so marks or rows of one case cannot
    // be taken for those of another.
    const std::string prefix = "a" + std::to_string(c.active) + "-";
    std::set<std::string> wanted;
    for (int i = 0; i < c.active; ++i) {
      PutAt(prefix + std::to_string(i), "running", i);
      wanted.insert(prefix + std::to_string(i));
    }
    std::set<std::string> seen;
    for (int poll = 0; poll < c.polls; ++poll) {
      auto pending = store.ListPending(c.limit);
      PLUVO_ASSERT_OK(pending);
      // Only an upper bound, since the case with 3 tasks cannot fill a poll of 5.
      EXPECT_LE(pending->size(), static_cast<size_t>(c.limit));
      for (const auto& task : *pending) {
        if (task.id.rfind(prefix, 0) == 0) seen.insert(task.id);
      }
      // Nothing is written between polls: every task stays as it was.
    }
    EXPECT_EQ(seen, wanted);
    // Clean up, so the next case's window holds only its own tasks.
    for (const std::string& id : wanted) {
      PLUVO_ASSERT_OK(repo_->DeleteGenerationTask(ctx_, id).error());
    }
  }
}

// The loop walks over two copies of the store. With shared marks the first gets t0 and t1 and the
// second t2 and t3; with marks of their own both would return t0 and t1, and only 2 ids would be
// seen.
TEST_P(TaskQueryTest, PendingRotationIsSharedByCopiesOfTheStore) {
  for (int i = 0; i < 4; ++i) PutAt("t" + std::to_string(i), "queued", i);
  std::set<std::string> seen;
  for (const Service& view : {*store_, *store_}) {
    auto pending = view.ListPending(2);
    PLUVO_ASSERT_OK(pending);
    for (const auto& task : *pending) seen.insert(task.id);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_P(TaskQueryTest, ReadsAndCounts) {
  PutAt("queued", "queued", 0);
  PutAt("running", "running", 1);
  for (const char* status : {"completed", "failed", "cancelled"}) PutAt(status, status, 2);
  // Of the five tasks only "queued" and "running" are active; the other three have ended.
  EXPECT_THAT(store_->CountActive(ctx_), testsupport::IsOkAndHolds(2));

  auto missing = store_->Get("missing");
  PLUVO_ASSERT_OK(missing);
  EXPECT_FALSE(missing->second);
  EXPECT_THAT(store_->ListByBatch("  "), testsupport::IsOkAndHolds(IsEmpty()));

  // Another account's view does not see unowned rows.
  auto other = store_->ForAccount("acct-b").Get("queued");
  PLUVO_ASSERT_OK(other);
  EXPECT_FALSE(other->second);
}

TEST_P(TaskQueryTest, AListFailsOnARowItCannotDecode) {
  auto row = Task("broken", "", "queued");
  // Valid JSON, but a list: it gets past the parser and fails the check for an object, whose
  // message begins with the same words as a parse error.
  row.params_json = "[1]";
  Put(row);
  auto listed = store_->List();
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error().Message(), HasSubstr("decoding generation task json: "));

  row.id = "blank";
  row.params_json = "";
  Put(row);
  // Read by id because the "broken" row is still stored and would fail any list that includes it.
  auto blank = store_->Get("blank");
  PLUVO_ASSERT_OK(blank);
  EXPECT_THAT(blank->first.params, IsEmpty());
}

TEST_P(TaskQueryTest, SelectedAndResourceAssetsAreOneList) {
  PLUVO_ASSERT_OK(store_->Upsert(Completed("t1", "image", 1)));
  auto selected = store_->ListProjectSelectedAssets("p1");
  auto resources = store_->ListProjectResourceAssets("p1");
  PLUVO_ASSERT_OK(selected);
  PLUVO_ASSERT_OK(resources);
  // Keeps the comparison below from passing on two empty lists.
  ASSERT_EQ(selected->size(), 1u);
  auto a = json::MarshalChecked(*selected);
  auto b = json::MarshalChecked(*resources);
  PLUVO_ASSERT_OK(a);
  PLUVO_ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskQueryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
