// Two instances on one PostgreSQL database, each with its notifications, announcer and
// receiver: a stream on one instance gets the events the other published, once, and its
// own once.
#include "services/server/internal/service/generation/tasks/shared_notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"

namespace pluvo::service::generation::tasks {
namespace {

using namespace std::chrono_literals;

class SharedNotificationsTest : public testing::StoreDatabaseTest {
 protected:
  struct Instance {
    std::shared_ptr<NotificationAnnouncer> announcer;
    std::shared_ptr<Notifications> notifications;
    std::unique_ptr<NotificationReceiver> receiver;
  };

  void TearDown() override {
    instances_.clear();
    StoreDatabaseTest::TearDown();
  }

  Instance& Start(const std::string& name) {
    Instance& in = instances_.emplace_back();
    in.announcer = std::make_shared<NotificationAnnouncer>(db_, name);
    in.notifications = std::make_shared<Notifications>(
        std::make_shared<repository::generationstore::GenerationNotificationRepository>(db_),
        Error(), nullptr,
        [a = in.announcer](const GenerationNotificationEvent& e) { a->Announce(e); });
    auto params = sqldb::ParsePostgresConnString(pg_->url());
    EXPECT_TRUE(params.ok());
    auto receiver = NotificationReceiver::Start(*params, name, in.notifications);
    EXPECT_TRUE(receiver.ok());
    if (!receiver.ok()) return in;
    in.receiver = std::move(receiver).value();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !in.receiver->Listening() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return in;
  }

  // What the stream got, once count events have come or the wait has ended.
  static std::vector<GenerationNotificationEvent> Read(NotificationSubscription& sub, size_t count,
                                                       std::chrono::milliseconds within = 10s) {
    std::vector<GenerationNotificationEvent> got;
    for (auto until = std::chrono::steady_clock::now() + within;
         got.size() < count && std::chrono::steady_clock::now() < until;) {
      if (auto e = sub.events->TryReceive()) {
        got.push_back(*e);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return got;
  }

  std::deque<Instance> instances_;  // references stay valid as instances are added
};

// A task of another instance starts and completes with its notification: an account
// stream on this instance gets the start and the completed notice, read back from its row
// with its text, and another account's stream gets none of it; the publishing instance's
// own stream gets each event once.
TEST_P(SharedNotificationsTest, AStreamGetsAnotherInstancesEventsOnceAndOnlyItsAccounts) {
  Instance& a = Start("instance-a");
  Instance& b = Start("instance-b");
  ASSERT_TRUE(a.receiver && b.receiver);
  NotificationSubscription on_a = a.notifications->ForAccount("ada").Subscribe();
  NotificationSubscription on_b = b.notifications->ForAccount("ada").Subscribe();
  NotificationSubscription other = b.notifications->ForAccount("bo").Subscribe();

  AddProject("pa", repository::projects::kStorageModeDocumentDB, "ada");
  repository::generationstore::GenerationTaskRepository tasks = repo_->ForAccount("ada");
  Put(repository::generationstore::testing::Task("t1", "pa"), &tasks);
  GenerationTaskRecord task = NewTask("t1", "running");
  task.project_id = "pa";
  task.owner_account_id = "ada";
  GenerationNotificationTarget target;
  target.kind = "document";
  target.project_id = "pa";
  target.document_id = "d1";
  target.document_title = "夜市";
  PLUVO_ASSERT_OK(a.notifications->TrackTaskTarget(ctx_, target, task));
  a.notifications->AnnounceTaskStarted(task);
  task.status = "completed";
  task.assets.push_back(GenerationAsset{.kind = "image", .url = "/api/v1/media-assets/x"});
  a.notifications->SyncTask(ctx_, task);

  std::vector<GenerationNotificationEvent> got = Read(on_b, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "generation.task.started");
  EXPECT_EQ(got[0].id, "task-started-t1");
  EXPECT_EQ(got[0].project_id, "pa");
  EXPECT_EQ(got[1].type, "generation.notification.completed");
  EXPECT_EQ(got[1].project_id, "pa");
  EXPECT_NE(got[1].notification.description.find("夜市"), std::string::npos)
      << got[1].notification.description;
  EXPECT_EQ(got[1].notification.asset_count, 1);

  std::this_thread::sleep_for(300ms);  // anything doubled would have come by now
  EXPECT_TRUE(Read(on_b, 1, 10ms).empty());
  EXPECT_EQ(Read(on_a, 3, 300ms).size(), 2u);
  EXPECT_TRUE(Read(other, 1, 10ms).empty());
  on_a.unsubscribe();
  on_b.unsubscribe();
  other.unsubscribe();
}

// Instances share a database only on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, SharedNotificationsTest,
                         ::testing::Values(repository::projects::testing::TestEngine::kPostgres),
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
