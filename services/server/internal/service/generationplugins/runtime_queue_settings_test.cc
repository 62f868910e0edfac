/*
 * These tests load, inspect and update queue limits through a Runtime whose settings live in an
 * in-memory store. The fixture builds a plug-in with two queue groups, and a test configures the
 * store, starts the runtime, sends updates with an expected revision and compares the snapshot.
 * The store is shared between test and runtime, so a test can seed stored text, make reads or
 * writes fail, and check exactly what was written. Refused updates are checked on both sides: the
 * revision and limits in memory, and the number of writes.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generationplugins/queue_settings.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::runtime::QueueInspection;
using generationengine::tasks::ErrManagerNotStarted;

// App settings in memory, with failures on demand.
class MemoryQueueSettings final : public QueueSettingsStore {
 public:
  // A missing key is an empty optional, not an error; the runtime then begins with default
  // settings at revision 0.
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (read_error) return read_error;
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // A failing write returns before the counter and the value change, so writes counts only
  // successful ones.
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (write_error) return write_error;
    ++writes;
    values[std::string(key)] = std::string(value);
    return Error();
  }
  std::string Stored() {
    std::lock_guard lock(mu_);
    return values[std::string(kQueueSettingsKey)];
  }

  std::mutex mu_;
  std::map<std::string, std::string> values;
  Error read_error;
  Error write_error;
  int writes = 0;
};

// Empty target and route parts name the group of the whole plug-in. The key is itself JSON text,
// ["p","",""], which is why its quotes are escaped in the stored settings.
const std::string kWide = QueueKey("p", "", "");
const std::string kOwn = QueueKey("p", "", "own");

// A plug-in-wide group of 3 and a route group of 2.
generationengine::Plugin QueuedPlugin() {
  // Route "a" has no policy of its own and falls under the plug-in's group, so two routes still
  // give two groups.
  generationengine::Plugin plugin = testing::TestPlugin("p", std::vector<std::string>{"a", "own"});
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = generationengine::QueuePolicy{.scope = "plugin", .max_concurrent = 3};
  plugin.route_queue_policies["own"] = {.limit_mode = "limited", .max_concurrent = 2};
  return plugin;
}

// The pointer refers into the snapshot and is valid only as long as that lives.
const QueueInspection* Group(const QueueSettingsSnapshot& snapshot, const std::string& key) {
  for (const QueueInspection& group : snapshot.groups) {
    if (QueueKey(group.plugin_id, group.target_id, group.route_id) == key) return &group;
  }
  return nullptr;
}

// "<limit> <policy source>" of a group, or "missing".
std::string Policy(const QueueSettingsSnapshot& snapshot, const std::string& key) {
  const QueueInspection* group = Group(snapshot, key);
  return group ? std::to_string(group->limit) + " " + group->policy_source : "missing";
}

// The runtime is built but neither configured nor started, because tests differ in what they do
// before the start.
class RuntimeQueueSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::MustRuntime({QueuedPlugin()});
    // A fatal failure in SetUp skips the test body, so tests can use runtime_ without a null
    // check.
    ASSERT_TRUE(runtime_);
  }
  void Start() { PLUVO_ASSERT_OK(runtime_->Start(ctx_)); }

  Context ctx_;
  std::shared_ptr<MemoryQueueSettings> store_ = std::make_shared<MemoryQueueSettings>();
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeQueueSettingsTest, RevisionsStartAtZeroAndRefuseStaleUpdates) {
  PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(store_));
  Start();
  Result<QueueSettingsSnapshot> first = runtime_->InspectQueueSettings(ctx_);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->revision, 0u);
  EXPECT_TRUE(first->configurable);
  EXPECT_EQ(Policy(*first, kWide), "3 default");
  EXPECT_EQ(Policy(*first, kOwn), "2 default");

  // Only the wide group is named, so the route group keeps its default of 2.
  Result<QueueSettingsSnapshot> set = runtime_->UpdateQueueSettings(ctx_, 0, {{kWide, 1}});
  PLUVO_ASSERT_OK(set);
  EXPECT_EQ(set->revision, 1u);
  EXPECT_EQ(Policy(*set, kWide), "1 user");
  EXPECT_EQ(Policy(*set, kOwn), "2 default");
  // Only limits set by the user are stored; the plug-in's own caps of 3 and 2 do not appear.
  EXPECT_EQ(store_->Stored(), R"({"version":1,"revision":1,"limits":{"[\"p\",\"\",\"\"]":1}})");

  // The revision is 1 by now, so an update expecting 0 is refused before it reaches the store and
  // the write count stays at 1.
  Result<QueueSettingsSnapshot> stale = runtime_->UpdateQueueSettings(ctx_, 0, {{kOwn, 5}});
  EXPECT_TRUE(Is(stale.error(), ErrQueueSettingsChanged()));
  EXPECT_EQ(stale.error().Message(), "queue concurrency settings changed");
  EXPECT_EQ(store_->writes, 1);

  // 128 sets a limit; 0 takes the user's away and the plug-in's own cap is back.
  Result<QueueSettingsSnapshot> back =
      runtime_->UpdateQueueSettings(ctx_, 1, {{kWide, 0}, {kOwn, 128}});
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->revision, 2u);
  EXPECT_EQ(Policy(*back, kWide), "3 default");
  // The user's 128 is far above the plug-in's cap of 2: a user limit can raise a cap as well as
  // lower it.
  EXPECT_EQ(Policy(*back, kOwn), "128 user");
  // The limit set to 0 has left the stored text altogether instead of staying there as a zero.
  EXPECT_EQ(store_->Stored(),
            R"({"version":1,"revision":2,"limits":{"[\"p\",\"\",\"own\"]":128}})");
}

TEST_F(RuntimeQueueSettingsTest, RefusedUpdatesChangeNothing) {
  PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(store_));
  Start();
  std::map<std::string, int64_t> too_many;
  // Different targets make 1025 separate keys; one repeated key would leave a single map entry.
  for (int i = 0; i < 1025; ++i) too_many[QueueKey("p", std::to_string(i), "")] = 1;
  // The second case pairs a valid entry with an unknown one to show that nothing is applied in
  // part. The non-canonical key differs from the wide group's key only by a space, and keys are
  // compared as text.
  const std::pair<std::string, std::map<std::string, int64_t>> cases[] = {
      {"no entries", {}},
      {"unknown group among valid ones", {{kWide, 2}, {QueueKey("p", "", "gone"), 2}}},
      {"non-canonical key", {{R"([ "p","",""])", 2}}},
      {"129", {{kWide, 129}}},
      {"-1", {{kOwn, -1}}},
      {"1025 entries", too_many},
  };
  for (const auto& [name, limits] : cases) {
    SCOPED_TRACE(name);
    // Expecting revision 0 in each round works only because refusals do not raise it; after an
    // accepted update the next case would get ErrQueueSettingsChanged.
    Result<QueueSettingsSnapshot> got = runtime_->UpdateQueueSettings(ctx_, 0, limits);
    EXPECT_TRUE(Is(got.error(), ErrQueueSettingsInvalid())) << got.error().Message();
  }
  EXPECT_EQ(store_->writes, 0);
  Result<QueueSettingsSnapshot> now = runtime_->InspectQueueSettings(ctx_);
  PLUVO_ASSERT_OK(now);
  EXPECT_EQ(now->revision, 0u);
  EXPECT_EQ(Policy(*now, kWide), "3 default");
}

TEST_F(RuntimeQueueSettingsTest, LimitsOfVanishedGroupsStayStored) {
  // The stored revision is 6, so the update below must expect 6 and writes 7. The plug-in "gone"
  // does not exist in this runtime.
  store_->values[std::string(kQueueSettingsKey)] =
      R"({"version":1,"revision":6,"limits":{"[\"gone\",\"\",\"\"]":4}})";
  PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(store_));
  Start();
  PLUVO_ASSERT_OK(runtime_->UpdateQueueSettings(ctx_, 6, {{kOwn, 1}}));
  // The limit of 4 is carried over although an update could not name that group now.
  EXPECT_EQ(
      store_->Stored(),
      R"({"version":1,"revision":7,"limits":{"[\"gone\",\"\",\"\"]":4,"[\"p\",\"\",\"own\"]":1}})");
}

TEST_F(RuntimeQueueSettingsTest, DamagedSettingsAreRefusedAtLoadAndNeverOverwritten) {
  // The first text holds a limit of 129, one above the largest accepted; the second has a
  // different format version.
  const std::string damaged[] = {
      R"({"version":1,"revision":0,"limits":{"[\"p\",\"\",\"\"]":129}})",
      R"({"version":2,"revision":0,"limits":{}})",
  };
  for (const std::string& stored : damaged) {
    SCOPED_TRACE(stored);
    store_->values[std::string(kQueueSettingsKey)] = stored;
    EXPECT_TRUE(Is(runtime_->ConfigureQueueSettings(store_), ErrQueueSettingsInvalid()));
  }
  // The damaged text is still stored, but the read error comes first and is passed on as it is,
  // not turned into ErrQueueSettingsInvalid.
  store_->read_error = Error("getting app setting: disk I/O error");
  EXPECT_TRUE(Is(runtime_->ConfigureQueueSettings(store_), store_->read_error));

  // Nothing was installed: no store to update through.
  Start();
  Result<QueueSettingsSnapshot> now = runtime_->InspectQueueSettings(ctx_);
  PLUVO_ASSERT_OK(now);
  // The store is installed only after a successful read and parse, so after three failed attempts
  // there is none.
  EXPECT_FALSE(now->configurable);
  EXPECT_TRUE(Is(runtime_->UpdateQueueSettings(ctx_, 0, {{kWide, 1}}).error(),
                 ErrQueueSettingsUnavailable()));
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(RuntimeQueueSettingsTest, AFailedWriteKeepsTheOldSettings) {
  PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(store_));
  Start();
  // Set after the configuration has loaded, so that only the update meets the failure.
  store_->write_error = Error("database is locked");
  EXPECT_TRUE(
      Is(runtime_->UpdateQueueSettings(ctx_, 0, {{kWide, 1}}).error(), store_->write_error));
  Result<QueueSettingsSnapshot> now = runtime_->InspectQueueSettings(ctx_);
  PLUVO_ASSERT_OK(now);
  // With the revision still 0, the caller can repeat the update with the same expected revision.
  EXPECT_EQ(now->revision, 0u);
  EXPECT_EQ(Policy(*now, kWide), "3 default");
}

TEST_F(RuntimeQueueSettingsTest, WithoutAStoreNothingCanBeUpdated) {
  // Configuring without a store succeeds, unlike a failed load, yet it too leaves the settings
  // readable but not updatable.
  PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(nullptr));
  Start();
  Result<QueueSettingsSnapshot> now = runtime_->InspectQueueSettings(ctx_);
  PLUVO_ASSERT_OK(now);
  EXPECT_FALSE(now->configurable);
  EXPECT_EQ(now->revision, 0u);
  Result<QueueSettingsSnapshot> update = runtime_->UpdateQueueSettings(ctx_, 0, {{kWide, 1}});
  EXPECT_EQ(update.error().Message(), "queue concurrency settings unavailable");
}

TEST_F(RuntimeQueueSettingsTest, LifecycleAndAbsentRuntime) {
  PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(store_));
  // Settings may be configured before the start, but inspecting or updating them needs a started
  // runtime.
  EXPECT_TRUE(Is(runtime_->InspectQueueSettings(ctx_).error(), ErrManagerNotStarted()));
  EXPECT_TRUE(
      Is(runtime_->UpdateQueueSettings(ctx_, 0, {{kWide, 1}}).error(), ErrManagerNotStarted()));
  Start();
  Result<std::vector<QueueInspection>> groups = runtime_->InspectQueues(ctx_);
  PLUVO_ASSERT_OK(groups);
  EXPECT_EQ(groups->size(), 2u);
  PLUVO_ASSERT_OK(runtime_->Close(ctx_));
  EXPECT_TRUE(Is(runtime_->InspectQueueSettings(ctx_).error(),
                 generationengine::tasks::ErrManagerClosed()));

  // An absent runtime is refused before any lifecycle check, and the two operations answer
  // differently: inspection says not started, an update says unavailable.
  std::unique_ptr<Runtime> absent = Runtime::Absent();
  EXPECT_EQ(absent->InspectQueueSettings(ctx_).error().Message(), "task manager has not started");
  EXPECT_EQ(absent->UpdateQueueSettings(ctx_, 0, {{kWide, 1}}).error().Message(),
            "queue concurrency settings unavailable");
}

}  // namespace
}  // namespace pluvo::service::generationplugins
