#include "services/server/internal/service/generation/execution/progress_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/progress.h"
#include "services/server/internal/service/generation/execution/coordinator_test_support.h"
#include "services/server/internal/service/generation/execution/execution_test_fixture.h"
#include "services/server/internal/service/generation/execution/fake_provider_runtime.h"

namespace pluvo::service::generation::execution {
namespace {

namespace gen = generationengine;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Notes, for every task the coordinator syncs, whether another thread could take the
// coordinator's lock meanwhile. The notification service writes rows of its own, so a sync
// under that lock would stall every other generation request for as long as it writes.
class LockProbingNotifications : public SubmissionNotifications {
 public:
  struct Sync {
    std::string status;
    bool lock_free = false;
  };

  // The coordinator's lock, known once the coordinator that reports here is built.
  void Probe(std::mutex& coordinator_mu) { coordinator_mu_ = &coordinator_mu; }

  void AnnounceTaskTerminal(const GenerationTaskRecord&) override {}
  std::shared_ptr<SubmissionNotifications> ForAccount(std::string_view) const override {
    return nullptr;
  }
  Error TrackTaskTarget(
      const std::optional<domain::generationrecords::GenerationNotificationTarget>&,
      const GenerationTaskRecord&) override {
    return Error();
  }
  void SyncTask(const GenerationTaskRecord& task) override {
    // Other threads (the test polling the state) may hold the lock for a moment; a caller that
    // holds it keeps it for the whole probe.
    bool lock_free = false;
    std::thread probe([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < give_up) {
        if (coordinator_mu_->try_lock()) {
          coordinator_mu_->unlock();
          lock_free = true;
          return;
        }
        std::this_thread::yield();
      }
    });
    probe.join();
    std::lock_guard<std::mutex> lock(mu);
    syncs.push_back({task.status, lock_free});
  }

  std::mutex mu;
  std::vector<Sync> syncs;

 private:
  std::mutex* coordinator_mu_ = nullptr;
};

class ProgressHostTest : public testing::FakeProviderCoordinatorTest {
 protected:
  void SetUp() override {
    notifications_ = std::make_shared<LockProbingNotifications>();
    FakeProviderCoordinatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    notifications_->Probe(coordinator_->state().mu);
  }
  CoordinatorDependencies Collaborators() override { return {.notifications = notifications_}; }
  bool RunsDrained() {
    std::lock_guard<std::mutex> lock(coordinator_->state().mu);
    return coordinator_->state().sync_runs.empty();
  }

  std::shared_ptr<LockProbingNotifications> notifications_;
};

TEST_P(ProgressHostTest, AProgressReportIsSyncedWithTheCoordinatorLockReleased) {
  Error reported;
  Answer([&](const Context& ctx, const gen::Request&) -> Result<gen::Response> {
    gen::Response partial{.id = "r1", .status = "running", .model = "model"};
    partial.assets.push_back({.kind = "image",
                              .base64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADU"
                                        "lEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
                              .mime_type = "image/png"});
    reported = gen::ReportProgress(ctx, {.response = partial, .completed = 1, .total = 2});
    return Errorf("second image failed");
  });
  gen::ModelRoute route;
  route.id = "route";
  route.family_id = "family";
  route.kind = gen::Kind("image");
  route.provider = "provider";
  route.model = "model";
  route.async = false;
  domain::generationrecords::GenerationMessageRequest message;
  message.kind = "image";
  message.route_id = "route";
  message.model = "model";
  message.prompt = "a cat";
  PLUVO_ASSERT_OK(
      coordinator_->Submit(ctx_, "", message, route,
                           {.kind = gen::Kind("image"), .route_id = "route", .model = "model"}));
  ASSERT_TRUE(testsupport::Eventually([&] { return RunsDrained(); }));
  PLUVO_EXPECT_OK(reported);

  std::lock_guard<std::mutex> lock(notifications_->mu);
  bool progress_synced = false;
  for (const LockProbingNotifications::Sync& sync : notifications_->syncs) {
    SCOPED_TRACE(sync.status);
    EXPECT_TRUE(sync.lock_free);
    // The submission's own notice says "queued"; the progress notice comes from the run.
    if (sync.status == "running") progress_synced = true;
  }
  EXPECT_TRUE(progress_synced);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProgressHostTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::execution
