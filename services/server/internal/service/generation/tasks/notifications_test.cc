// The notification service over the task store on a real SQLite file and on the PostgreSQL
// test server: tracking a task's target, completing its row once, the task lifecycle
// events, account views and streams, reading and marking.
#include "services/server/internal/service/generation/tasks/notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/store_test_support.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::IsRecordNotFound;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the notification service against a real database, once per engine. A typical test writes a
// task row, tracks a target for it, changes the record in memory and hands it to SyncTask or to an
// announcement. It then checks the outcome twice: in the stored row, read straight from the
// repository, and in the events that reached stream_. Reading the stream empties it, so each check
// covers only what was published since the one before, and reordering checks changes what they
// see.
class NotificationsTest : public testing::StoreDatabaseTest {
 protected:
  void SetUp() override {
    StoreDatabaseTest::SetUp();
    // A skip or fatal failure in the base only ends the base's own function, so this one has to
    // stop by itself before it builds on db_.
    if (IsSkipped() || HasFatalFailure()) return;
    notification_repo_ =
        std::make_shared<repository::generationstore::GenerationNotificationRepository>(db_);
    notifications_ = std::make_unique<Notifications>(notification_repo_);
    // Subscribing through the unbound service, before a test acts, lets stream_ see the events of
    // every account from the first one on.
    stream_ = notifications_->Subscribe();
  }
  void TearDown() override {
    // TearDown also runs when SetUp returned early, and then there is no subscription and
    // unsubscribe is empty. Otherwise the stream is released while the service still exists, and
    // the service goes before the base fixture.
    if (stream_.unsubscribe) stream_.unsubscribe();
    notifications_.reset();
    StoreDatabaseTest::TearDown();
  }

  // No document title is set, which is why the expected descriptions start with 未命名文档. The heading
  // follows it, so a test that passes another heading or project can tell one target from another.
  static GenerationNotificationTarget Target(const std::string& project = "p1",
                                             const std::string& heading = "第一场") {
    GenerationNotificationTarget target;
    target.kind = "section";
    target.project_id = project;
    target.document_id = "d1";
    target.section.block_id = "b1";
    target.section.document_id = "d1";
    target.section.heading_level = 2;
    target.section.heading_text = heading;
    return target;
  }

  // A task row of p1 written through the store, and the record as the coordinator holds it
  // once its assets are saved.
  GenerationTaskRecord Written(const std::string& id, const std::string& kind,
                               const std::string& status) {
    // The row is stored as queued and the requested status is set only after Upsert. The store
    // therefore never sees that status, and its listeners do not fire for it.
    GenerationTaskRecord task = NewTask(id, "queued");
    task.kind = kind;
    task.project_id = "p1";
    PLUVO_EXPECT_OK(store_->Upsert(task));
    task.status = status;
    return task;
  }
  static void AddAssets(GenerationTaskRecord* task, const std::string& kind, int n) {
    for (int i = 0; i < n; ++i) {
      // The URL joins task id and index, so three assets of t1 end in t1-0, t1-1 and t1-2. A
      // filled URL is what makes the asset count as content.
      const std::string url = "/api/v1/media-assets/" + task->id + "-" + std::to_string(i);
      task->assets.push_back(GenerationAsset{.kind = kind, .url = url, .slot_index = i});
    }
  }

  // Reads by task id past the service, so pending rows and rows of any account are visible. A
  // failed lookup is reported and yields an empty row, and the caller's comparisons then fail
  // instead of reading an error as a value.
  repository::generationstore::GenerationNotificationModel StoredNotification(
      const std::string& task) {
    auto row = notification_repo_->GetGenerationNotificationByTaskID(ctx_, task);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : repository::generationstore::GenerationNotificationModel{};
  }

  // TryReceive does not wait, so the loop ends at the first empty read. An event must already be
  // queued when the publishing call returns, or it is missed here and turns up in a later check.
  static std::vector<GenerationNotificationEvent> Events(NotificationSubscription& sub) {
    std::vector<GenerationNotificationEvent> events;
    while (auto event = sub.events->TryReceive()) events.push_back(*event);
    return events;
  }
  // Gives each event as type, space, id, such as "generation.task.started task-started-t-plain".
  // It drains the stream like Events, so the two cannot be used on the same events.
  static std::vector<std::string> Types(NotificationSubscription& sub) {
    std::vector<std::string> types;
    for (const auto& event : Events(sub)) types.push_back(event.type + " " + event.id);
    return types;
  }

  std::shared_ptr<repository::generationstore::GenerationNotificationRepository> notification_repo_;
  std::unique_ptr<Notifications> notifications_;
  NotificationSubscription stream_;
};

TEST_P(NotificationsTest, ACompletedImageTaskCompletesItsRowAndIsAnnouncedOnce) {
  GenerationTaskRecord task = Written("t1", "image", "queued");
  GenerationNotificationTarget target = Target();
  // A title of spaces counts as no title, so the description checked below still falls back to
  // 未命名文档.
  target.document_title = "  ";
  PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, target, task));
  const std::string id = StoredNotification("t1").id;
  EXPECT_TRUE(id.starts_with("generation-notification-")) << id;
  EXPECT_EQ(id.size(), std::string("generation-notification-").size() + 16);
  // The task is still queued, so this synchronisation must leave the row pending.
  notifications_->SyncTask(ctx_, task);
  EXPECT_EQ(StoredNotification("t1").task_status, "pending");

  task.status = "completed";
  // Three assets of the task's own kind give asset_count 3 and the wording 3 张图片.
  AddAssets(&task, "image", 3);
  notifications_->SyncTask(ctx_, task);

  auto row = StoredNotification("t1");
  EXPECT_EQ(row.task_status, "completed");
  EXPECT_EQ(row.title, "生成完成");
  EXPECT_EQ(row.description, "未命名文档 · 第一场 已生成 3 张图片。");
  EXPECT_EQ(row.asset_count, 3);
  std::vector<GenerationNotificationEvent> events = Events(stream_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "generation.notification.completed");
  EXPECT_EQ(events[0].id, id);
  EXPECT_EQ(events[0].project_id, "p1");
  EXPECT_EQ(events[0].notification.description, row.description);
  EXPECT_EQ(events[0].notification.target.section.heading_text, "第一场");
  EXPECT_EQ(events[0].created_at, events[0].notification.updated_at);

  // A completed notification never changes on synchronisation again.
  task.assets.pop_back();
  // With two assets left and a failed status, either a recount or a status change would show in
  // the row. It keeps 3 and completed, and no second event is published.
  task.status = "failed";
  notifications_->SyncTask(ctx_, task);
  EXPECT_EQ(StoredNotification("t1").asset_count, 3);
  EXPECT_EQ(StoredNotification("t1").task_status, "completed");
  EXPECT_THAT(Events(stream_), IsEmpty());

  // Tracking again (a retry) puts it back to pending, unread, with the same id.
  PLUVO_ASSERT_OK(notifications_->MarkNotificationRead(ctx_, id).error());
  // The row was marked read just before, so an empty read_at afterwards proves that tracking
  // cleared it. The task passed in says failed, yet the row becomes pending: tracking does not
  // take over the task's status.
  PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, Target("p1", "第二场"), task));
  row = StoredNotification("t1");
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.task_status, "pending");
  EXPECT_FALSE(row.read_at.has_value());
  EXPECT_EQ(row.title, "");
}

// One synchronisation decides the row. The status is compared without case or surrounding spaces,
// and only completed can complete it. Other kinds than text also need an asset of that kind with a
// URL or inline content. A finished task that misses this leaves the row failed, and a running one
// leaves it pending.
TEST_P(NotificationsTest, WhatACompletionLeavesInTheRow) {
  struct Case {
    const char* name;
    const char* kind;
    const char* status;
    std::vector<GenerationAsset> assets;
    const char* row_status;
    // Counts qualifying assets of a completed row, not all assets given: the failed image case
    // holds one usable asset and still expects 0.
    int64_t count;
    const char* description;
  };
  // The wording follows the count: one image gives 已生成图片 without a number, two videos give 已生成 2
  // 个视频, and text with no assets gives 生成已完成.
  const Case cases[] = {
      {"completed in any case",
       "image",
       " Completed ",
       {{.kind = "image", .url = "/a"}},
       "completed",
       1,
       "未命名文档 · 第一场 已生成图片。"},
      {"inline content counts",
       "video",
       "completed",
       {{.kind = "video", .base64 = "AAAA"}, {.kind = "video", .url = "/v", .slot_index = 1}},
       "completed",
       2,
       "未命名文档 · 第一场 已生成 2 个视频。"},
      {"assets of another kind",
       "image",
       "completed",
       {{.kind = "video", .url = "/v"}},
       "failed",
       0,
       ""},
      {"assets without content", "image", "completed", {{.kind = "image"}}, "failed", 0, ""},
      {"a text answer has no assets",
       "text",
       "completed",
       {},
       "completed",
       0,
       "未命名文档 · 第一场 生成已完成。"},
      {"text with a blank kind around it",
       " text ",
       "completed",
       {},
       "completed",
       0,
       "未命名文档 · 第一场 生成已完成。"},
      {"failed", "image", "failed", {{.kind = "image", .url = "/a"}}, "failed", 0, ""},
      {"cancelled text", "text", "canceled", {}, "failed", 0, ""},
      {"still running", "image", "running", {}, "pending", 0, ""},
      {"a success that is not completed",
       "image",
       "success",
       {{.kind = "image", .url = "/a"}},
       "failed",
       0,
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own task id, t0, t1 and so on, so no row carries over. The stored task is
    // a queued image throughout, and the case's kind, status and assets exist only in the record
    // handed to the service.
    GenerationTaskRecord task = Written("t" + std::to_string(n++), "image", "queued");
    task.kind = c.kind;
    task.status = c.status;
    task.assets = c.assets;
    PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, Target(), task));
    notifications_->SyncTask(ctx_, task);
    auto row = StoredNotification(task.id);
    EXPECT_EQ(row.task_status, c.row_status);
    EXPECT_EQ(row.asset_count, c.count);
    EXPECT_EQ(row.description, c.description);
    // Title and event go with completion alone. Failed and pending rows have an empty title and
    // publish nothing, and draining here leaves the stream empty for the next case.
    const bool completed = std::string(c.row_status) == "completed";
    EXPECT_EQ(row.title, completed ? "生成完成" : "");
    EXPECT_EQ(Events(stream_).size(), completed ? 1u : 0u);
  }
}

TEST_P(NotificationsTest, TrackingNeedsATaskATargetKindAndAProject) {
  GenerationTaskRecord task = Written("t1", "image", "queued");
  GenerationNotificationTarget no_kind = Target();
  no_kind.kind = " ";
  // The project has characters, but none survive normalisation, so it is treated like a missing
  // one.
  GenerationNotificationTarget no_project = Target(" !! ");
  GenerationTaskRecord no_id = task;
  no_id.id = " ";
  // Incomplete input is not an error: each of these calls succeeds, and the lookup afterwards
  // finds no row for t1.
  PLUVO_EXPECT_OK(notifications_->TrackTaskTarget(ctx_, std::nullopt, task));
  PLUVO_EXPECT_OK(notifications_->TrackTaskTarget(ctx_, no_kind, task));
  PLUVO_EXPECT_OK(notifications_->TrackTaskTarget(ctx_, no_project, task));
  PLUVO_EXPECT_OK(notifications_->TrackTaskTarget(ctx_, Target(), no_id));
  EXPECT_TRUE(
      IsRecordNotFound(notification_repo_->GetGenerationNotificationByTaskID(ctx_, "t1").error()));

  // A task without a tracked target is synchronised silently.
  task.status = "completed";
  // The task is completed and has a usable asset, so the silence comes from the missing row and
  // not from an unfinished task.
  AddAssets(&task, "image", 1);
  notifications_->SyncTask(ctx_, task);
  EXPECT_THAT(Events(stream_), IsEmpty());

  // The stored target is the normalised one.
  GenerationNotificationTarget padded = Target(" p1 ", " 第一场 ");
  PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, padded, task));
  // The padding around project and heading is gone. Section fields left unset are still written,
  // as 0 or empty text, while the target's unset document title does not appear.
  EXPECT_EQ(StoredNotification("t1").target_json,
            R"({"kind":"section","projectId":"p1","documentId":"d1","section":{"blockId":"b1",)"
            R"("documentId":"d1","headingLevel":2,"headingOccurrence":0,"headingText":"第一场",)"
            R"("markdown":"","plainText":"","prompt":""}})");
}

TEST_P(NotificationsTest, TaskLifecycleEventsOnlyForTasksOfAProject) {
  // The store's listeners are the unbound service's announcements.
  store_->SetTaskStartedListener(
      [n = *notifications_](const GenerationTaskRecord& t) { n.AnnounceTaskStarted(t); });
  // Each listener holds its own copy of the service. Copies share one broker, so what they publish
  // still reaches stream_.
  store_->SetTaskCompletionListener(
      [n = *notifications_](const GenerationTaskRecord& t) { n.AnnounceTaskCompletion(t); });

  GenerationTaskRecord plain = NewTask("t-plain", "queued");
  plain.project_id = "p1";
  // The first write of a queued task is enough for the started event; the task need not be
  // running. The second write, with completed, causes the completion event.
  PLUVO_ASSERT_OK(store_->Upsert(plain));
  plain.status = "completed";
  PLUVO_ASSERT_OK(store_->Upsert(plain));
  EXPECT_THAT(Types(stream_), ElementsAre("generation.task.started task-started-t-plain",
                                          "generation.task.completed task-completed-t-plain"));

  // A tracked task's completion is announced by SyncTask instead.
  GenerationTaskRecord tracked = NewTask("t-tracked", "queued");
  tracked.project_id = "p1";
  PLUVO_ASSERT_OK(store_->Upsert(tracked));
  PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, Target(), tracked));
  tracked.status = "completed";
  // The completion listener finds the row tracked above and stays silent. SyncTask is not called
  // here, so only the started event from the first write is left in the stream.
  PLUVO_ASSERT_OK(store_->Upsert(tracked));
  EXPECT_THAT(Types(stream_), ElementsAre("generation.task.started task-started-t-tracked"));

  GenerationTaskRecord failed = plain;
  failed.status = " Failed ";
  // The padded time comes back trimmed as the event's created_at, so a terminal event is dated by
  // the task's last update.
  failed.updated_at = " 2024-05-01T08:00:00Z ";
  notifications_->AnnounceTaskTerminal(failed);
  notifications_->AnnounceTaskTerminal(plain);  // completed is not terminal here
  std::vector<GenerationNotificationEvent> events = Events(stream_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "generation.task.terminal");
  EXPECT_EQ(events[0].id, "task-terminal-t-plain");
  EXPECT_EQ(events[0].project_id, "p1");
  EXPECT_EQ(events[0].created_at, "2024-05-01T08:00:00Z");
  EXPECT_EQ(events[0].notification, GenerationNotificationRecord{});

  // Without a project: nothing at all.
  GenerationTaskRecord loose = NewTask("t-loose", "queued");
  PLUVO_ASSERT_OK(store_->Upsert(loose));
  loose.status = "completed";
  PLUVO_ASSERT_OK(store_->Upsert(loose));
  loose.status = "failed";
  notifications_->AnnounceTaskTerminal(loose);
  // Text that normalises to nothing counts as no project, so this started event is dropped like
  // the terminal one before it.
  loose.project_id = " ?? ";
  loose.status = "running";
  notifications_->AnnounceTaskStarted(loose);
  EXPECT_THAT(Events(stream_), IsEmpty());
}

TEST_P(NotificationsTest, AccountViewsKeepToTheirOwnTasksAndStreams) {
  AddProject("pa", repository::projects::kStorageModeDocumentDB, "acct-a");
  AddProject("pb", repository::projects::kStorageModeDocumentDB, "acct-b");
  Notifications a = notifications_->ForAccount(" acct-a ");
  Notifications b = notifications_->ForAccount("acct-b");
  NotificationSubscription a_stream = a.Subscribe();
  NotificationSubscription b_stream = b.Subscribe();
  // A view of a blank account can still subscribe, but it must receive nothing. It does not fall
  // back to the unbound service's view of all events.
  NotificationSubscription nobody = notifications_->ForAccount("").Subscribe();

  repository::generationstore::GenerationTaskRepository a_tasks = repo_->ForAccount("acct-a");
  // The stored task belongs to acct-a because it is written through that account's repository. The
  // record built below repeats its id, project and owner, since the service binds itself by the
  // record's owner.
  Put(repository::generationstore::testing::Task("ta", "pa"), &a_tasks);
  GenerationTaskRecord task = NewTask("ta", "queued");
  task.project_id = "pa";
  task.owner_account_id = "acct-a";

  EXPECT_TRUE(IsRecordNotFound(b.TrackTaskTarget(ctx_, Target("pa"), task)));
  // The unbound service works on the owner's view.
  PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, Target("pa"), task));
  EXPECT_EQ(StoredNotification("ta").owner_account_id, "acct-a");

  task.status = "completed";
  AddAssets(&task, "image", 2);
  // SyncTask returns nothing, so the refusal of another account's task shows only in the row
  // staying pending.
  b.SyncTask(ctx_, task);
  EXPECT_EQ(StoredNotification("ta").task_status, "pending");
  a.SyncTask(ctx_, task);
  EXPECT_EQ(StoredNotification("ta").task_status, "completed");
  notifications_->AnnounceTaskStarted(NewTask("t-desk", "running"));  // no project: nothing
  GenerationTaskRecord desk = NewTask("t-desk", "running");
  // This task belongs to neither account, so its event reaches the unbound stream alone.
  desk.project_id = "p1";
  notifications_->AnnounceTaskStarted(desk);

  EXPECT_THAT(Types(stream_),
              ElementsAre("generation.notification.completed " + StoredNotification("ta").id,
                          "generation.task.started task-started-t-desk"));
  EXPECT_THAT(Types(a_stream),
              ElementsAre("generation.notification.completed " + StoredNotification("ta").id));
  EXPECT_THAT(Types(b_stream), IsEmpty());
  EXPECT_THAT(Types(nobody), IsEmpty());

  auto listed = a.ListNotifications(ctx_, "");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].task_id, "ta");
  EXPECT_THAT(b.ListNotifications(ctx_, ""), testsupport::IsOkAndHolds(IsEmpty()));
  // Another account's id gives a successful result with found set to false, not an error. The
  // direct read below confirms the row stayed unread.
  auto marked = b.MarkNotificationRead(ctx_, (*listed)[0].id);
  PLUVO_ASSERT_OK(marked);
  EXPECT_FALSE(marked->second);
  EXPECT_FALSE(StoredNotification("ta").read_at.has_value());
  marked = a.MarkNotificationRead(ctx_, (*listed)[0].id);
  PLUVO_ASSERT_OK(marked);
  EXPECT_TRUE(marked->second);
  EXPECT_FALSE(marked->first.read_at.empty());
  a_stream.unsubscribe();
  b_stream.unsubscribe();
  nobody.unsubscribe();
}

TEST_P(NotificationsTest, ListingAndMarkingReadSeeOnlyCompletedRows) {
  GenerationTaskRecord done = Written("t-done", "image", "completed");
  AddAssets(&done, "image", 1);
  GenerationTaskRecord pending = Written("t-pending", "image", "running");
  // Both rows are tracked and synchronised alike; only the record's status and assets decide that
  // one completes and the other stays pending.
  for (GenerationTaskRecord* task : {&done, &pending}) {
    PLUVO_ASSERT_OK(notifications_->TrackTaskTarget(ctx_, Target(), *task));
    notifications_->SyncTask(ctx_, *task);
  }
  auto listed = notifications_->ListNotifications(ctx_, " p1 ");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].task_id, "t-done");
  EXPECT_EQ((*listed)[0].target.section.heading_text, "第一场");

  // A blank project means no project filter. The pending row is passed over because marking in
  // bulk touches completed rows only.
  PLUVO_ASSERT_OK(notifications_->MarkAllNotificationsRead(ctx_, ""));
  EXPECT_TRUE(StoredNotification("t-done").read_at.has_value());
  EXPECT_FALSE(StoredNotification("t-pending").read_at.has_value());
  // Marking by id has no such limit: the pending row is found and marked, and its status stays
  // pending.
  auto marked = notifications_->MarkNotificationRead(ctx_, StoredNotification("t-pending").id);
  PLUVO_ASSERT_OK(marked);
  EXPECT_TRUE(marked->second);
  EXPECT_EQ(marked->first.task_status, "pending");
  EXPECT_THAT(notifications_->MarkNotificationRead(ctx_, "missing"),
              testsupport::IsOkAndHolds(
                  ::testing::Field(&std::pair<GenerationNotificationRecord, bool>::second, false)));

  // One row whose target cannot be read fails the whole listing.
  Exec("UPDATE generation_notifications SET target_json = '{' WHERE task_id = 't-done'");
  auto broken = notifications_->ListNotifications(ctx_, "");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("decoding generation notification target"))
      << broken.error().Message();
}

TEST_P(NotificationsTest, AServiceWithoutItsRepositoryOnlyStreams) {
  Notifications broken(nullptr);
  EXPECT_EQ(broken.init_error().Message(), "generation notification repository is nil");
  // An error passed in takes precedence over the message about the nil repository, so the first
  // cause is kept.
  Error why = Error("database module failed");
  EXPECT_EQ(Notifications(nullptr, why).init_error().Message(), "database module failed");
  EXPECT_TRUE(IsRecordNotFound(notifications_->ForAccount(" ").init_error()));

  GenerationTaskRecord task = NewTask("t1", "completed");
  // With a project set, missing events below cannot be put down to the project rule.
  task.project_id = "p1";
  EXPECT_EQ(broken.TrackTaskTarget(ctx_, Target(), task).Message(),
            "generation notification repository is nil");
  EXPECT_FALSE(broken.ListNotifications(ctx_, "").ok());
  EXPECT_FALSE(broken.MarkNotificationRead(ctx_, "n1").ok());
  EXPECT_FALSE(broken.MarkAllNotificationsRead(ctx_, "").ok());

  NotificationSubscription sub = broken.Subscribe();
  // None of these calls may fail the caller. Without a repository only the started announcement
  // gets through; the completion and terminal ones stay silent although the task has a project.
  broken.SyncTask(ctx_, task);
  broken.AnnounceTaskCompletion(task);
  task.status = "failed";
  broken.AnnounceTaskTerminal(task);
  task.status = "running";
  broken.AnnounceTaskStarted(task);
  EXPECT_THAT(Types(sub), ElementsAre("generation.task.started task-started-t1"));
  sub.unsubscribe();

  // The event is returned to the caller and not published. Its project is normalised too: the
  // outer spaces go and the inner one becomes a hyphen, giving my-project.
  GenerationNotificationEvent connected = broken.ConnectedEvent(" my project ");
  EXPECT_EQ(connected.id, "generation-notification-connected");
  EXPECT_EQ(connected.type, "generation.notification.connected");
  EXPECT_EQ(connected.project_id, "my-project");
  EXPECT_FALSE(connected.created_at.empty());
  EXPECT_EQ(connected.notification, GenerationNotificationRecord{});
}

// Parameterised tests run only when instantiated; this runs each of them once per engine, with the
// engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, NotificationsTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::generation::tasks
