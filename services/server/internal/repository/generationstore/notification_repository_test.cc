// Notification rows on a real SQLite file and on the PostgreSQL test server: the upsert's
// ownership guard, listing and marking, and the account condition of a scoped value.
#include "services/server/internal/repository/generationstore/notification_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::generationstore {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs every test of this suite once per database engine. The set-up adds projects with and
// without an account, tests create the tasks that notifications need, and Row, StoredRow and
// Listed keep the upserts and checks short. StoredRow reads through the unscoped repository, so a
// check sees what is stored whatever account the tested repository was scoped to.
class NotificationRepositoryTest : public testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skipped or failed base set-up does not stop this function by itself, and the lines below
    // need the database it prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    notifications_ = std::make_unique<GenerationNotificationRepository>(db_);
    // p1 and p2 are added without an account, pa and pb for one account each, so tests can cross
    // accounts and projects.
    AddProject("p1");
    AddProject("p2");
    AddProject("pa", projects::kStorageModeDocumentDB, "acct-a");
    AddProject("pb", projects::kStorageModeDocumentDB, "acct-b");
  }
  void TearDown() override {
    // Lets go of this repository's share of the database handle before the base class tears down.
    notifications_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // A task of the account (through its scoped repository) in the project.
  void AddOwnedTask(const std::string& id, const std::string& project, const std::string& owner) {
    // A blank owner hands Put no scoped repository, and the task is left without an account.
    GenerationTaskRepository scoped = tasks_->ForAccount(owner);
    Put(testing::Task(id, project), owner.empty() ? nullptr : &scoped);
  }

  // Completed by default, so that the row shows up in listings. The last argument is the offset in
  // seconds of updated_at from the base time: At(10) is 08:00:10 on the test day. created_at stays
  // at offset 0, and a blank project leaves project_id absent.
  static GenerationNotificationModel Row(const std::string& id, const std::string& task,
                                         const std::string& project,
                                         const std::string& status = "completed", int updated = 0) {
    GenerationNotificationModel row;
    row.id = id;
    row.task_id = task;
    row.task_kind = "image";
    row.task_status = status;
    if (!project.empty()) row.project_id = project;
    row.target_json = R"({"kind":"section"})";
    row.created_at = testing::At(0);
    row.updated_at = testing::At(updated);
    return row;
  }

  // A failed read is recorded and gives an empty row, so the test goes on without touching a
  // missing value.
  GenerationNotificationModel StoredRow(const std::string& id) {
    auto row = notifications_->GetGenerationNotification(ctx_, id);
    PLUVO_EXPECT_OK(row);
    return row.ok() ? *row : GenerationNotificationModel{};
  }

  // Returns only the ids, in listing order. The default limit of 0 lists without a limit.
  std::vector<std::string> Listed(const GenerationNotificationRepository& repo,
                                  const std::string& project, int64_t limit = 0) {
    auto rows = repo.ListGenerationNotifications(ctx_, project, limit);
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& row : *rows) ids.push_back(row.id);
    }
    return ids;
  }

  std::unique_ptr<GenerationNotificationRepository> notifications_;
};

TEST_P(NotificationRepositoryTest, UpsertReplacesTheTaskRowButKeepsItsIdAndCreation) {
  AddOwnedTask("t1", "p1", "");
  PLUVO_ASSERT_OK(notifications_->UpsertGenerationNotification(ctx_, Row("n1", "t1", "p1")));

  // Differs from the first row in each field that the update either replaces or keeps, with a
  // padded project to show the trimming.
  GenerationNotificationModel again = Row("n-other", "t1", " p1 ", "pending", 5);
  again.title = "生成完成";
  again.asset_count = 3;
  again.read_at = testing::At(4);
  again.created_at = testing::At(9);
  PLUVO_ASSERT_OK(notifications_->UpsertGenerationNotification(ctx_, again));

  // The second id was never stored, because the conflict on the task turned the insert into an
  // update of n1.
  EXPECT_TRUE(IsRecordNotFound(notifications_->GetGenerationNotification(ctx_, "n-other").error()));
  auto stored = notifications_->GetGenerationNotificationByTaskID(ctx_, "t1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->id, "n1");
  // Offset 9 was sent, but the update leaves the creation time alone.
  EXPECT_EQ(stored->created_at, testing::At(0));
  EXPECT_EQ(stored->updated_at, testing::At(5));
  EXPECT_EQ(stored->task_status, "pending");
  EXPECT_EQ(stored->project_id, "p1");
  EXPECT_EQ(stored->title, "生成完成");
  EXPECT_EQ(stored->asset_count, 3);
  EXPECT_EQ(stored->read_at, testing::At(4));
  EXPECT_TRUE(
      IsRecordNotFound(notifications_->GetGenerationNotificationByTaskID(ctx_, "t9").error()));
}

TEST_P(NotificationRepositoryTest, UpsertRefusesRowsItsTaskDoesNotAllow) {
  AddOwnedTask("ta", "pa", "acct-a");
  AddOwnedTask("t-desk", "p1", "");
  // The padding shows that the account id is trimmed; the upsert through this value further down
  // would be refused otherwise.
  GenerationNotificationRepository a = notifications_->ForAccount(" acct-a ");
  GenerationNotificationRepository b = notifications_->ForAccount("acct-b");
  GenerationNotificationRepository blank = notifications_->ForAccount("");

  struct Case {
    const char* name;
    const GenerationNotificationRepository* repo;
    GenerationNotificationModel row;
  };
  // These two go through the unscoped repository, where it is the owner named on the row that
  // brings in the task lookup.
  GenerationNotificationModel foreign_owner = Row("n", "ta", "pa");
  foreign_owner.owner_account_id = "acct-b";
  GenerationNotificationModel owned_desktop_task = Row("n", "t-desk", "p1");
  owned_desktop_task.owner_account_id = "acct-a";
  // Each case is turned away by the task lookup or one of the checks after it, and they all have
  // to give the same error, whichever rule refused them.
  const Case refused[] = {
      {"task of another account", &b, Row("n", "ta", "pa")},
      {"blank account", &blank, Row("n", "ta", "pa")},
      {"missing task", &a, Row("n", "t-missing", "pa")},
      {"row owner other than the task's", notifications_.get(), foreign_owner},
      {"owner on a task of nobody", notifications_.get(), owned_desktop_task},
      {"project other than the task's", &a, Row("n", "ta", "pb")},
      {"no project for a task of one", &a, Row("n", "ta", "")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = c.repo->UpsertGenerationNotification(ctx_, c.row);
    EXPECT_TRUE(IsRecordNotFound(err)) << err.Message();
  }
  // The refused rows are all completed, so one that had been written would appear in this unscoped
  // listing.
  EXPECT_THAT(Listed(*notifications_, ""), IsEmpty());

  // A padded owner equal to the task's is accepted and stored trimmed.
  GenerationNotificationModel own = Row("n-a", "ta", "pa");
  own.owner_account_id = " acct-a ";
  PLUVO_ASSERT_OK(notifications_->UpsertGenerationNotification(ctx_, own));
  EXPECT_EQ(StoredRow("n-a").owner_account_id, "acct-a");
  // This row names no owner and has a new id. It takes acct-a from the task, so the owner
  // condition of the update holds and n-a changes to failed.
  PLUVO_ASSERT_OK(a.UpsertGenerationNotification(ctx_, Row("n-a2", "ta", "pa", "failed")));
  EXPECT_EQ(StoredRow("n-a").task_status, "failed");
}

TEST_P(NotificationRepositoryTest, UpsertLeavesARowOfAnotherOwnerAlone) {
  AddOwnedTask("t1", "p1", "");
  // Written behind the guard's back, as a row left from an older owner would be.
  Exec(
      "INSERT INTO generation_notifications (owner_account_id, id, task_id, task_status, "
      "project_id, target_json, created_at, updated_at) VALUES ('acct-x', 'n1', 't1', "
      "'pending', 'p1', '{}', ?, ?)",
      testing::At(0), testing::At(0));

  // With no scope and no row owner the task lookup is skipped, so this reaches the statement
  // itself. The blank owner differs from acct-x, the update changes nothing, and the zero count
  // becomes record-not-found.
  Error err = notifications_->UpsertGenerationNotification(ctx_, Row("n2", "t1", "p1"));
  EXPECT_TRUE(IsRecordNotFound(err)) << err.Message();
  // The refused row was completed, so a status of pending shows that n1 was not overwritten.
  EXPECT_EQ(StoredRow("n1").task_status, "pending");
}

TEST_P(NotificationRepositoryTest, ListsCompletedRowsNewestFirstPerProjectAndAccount) {
  // The pending and failed rows have the highest offset, 9, and would head the listing if the
  // status were not filtered. The completed ones have offsets 1 to 5, each used once, so their
  // order is fully determined.
  const struct {
    const char *id, *task, *project, *owner, *status;
    int updated;
  } rows[] = {
      {"n-old", "t1", "p1", "", "completed", 1},     {"n-new", "t2", "p1", "", "completed", 3},
      {"n-p2", "t3", "p2", "", "completed", 2},      {"n-pending", "t4", "p1", "", "pending", 9},
      {"n-failed", "t5", "p1", "", "failed", 9},     {"n-a", "t6", "pa", "acct-a", "completed", 4},
      {"n-b", "t7", "pb", "acct-b", "completed", 5},
  };
  for (const auto& r : rows) {
    AddOwnedTask(r.task, r.project, r.owner);
    GenerationNotificationModel row = Row(r.id, r.task, r.project, r.status, r.updated);
    // The upserts are unscoped, so the row itself has to name the owner for the stored row to
    // carry it.
    row.owner_account_id = r.owner;
    PLUVO_ASSERT_OK(notifications_->UpsertGenerationNotification(ctx_, row));
  }

  // Offsets 5, 4, 3, 2, 1, across all projects and accounts.
  EXPECT_THAT(Listed(*notifications_, ""), ElementsAre("n-b", "n-a", "n-new", "n-p2", "n-old"));
  EXPECT_THAT(Listed(*notifications_, " p1 "), ElementsAre("n-new", "n-old"));
  EXPECT_THAT(Listed(*notifications_, "", 2), ElementsAre("n-b", "n-a"));
  EXPECT_THAT(Listed(notifications_->ForAccount("acct-a"), ""), ElementsAre("n-a"));
  // pb does have a completed row, but it belongs to acct-b; the project and account conditions
  // both have to hold.
  EXPECT_THAT(Listed(notifications_->ForAccount("acct-a"), "pb"), IsEmpty());
  // Rows without an owner exist here, and a blank account still must not see them.
  EXPECT_THAT(Listed(notifications_->ForAccount(""), ""), IsEmpty());
  EXPECT_TRUE(IsRecordNotFound(
      notifications_->ForAccount("acct-a").GetGenerationNotification(ctx_, "n-b").error()));
}

TEST_P(NotificationRepositoryTest, MarkingReadOneRowOrEveryCompletedRow) {
  const struct {
    const char *id, *task, *project, *status;
  } rows[] = {{"n1", "t1", "p1", "completed"},
              {"n2", "t2", "p1", "pending"},
              {"n3", "t3", "p1", "failed"},
              {"n4", "t4", "p2", "completed"}};
  for (const auto& r : rows) {
    AddOwnedTask(r.task, r.project, "");
    PLUVO_ASSERT_OK(
        notifications_->UpsertGenerationNotification(ctx_, Row(r.id, r.task, r.project, r.status)));
  }
  AddOwnedTask("ta", "pa", "acct-a");
  // An owned row in another project, used first by the marking across projects and at the end by
  // the check between accounts.
  GenerationNotificationModel owned = Row("n-a", "ta", "pa");
  owned.owner_account_id = "acct-a";
  PLUVO_ASSERT_OK(notifications_->UpsertGenerationNotification(ctx_, owned));

  // Only n1 meets every condition: n2 is pending, n3 failed, and n4 and n-a are in other projects.
  PLUVO_ASSERT_OK(
      notifications_->MarkAllGenerationNotificationsRead(ctx_, "p1", "2024-05-01T08:00:10Z"));
  EXPECT_EQ(StoredRow("n1").read_at, testing::At(10));
  EXPECT_EQ(StoredRow("n1").updated_at, testing::At(10));
  EXPECT_FALSE(StoredRow("n2").read_at.has_value());
  EXPECT_FALSE(StoredRow("n3").read_at.has_value());
  EXPECT_FALSE(StoredRow("n4").read_at.has_value());

  // A read row keeps its first reading.
  PLUVO_ASSERT_OK(notifications_->MarkAllGenerationNotificationsRead(ctx_, "", ""));
  // The second marking covers every project, but n1 already has a reading and keeps offset 10,
  // while n4 and n-a are marked now.
  EXPECT_EQ(StoredRow("n1").read_at, testing::At(10));
  EXPECT_TRUE(StoredRow("n4").read_at.has_value());
  EXPECT_TRUE(StoredRow("n-a").read_at.has_value());

  // Marking one row works for a pending one as well, and its status stays as it was. The padded id
  // is trimmed first.
  auto pending =
      notifications_->MarkGenerationNotificationRead(ctx_, " n2 ", "2024-05-01T08:00:20Z");
  PLUVO_ASSERT_OK(pending);
  EXPECT_EQ(pending->read_at, testing::At(20));
  EXPECT_EQ(pending->task_status, "pending");
  // Without a readable time the row is read now.
  auto failed = notifications_->MarkGenerationNotificationRead(ctx_, "n3", "soon");
  PLUVO_ASSERT_OK(failed);
  EXPECT_TRUE(failed->read_at.has_value());

  EXPECT_TRUE(
      IsRecordNotFound(notifications_->MarkGenerationNotificationRead(ctx_, " ", "").error()));
  // An unknown id passes the update without an error and is reported by the read that follows it.
  EXPECT_TRUE(
      IsRecordNotFound(notifications_->MarkGenerationNotificationRead(ctx_, "n-x", "").error()));
  // Another account's row is neither found nor touched.
  GenerationNotificationRepository b = notifications_->ForAccount("acct-b");
  // n-a was marked above. Upserting it again clears read_at, since the update takes the row's
  // absent value, and only then can the last check show that acct-b did not mark it.
  PLUVO_ASSERT_OK(notifications_->UpsertGenerationNotification(ctx_, owned));
  EXPECT_TRUE(IsRecordNotFound(b.MarkGenerationNotificationRead(ctx_, "n-a", "").error()));
  PLUVO_ASSERT_OK(b.MarkAllGenerationNotificationsRead(ctx_, "", ""));
  EXPECT_FALSE(StoredRow("n-a").read_at.has_value());
}

// Without this the parameterised tests above would have no engine to run on.
INSTANTIATE_TEST_SUITE_P(Engines, NotificationRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::generationstore
