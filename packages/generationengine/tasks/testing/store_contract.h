// The contract suite of task stores. A store's test file includes this header once and
// instantiates the suite with a factory of fresh, empty stores:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, StoreContractTest,
//                            ::testing::Values(StoreFactory{"Memory", [] { return NewStore(); }}));
//
// The busy and recovery cases run only when the store offers those faces.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/store.h"
#include "packages/generationengine/tasks/testing/task_records.h"

namespace pluvo::generationengine::tasks::testing {

// A named factory: the name is what the test runner prints for the parameter, so case names
// stay the same from build to build (a bare std::function prints its bytes).
struct StoreFactory {
  std::string name;
  std::function<std::shared_ptr<Store>()> make;

  // Each call makes another store, so cases share no records.
  std::shared_ptr<Store> operator()() const { return make(); }
  friend void PrintTo(const StoreFactory& factory, std::ostream* os) { *os << factory.name; }
};

class StoreContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // The first parentheses fetch the factory, the second call it.
  void SetUp() override { store_ = GetParam()(); }

  // Records are compared as JSON text, which covers every encoded field at once and shows the
  // difference on failure.
  static std::string Json(const Task& task) { return json::MarshalChecked(task).value(); }
  // A failed read gives the error's message instead, so a comparison with a record's JSON fails
  // with the reason in view.
  std::string Stored(const std::string& id) {
    Result<Task> task = store_->Get(ctx_, id);
    return task.ok() ? Json(*task) : task.error().Message();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Store> store_;
};

TEST_P(StoreContractTest, CreateStoresOnceAndGetReadsBack) {
  const Task task = QueuedTask("b-task", 2);
  PLUVO_ASSERT_OK(store_->Create(ctx_, task));
  EXPECT_EQ(Stored("b-task"), Json(task));
  PLUVO_ASSERT_OK(store_->Create(ctx_, QueuedTask("a-task", 1)));

  // The second record differs in order and issue, so an overwrite would show in the stored JSON
  // below.
  Task again = QueuedTask("b-task", 3);
  again.issue = "changed";
  EXPECT_TRUE(Is(store_->Create(ctx_, again), ErrRevisionConflict()));
  EXPECT_EQ(Stored("b-task"), Json(task));

  Result<Task> missing = store_->Get(ctx_, "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrTaskNotFound()));

  Result<std::vector<Task>> all = store_->List(ctx_);
  PLUVO_ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const Task& t : *all) ids.push_back(t.id);
  // The contract promises no order for List, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a-task", "b-task"}));
}

TEST_P(StoreContractTest, CreateRefusesRecordsThatAreNotNew) {
  // Each record breaks one rule of Create and is otherwise valid: version, id, first revision,
  // queue order.
  Task v2 = QueuedTask("t", 1);
  v2.version = 2;
  Task no_id = QueuedTask("", 1);
  Task second_revision = QueuedTask("t", 1);
  second_revision.revision = 2;
  Task no_order = QueuedTask("t", 0);
  for (const Task& task : {v2, no_id, second_revision, no_order}) {
    SCOPED_TRACE(Json(task));
    EXPECT_TRUE(Is(store_->Create(ctx_, task), ErrRevisionConflict()));
  }
  // Checks that a refused record wasn't stored all the same.
  EXPECT_TRUE(Is(store_->Get(ctx_, "t").error(), ErrTaskNotFound()));
}

TEST_P(StoreContractTest, UpdateNeedsTheStoredRevision) {
  const Task task = QueuedTask("t", 4);
  PLUVO_ASSERT_OK(store_->Create(ctx_, task));
  Task next = RunningTask("t", 4);
  next.revision = 2;
  PLUVO_ASSERT_OK(store_->Update(ctx_, next, 1));
  EXPECT_EQ(Stored("t"), Json(next));

  // The stored task is now at revision 2 with order 4. The stale write expects 1; the skipping one
  // expects 2 but carries 4 where 3 is due; the moved one has the right revisions but order 5; the
  // last names an id that doesn't exist.
  Task stale = next;
  stale.revision = 2;
  stale.issue = "stale";
  Task skipping = next;
  skipping.revision = 4;
  Task moved = next;
  moved.revision = 3;
  moved.queue_order = 5;
  Task other = next;
  other.id = "missing";
  other.revision = 3;
  const struct {
    const char* name;
    Task task;
    uint64_t expected;
  } cases[] = {
      {"stale revision", stale, 1},
      {"skipped revision", skipping, 2},
      {"changed queue order", moved, 2},
      {"missing task", other, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(store_->Update(ctx_, c.task, c.expected), ErrRevisionConflict()));
    // A refused update must leave the record exactly as it was.
    EXPECT_EQ(Stored("t"), Json(next));
  }
}

TEST_P(StoreContractTest, BusyMatchesLiveTasksByFilter) {
  // The store is held as a Store, so the optional face is looked up at run time; null means it
  // isn't offered, and the case is skipped.
  auto* busy = dynamic_cast<BusyStore*>(store_.get());
  if (!busy) GTEST_SKIP() << "the store has no busy query";
  EXPECT_THAT(busy->Busy(ctx_, {}), testsupport::IsOkAndHolds(false));
  Task running = RunningTask("run", 1);
  running.ref.target_id = "conn-1";
  Task done = RunningTask("done", 2);
  // The finished task gets a plug-in of its own, so the filter for "q" matches a record that isn't
  // live and must still answer false.
  done.ref.plugin_id = done.queue.plugin_id = "q";
  done.status = std::string(kStatusCompleted);
  done.slot_held = false;
  PLUVO_ASSERT_OK(store_->Create(ctx_, running));
  PLUVO_ASSERT_OK(store_->Create(ctx_, done));
  // An empty filter field matches any value, and the fields that are set must all match: "p" with
  // "conn-1" finds the running task, "p" with "conn-2" finds nothing.
  const struct {
    BusyFilter filter;
    bool busy;
  } cases[] = {
      {{}, true},
      {{.plugin_id = "p"}, true},
      {{.plugin_id = "p", .provider = "prov", .target_id = "conn-1"}, true},
      {{.plugin_id = "p", .target_id = "conn-2"}, false},
      {{.plugin_id = "q"}, false},
      {{.provider = "other"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.plugin_id + "/" + c.filter.provider + "/" + c.filter.target_id);
    EXPECT_THAT(busy->Busy(ctx_, c.filter), testsupport::IsOkAndHolds(c.busy));
  }
}

TEST_P(StoreContractTest, RecoveryPagesHoldRecoverableTasksInQueueOrder) {
  auto* recovery = dynamic_cast<RecoveryStore*>(store_.get());
  if (!recovery) GTEST_SKIP() << "the store has no recovery reads";
  EXPECT_THAT(recovery->RecoveryHighWater(ctx_), testsupport::IsOkAndHolds(0u));
  // Order 9 belongs to a finished task: it raises the high-water mark but must not appear in any
  // page.
  Task finished = RunningTask("finished", 9);
  finished.status = std::string(kStatusCompleted);
  finished.slot_held = false;
  PLUVO_ASSERT_OK(store_->Create(ctx_, finished));
  // Created out of order on purpose, so that insertion order can't pass for queue order.
  for (uint64_t order : {5u, 3u, 7u, 1u}) {
    PLUVO_ASSERT_OK(store_->Create(ctx_, QueuedTask("q" + std::to_string(order), order)));
  }
  EXPECT_THAT(recovery->RecoveryHighWater(ctx_), testsupport::IsOkAndHolds(9u));

  std::vector<uint64_t> orders;
  // Each page starts after the last order seen. With a limit of 2 the walk reads 1 and 3, then 5
  // and 7, then an empty page that ends it.
  uint64_t after = 0;
  for (;;) {
    Result<std::vector<Task>> page = recovery->RecoveryPage(ctx_, after, 2);
    PLUVO_ASSERT_OK(page);
    if (page->empty()) break;
    EXPECT_LE(page->size(), 2u);
    for (const Task& task : *page) orders.push_back(task.queue_order);
    after = page->back().queue_order;
  }
  EXPECT_EQ(orders, (std::vector<uint64_t>{1, 3, 5, 7}));
  // The values just outside the allowed range; 256, the largest allowed, is tried after the loop.
  for (int limit : {0, 257}) {
    SCOPED_TRACE(limit);
    Result<std::vector<Task>> refused = recovery->RecoveryPage(ctx_, 0, limit);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "recovery page limit must be 1-256");
  }
  PLUVO_EXPECT_OK(recovery->RecoveryPage(ctx_, 0, 256));
}

}  // namespace pluvo::generationengine::tasks::testing
