// Queue views: the state of a runtime that is not running yet, is missing or failed to open,
// the groups of a running one with their limit modes, and the user limits stored against
// the runtime's revision.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/queue_views.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace fake = generationplugins::testing;
namespace gr = generationengine::runtime;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The app setting of the queue limits, in memory.
class MemoryQueueSettings final : public generationplugins::QueueSettingsStore {
 public:
  // A key that was never set gives an OK result holding an empty optional, so a caller can tell
  // "nothing stored yet" from a failed read.
  Result<std::optional<std::string>> GetAppSetting(std::string_view key) override {
    // Both methods take the lock for their whole body, so a read on one thread cannot meet a write
    // to the map on another.
    std::lock_guard lock(mu_);
    auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::optional<std::string>();
    // The value is copied out while the lock is held, so the caller keeps no reference into the
    // map.
    return std::optional<std::string>(found->second);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    // An existing key is overwritten, so the last write wins.
    values_[std::string(key)] = std::string(value);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Runs each TEST_P below against a service that starts without a runtime. A test picks its own
// starting state: it calls InstallRuntime, installs a failure, or does nothing.
class GenerationQueuesTest : public testing::GenerationServiceTest {
 protected:
  // The fake studio plug-in in a runtime that is installed but not started.
  void InstallRuntime() {
    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    // Images run concurrently in one pool for the whole plug-in, unlimited until the user
    // sets a limit.
    plugin->concurrency_kinds = {"image"};
    plugin->queue_policy = generationengine::QueuePolicy{.scope = "plugin"};
    // The list takes a copy of *plugin, so the concurrency kinds and queue policy must be set
    // before this call to reach the runtime.
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    runtime_ = std::shared_ptr<generationplugins::Runtime>(std::move(runtime).value());
    // Each call brings a new, empty settings store, so no limit from another test or engine is
    // present and the group starts out unlimited.
    PLUVO_ASSERT_OK(runtime_->ConfigureQueueSettings(std::make_shared<MemoryQueueSettings>()));
    // The empty Error means the installation succeeded. Nothing is started here; a test that needs
    // running queues calls StartGenerationPlugins itself.
    service_->SetGenerationPlugins(runtime_, Error());
  }
  void TearDown() override {
    // runtime_ stays null in tests that never install one, and then there is nothing to close. The
    // close comes before the base TearDown because it still uses the service and context of the
    // base fixture.
    if (runtime_) {
      PLUVO_EXPECT_OK(service_->CloseGenerationPlugins(ctx_));
    }
    GenerationServiceTest::TearDown();
  }

  fake::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> runtime_;
};

// Both passes share one fixture, and the installation of the second is not undone, so the pass
// without plug-ins has to come first.
TEST_P(GenerationQueuesTest, BeforeTheRuntimeRunsTheQueuesAreStartingWithNoGroups) {
  for (const char* when : {"before plug-ins are installed", "installed, not started"}) {
    SCOPED_TRACE(when);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string(when) != "before plug-ins are installed") InstallRuntime();
    Result<dg::GenerationQueuesResponse> queues = service_->InspectGenerationQueues(ctx_);
    PLUVO_ASSERT_OK(queues);
    EXPECT_EQ(queues->state, "starting");
    EXPECT_TRUE(queues->groups.empty());
    // Checks the wire form as well: an empty group list must be written as [], not as null or left
    // out.
    EXPECT_NE(json::Marshal(*queues).find("\"groups\":[]"), std::string::npos);
    EXPECT_TRUE(ParseRFC3339(queues->observed_at).ok()) << queues->observed_at;
  }
}

// Reading and changing differ here: an inspection succeeds and reports the state, while an update
// fails with an error of the same kind.
TEST_P(GenerationQueuesTest, APluginHostThatFailedToOpenLeavesTheQueuesUnavailable) {
  service_->SetGenerationPlugins(nullptr, Error("plug-in host is locked"));
  Result<dg::GenerationQueuesResponse> queues = service_->InspectGenerationQueues(ctx_);
  PLUVO_ASSERT_OK(queues);
  EXPECT_EQ(queues->state, "unavailable");
  EXPECT_TRUE(queues->groups.empty());

  // Even an update that names no limits is refused, so the refusal does not depend on what was
  // sent.
  Result<dg::GenerationQueuesResponse> updated = service_->UpdateGenerationQueues(ctx_, 0, {});
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(dg::ErrorKindOf(updated.error()), "unavailable");
  EXPECT_EQ(updated.error().Message(), "queue concurrency settings unavailable");
}

// Follows one limit through a full round: read the revision, store a limit against it, then show
// which updates are refused and that each has its own error kind.
TEST_P(GenerationQueuesTest, UserLimitsAreStoredAgainstTheRevision) {
  InstallRuntime();
  // Without this start the state would still be "starting" and the group list empty, as the first
  // test shows.
  PLUVO_ASSERT_OK(service_->StartGenerationPlugins(ctx_));
  Result<dg::GenerationQueuesResponse> queues = service_->InspectGenerationQueues(ctx_);
  PLUVO_ASSERT_OK(queues);
  EXPECT_EQ(queues->state, "ready");
  EXPECT_TRUE(queues->configurable);
  // An ASSERT, because front() on an empty list is undefined behaviour.
  ASSERT_FALSE(queues->groups.empty());
  // A reference into queues, which therefore has to stay alive and unchanged; the update below
  // goes into a result of its own.
  const dg::GenerationQueueGroup& group = queues->groups.front();
  EXPECT_EQ(group.plugin_id, fake::kFakeStudioID);
  EXPECT_EQ(group.limit_mode, "unlimited");
  EXPECT_EQ(group.id, dg::QueueGroupID(group.plugin_id, group.target_id, group.route_id));

  Result<dg::GenerationQueuesResponse> updated =
      service_->UpdateGenerationQueues(ctx_, queues->revision, {{group.id, 2}});
  PLUVO_ASSERT_OK(updated);
  // One accepted update moves the revision by exactly one, which makes the revision read earlier
  // stale for the cases below.
  EXPECT_EQ(updated->revision, queues->revision + 1);
  EXPECT_EQ(updated->groups.front().limit_mode, "limited");
  EXPECT_EQ(updated->groups.front().max_concurrent, 2);

  // Each case has a single reason to be refused. The first sends an acceptable limit with the old
  // revision; the other two send the current revision, so only the limit or the group id can be at
  // fault.
  struct Case {
    const char* name;
    uint64_t revision;
    std::map<std::string, int64_t> limits;
    std::string kind;
  } cases[] = {
      {"a revision that moved on", queues->revision, {{group.id, 3}}, "conflict"},
      {"a limit above the bound", updated->revision, {{group.id, 500}}, "invalid_input"},
      {"a group that does not exist",
       updated->revision,
       {{"[\"nobody\",\"\",\"\"]", 1}},
       "invalid_input"},
  };
  // The cases run in order on the same service. A refusal must leave the revision alone, or the
  // last case would end as a conflict instead of invalid input.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<dg::GenerationQueuesResponse> refused =
        service_->UpdateGenerationQueues(ctx_, c.revision, c.limits);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), c.kind) << refused.error().Message();
  }
}

// Needs no service or engine: it converts hand-made inspections, so counts such as active and
// waiting can be set freely.
TEST(GenerationQueuesResponseTest, LimitsBecomeModesAndGroupsKeepTheRuntimeOrder) {
  gr::QueueInspection unlimited;
  unlimited.plugin_id = "comfy";
  unlimited.target_id = "conn-1";
  unlimited.route_id = "comfy.flux";
  // A limit of 0 stands for no limit, and must come out as the mode "unlimited" with no maximum,
  // not as a maximum of 0.
  unlimited.limit = 0;
  unlimited.active = 2;
  unlimited.waiting = 5;
  unlimited.routes = {
      {.id = "comfy.flux", .label = "Flux", .kind = "image", .status = "available"}};
  unlimited.rate_limit = generationengine::QueueRateLimit{.value = 10, .unit = "RPM"};
  gr::QueueInspection limited;
  // Target, route, routes and rate limit are left unset to show what a sparse group turns into.
  limited.plugin_id = "comfy";
  limited.limit = 3;

  dg::GenerationQueuesResponse shown = GenerationQueuesResponseOf(
      {.revision = 7, .configurable = true, .groups = {unlimited, limited}});
  EXPECT_EQ(shown.state, "ready");
  EXPECT_EQ(shown.revision, 7u);
  ASSERT_EQ(shown.groups.size(), 2u);
  const dg::GenerationQueueGroup& first = shown.groups[0];
  // The id is the plug-in, target and route written as a JSON array of three strings.
  EXPECT_EQ(first.id, R"(["comfy","conn-1","comfy.flux"])");
  EXPECT_EQ(first.limit_mode, "unlimited");
  EXPECT_FALSE(first.max_concurrent.has_value());
  EXPECT_EQ(first.occupied, 2);
  EXPECT_EQ(first.waiting, 5);
  ASSERT_TRUE(first.rate_limit.has_value());
  EXPECT_EQ(first.rate_limit->unit, "RPM");
  ASSERT_EQ(first.routes.size(), 1u);
  EXPECT_EQ(first.routes[0].label, "Flux");
  const std::string wire = json::Marshal(first);
  // A missing maximum is still written, as an explicit null.
  EXPECT_NE(wire.find("\"maxConcurrent\":null"), std::string::npos) << wire;

  // Unset parts keep their place as empty strings, so the array still has three entries.
  EXPECT_EQ(shown.groups[1].id, R"(["comfy","",""])");
  EXPECT_EQ(shown.groups[1].limit_mode, "limited");
  EXPECT_EQ(shown.groups[1].max_concurrent, 3);
  EXPECT_NE(json::Marshal(shown.groups[1]).find("\"routes\":[]"), std::string::npos);
}

// Repeats the TEST_P cases for every engine in kEngines; the plain TEST above runs once.
INSTANTIATE_TEST_SUITE_P(Engines, GenerationQueuesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
