/*
 * Checks ConnectionSnapshots against a store that can list, fail or throw, and against a real
 * generation runtime over an in-memory task store. The first test feeds a series of listings and
 * compares the snapshot, the runtime's catalog and the number of catalog loads after each. The
 * second asks for the removal of a busy and an idle connection. The third follows the background
 * thread from start to stop by counting listings.
 */
#include "services/server/internal/app/generationwiring/plugins/connection_snapshots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/runtime/test_plugins.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "packages/generationengine/tasks/testing/task_records.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

// A connection store the test fills; its listing can fail or throw.
class FilledConnectionStore {
 public:
  enum class Answer { kList, kFail, kThrow };

  // Items and answer change under one lock, so a listing on the refresher thread cannot see the
  // new items with the old answer.
  void Set(std::vector<StoredConnection> items, Answer answer = Answer::kList) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
    answer_ = answer;
  }
  int Listings() const { return listings_.load(); }

  // The list callback keeps a pointer to this store, so the store must outlive the snapshots. The
  // tests declare it first for that reason.
  ConnectionAdapter Adapter() {
    return ConnectionAdapter{
        .owner_id = "acme.local",
        .store_id = "acme.local",
        .resource_id = "service",
        .conflict = Sentinel("connection store conflict", ErrorKind::kConflict),
        .call = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
          return std::string("{}");
        },
        .list = [this](const Context&) -> Result<std::vector<StoredConnection>> {
          // Counted before the answer is chosen, so listings that fail or throw count too.
          ++listings_;
          std::lock_guard lock(mu_);
          if (answer_ == Answer::kThrow) throw std::runtime_error("store broke");
          if (answer_ == Answer::kFail) return Error("store unreadable");
          return items_;
        }};
  }

 private:
  mutable std::mutex mu_;
  std::vector<StoredConnection> items_;
  Answer answer_ = Answer::kList;
  std::atomic<int> listings_{0};
};

StoredConnection Stored(const std::string& id, const std::string& endpoint, bool enabled = true) {
  return StoredConnection{.id = id,
                          .name = "Label " + id,
                          .endpoint = endpoint,
                          .enabled = enabled,
                          .max_concurrent = 2};
}

// The snapshot form of Stored with the same id: the label and the limit of 2 must match there, or
// the comparisons fail.
gen::Connection Expected(const std::string& id, const std::string& endpoint, bool enabled) {
  return gen::Connection{.id = id,
                         .plugin_id = "acme.local",
                         .label = "Label " + id,
                         .endpoint = endpoint,
                         .enabled = enabled,
                         .max_concurrent = 2};
}

// The runtime is attached after its first catalog pass, so the loads counted later come from
// changes to the snapshot.
TEST(ConnectionSnapshotsTest, ListingsChangeTheSnapshotAndOnlyRealChangesRefreshCatalogs) {
  using Answer = FilledConnectionStore::Answer;
  FilledConnectionStore store;
  // Listed with "b" first, so the sorted snapshot expected below also proves the ordering.
  store.Set({Stored("b", "http://127.0.0.1:2"), Stored("a", "http://127.0.0.1:1", false)});
  auto snapshots =
      ConnectionSnapshots::Create(store.Adapter(), std::make_shared<std::shared_mutex>());
  // A plug-in with one catalog per connection, as the runtime's due refresh syncs them; its
  // loads count the catalogs the changes refreshed.
  std::atomic<int> loads{0};
  generationengine::Plugin plugin =
      generationengine::runtime::testing::TestPlugin("acme.local", {"img"});
  // Reads the live snapshot at each call, so the runtime sees the connections as they are then.
  // The endpoint serves as the revision, and a disabled connection gives a disabled partition.
  plugin.catalog_partitions = [&] {
    std::vector<generationengine::CatalogPartition> partitions;
    for (const gen::Connection& connection : snapshots->Snapshot()) {
      partitions.push_back(
          {.target_id = connection.id,
           .revision = connection.endpoint,
           .disabled = !connection.enabled,
           .source = {.label = "vendor",
                      .refresh_interval = std::chrono::hours(1),
                      .load = [&](const Context&) -> Result<generationengine::ModelCatalog> {
                        ++loads;
                        return generationengine::ModelCatalog{};
                      }}});
    }
    return partitions;
  };
  auto runtime = service::generationplugins::Runtime::NewDurable(
      std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
      std::chrono::milliseconds(10), {plugin});
  PLUVO_ASSERT_OK(runtime);
  PLUVO_ASSERT_OK((*runtime)->Start(Context::Background()));
  // The initial loads have to finish first, or they would be counted against the steps below.
  ASSERT_TRUE(testsupport::Eventually([&] { return !(*runtime)->CatalogPending(); }));
  snapshots->SetRuntime(runtime->get());
  // The connections the runtime's catalog lists now: id and whether enabled.
  auto listed = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& source : (*runtime)->CatalogSnapshot()->sources) {
      // Sources without a target id do not belong to a connection and are left out of the
      // comparison.
      if (!source.target_id.empty()) out.emplace_back(source.target_id, source.state != "disabled");
    }
    return out;
  };
  auto expected = [](const std::vector<gen::Connection>& connections) {
    std::vector<std::pair<std::string, bool>> out;
    for (const gen::Connection& c : connections) out.emplace_back(c.id, c.enabled);
    return out;
  };
  const int loads_at_start = loads.load();
  ASSERT_EQ(snapshots->Snapshot(),
            (std::vector<gen::Connection>{Expected("a", "http://127.0.0.1:1", false),
                                          Expected("b", "http://127.0.0.1:2", true)}));

  // The order of the steps matters, as each starts from the snapshot the last one left. The load
  // counts are running totals: "a" is disabled throughout and adds none, disabling "b" adds none,
  // and enabling "b" again adds the one load that the later steps still show.
  const struct {
    std::string name;
    std::vector<StoredConnection> items;
    Answer answer;
    std::vector<gen::Connection> want;
    int loads;  // catalogs loaded since the start, after this step
  } steps[] = {
      {"identical listing",
       {Stored("a", "http://127.0.0.1:1", false), Stored("b", "http://127.0.0.1:2")},
       Answer::kList,
       {Expected("a", "http://127.0.0.1:1", false), Expected("b", "http://127.0.0.1:2", true)},
       0},
      {"the same again",
       {Stored("b", "http://127.0.0.1:2"), Stored("a", "http://127.0.0.1:1", false)},
       Answer::kList,
       {Expected("a", "http://127.0.0.1:1", false), Expected("b", "http://127.0.0.1:2", true)},
       0},
      {"failed listing disables and keeps endpoints and labels",
       {},
       Answer::kFail,
       {Expected("a", "http://127.0.0.1:1", false), Expected("b", "http://127.0.0.1:2", false)},
       0},
      {"a throw counts as a failure",
       {},
       Answer::kThrow,
       {Expected("a", "http://127.0.0.1:1", false), Expected("b", "http://127.0.0.1:2", false)},
       0},
      {"a successful listing restores them",
       {Stored("a", "http://127.0.0.1:1", false), Stored("b", "http://127.0.0.1:2")},
       Answer::kList,
       {Expected("a", "http://127.0.0.1:1", false), Expected("b", "http://127.0.0.1:2", true)},
       1},
      {"without an endpoint: the last one known, disabled; never seen: left out",
       {Stored("b", ""), Stored("c", "")},
       Answer::kList,
       {Expected("b", "http://127.0.0.1:2", false)},
       1},
      {"an empty store", {}, Answer::kList, {}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    store.Set(step.items, step.answer);
    // Returns nothing even when the store fails or throws. The outcome shows in the snapshot
    // alone.
    snapshots->Refresh(Context::Background());
    EXPECT_EQ(snapshots->Snapshot(), step.want);
    // A change reaches the runtime's catalog at once, before its own periodic pass.
    EXPECT_EQ(listed(), expected(step.want));
    // Loads may still be running after the refresh returns, so the count is read once none is
    // pending.
    ASSERT_TRUE(testsupport::Eventually([&] { return !(*runtime)->CatalogPending(); }));
    EXPECT_EQ(loads.load() - loads_at_start, step.loads);
  }
  // Detached before the runtime is closed and destroyed, so the snapshots, which live longer here,
  // keep no dangling pointer.
  snapshots->SetRuntime(nullptr);
  PLUVO_EXPECT_OK((*runtime)->Close(Context::Background()));
}

// The runtime is never started, so the queued task stays queued while both removals are tried.
TEST(ConnectionSnapshotsTest, DeletingAConnectionWithQueuedWorkIsRefused) {
  FilledConnectionStore store;
  store.Set({Stored("busy", "http://127.0.0.1:1"), Stored("idle", "http://127.0.0.1:2")});
  auto tasks = std::make_shared<generationengine::tasks::testing::MemoryStore>();
  generationengine::tasks::Task queued = generationengine::tasks::testing::QueuedTask("queued", 1);
  // Provider and target must equal the store id and connection id that Delete asks the runtime
  // about. The runtime's only plug-in is "p", so the busy answer comes from the stored task.
  queued.ref.provider = "acme.local";
  queued.ref.target_id = "busy";
  tasks->Put(queued);
  auto runtime = service::generationplugins::Runtime::NewDurable(
      tasks, nullptr, std::chrono::milliseconds(10),
      {generationengine::runtime::testing::TestPlugin("p", {"img"})});
  PLUVO_ASSERT_OK(runtime);

  ConnectionAdapter adapter = store.Adapter();
  // Taken from the adapter that is passed to Create, because each Adapter() call builds a conflict
  // error of its own.
  const Error conflict = adapter.conflict;
  auto snapshots = ConnectionSnapshots::Create(adapter, std::make_shared<std::shared_mutex>());
  snapshots->SetRuntime(runtime->get());
  int removed = 0;
  // Changes the store as a real removal would, so the reload at the end of Delete finds just
  // "busy".
  auto remove = [&] {
    ++removed;
    store.Set({Stored("busy", "http://127.0.0.1:1")});
    return Error();
  };

  Error refused = snapshots->Delete(Context::Background(), "busy", remove);
  EXPECT_TRUE(Is(refused, conflict)) << refused.Message();
  EXPECT_EQ(refused.Message(),
            "connection store conflict: "
            "连接仍有排队、运行或尚未确认结束的生成任务，暂不能删除");
  // A refusal has to come before the callback runs, so the store is untouched and both connections
  // remain.
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(snapshots->Snapshot().size(), 2u);

  PLUVO_EXPECT_OK(snapshots->Delete(Context::Background(), "idle", remove));
  EXPECT_EQ(removed, 1);
  // No refresh is requested here: Delete itself reloaded the list after the removal.
  EXPECT_EQ(snapshots->Snapshot(),
            (std::vector<gen::Connection>{Expected("busy", "http://127.0.0.1:1", true)}));
  PLUVO_EXPECT_OK((*runtime)->Close(Context::Background()));
}

TEST(ConnectionSnapshotsTest, TheRefresherRunsAtOnceAndOnRequestsUntilStopped) {
  FilledConnectionStore store;
  store.Set({Stored("a", "http://127.0.0.1:1")});
  auto snapshots =
      ConnectionSnapshots::Create(store.Adapter(), std::make_shared<std::shared_mutex>());
  // Create loads once before it returns, so the snapshot is filled before any thread exists.
  EXPECT_EQ(store.Listings(), 1);
  snapshots->Start(Context::Background());
  EXPECT_TRUE(snapshots->Started());
  // Waits for at least 2, not exactly 2, since a periodic reload may add to the count.
  ASSERT_TRUE(testsupport::Eventually([&] { return store.Listings() >= 2; }));
  store.Set({});
  snapshots->RequestRefresh();
  ASSERT_TRUE(testsupport::Eventually([&] { return snapshots->Snapshot().empty(); }));
  snapshots->Stop();
  EXPECT_FALSE(snapshots->Started());
  // Stop waited for the thread to end, so this count can no longer move in the background.
  const int listings = store.Listings();
  // With no thread running, the request just sets a flag and lists nothing. The count therefore
  // rises by exactly one, from the direct refresh.
  snapshots->RequestRefresh();
  snapshots->Refresh(Context::Background());  // a direct refresh still works
  EXPECT_EQ(store.Listings(), listings + 1);
}

}  // namespace
}  // namespace pluvo::app::generationwiring::plugins
