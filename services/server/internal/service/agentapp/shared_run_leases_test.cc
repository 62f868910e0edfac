#include "services/server/internal/service/agentapp/shared_run_leases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/agent/run.h"
#include "packages/base/one_shot.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/postgres/test_support.h"

namespace pluvo::service::agentapp {
namespace {

using namespace std::chrono_literals;

class SharedRunLeasesTest : public ::pluvo::repository::testing::PostgresRepositoryTest {
 protected:
  void SetUp() override {
    PostgresRepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(repository::EnsurePostgresSchema(ctx_, *db_, cfg_, dir_.path() + "/backups"));
    repo_ = std::make_shared<repository::agents::RunLeaseRepository>(db_);
  }
  // Leases fenced three seconds after their last renewal, three before they can run out.
  std::shared_ptr<SharedRunLeases> Start(const std::string& owner) {
    return SharedRunLeases::Start(
        repo_, {.ttl = 6s, .renew_every = 1s, .fence_margin = 3s, .owner = owner});
  }
  // Whether the key's lease row, in the table as named now, is still in force.
  bool InForce(const std::string& table, const std::string& key) {
    Result<std::vector<bool>> live = db_->Select<bool>(
        ctx_, "SELECT lease_until > now() FROM " + table + " WHERE run_id = ?", key);
    return live.ok() && !live->empty() && live->front();
  }
  bool RowExists(const std::string& key) {
    Result<std::vector<std::string>> rows =
        db_->Select<std::string>(ctx_, "SELECT owner FROM agent_run_leases WHERE run_id = ?", key);
    return rows.ok() && !rows->empty();
  }

  std::shared_ptr<repository::agents::RunLeaseRepository> repo_;
};

// Cut off from its renewals, the instance gives its work up while its leases are still in
// force, so nobody can claim them yet; once the database answers again the leases are
// removed rather than renewed, and another instance takes them at once.
TEST_F(SharedRunLeasesTest, ALeaseThatCannotBeRenewedIsGivenUpBeforeItRunsOut) {
  std::shared_ptr<SharedRunLeases> leases = Start("a");
  std::mutex mu;
  std::vector<std::string> lost;
  std::vector<bool> in_force_when_lost;
  leases->OnLost([&](const agent::RunID& run) {
    std::lock_guard lock(mu);
    lost.push_back(run.String());
    in_force_when_lost.push_back(InForce("agent_run_leases_away", run.String()));
  });
  OneShot key_lost;
  std::atomic<bool> key_in_force = false;
  PLUVO_ASSERT_OK(leases->AcquireKey(ctx_, "task-1", [&] {
    key_in_force = InForce("agent_run_leases_away", "task-1");
    key_lost.Fire();
  }));
  agent::Run run;
  run.id = agent::RunID("run-1");
  run.session_id = agent::SessionID("s1");
  PLUVO_ASSERT_OK(leases->Acquire(ctx_, run));
  EXPECT_TRUE(leases->Holds("task-1"));

  // Renewals fail from here on.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "ALTER TABLE agent_run_leases RENAME TO agent_run_leases_away"));
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return key_lost.Fired(); }, 20s));
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return !lost.empty();
      },
      20s));
  EXPECT_TRUE(key_in_force);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lost, std::vector<std::string>{"run-1"});
    EXPECT_EQ(in_force_when_lost, std::vector<bool>{true});
  }
  EXPECT_FALSE(leases->Holds("task-1"));

  PLUVO_ASSERT_OK(db_->Exec(ctx_, "ALTER TABLE agent_run_leases_away RENAME TO agent_run_leases"));
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !RowExists("task-1") && !RowExists("run-1"); }, 20s));
  std::shared_ptr<SharedRunLeases> other = Start("b");
  PLUVO_ASSERT_OK_AND_ASSIGN(bool taken, other->ClaimKey(ctx_, "task-1"));
  EXPECT_TRUE(taken);
  leases->OnLost(nullptr);
}

// A lease that another instance has (or whose row is gone) is lost at the next renewal,
// without waiting for the fence.
TEST_F(SharedRunLeasesTest, ALeaseAnotherInstanceHoldsIsLostAtTheNextRenewal) {
  std::shared_ptr<SharedRunLeases> leases = Start("a");
  OneShot lost;
  PLUVO_ASSERT_OK(leases->AcquireKey(ctx_, "task-1", [&] { lost.Fire(); }));
  PLUVO_ASSERT_OK(leases->AcquireKey(ctx_, "task-2"));
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "UPDATE agent_run_leases SET owner = 'b' WHERE run_id = 'task-1'"));
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return lost.Fired(); }, 20s));
  EXPECT_FALSE(leases->Holds("task-1"));
  EXPECT_TRUE(leases->Holds("task-2"));
  // The other instance's lease is left as it is.
  Result<std::string> holder = repo_->Holder(ctx_, "task-1");
  PLUVO_ASSERT_OK(holder);
  EXPECT_EQ(*holder, "b");
}

// A renewal that loses a race with another instance's write (a serialization failure) is
// run again at once: the leases stay held, where waiting for the next period would have
// taken them past their fence.
TEST_F(SharedRunLeasesTest, ARenewalThatLostARaceIsRunAgainAndTheLeaseIsKept) {
  std::shared_ptr<SharedRunLeases> leases = Start("a");
  OneShot lost;
  PLUVO_ASSERT_OK(leases->AcquireKey(ctx_, "task-1", [&] { lost.Fire(); }));
  // The next four renewals fail as a serialization failure would; a sequence counts them, as
  // it is not rolled back with the failed statement.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE SEQUENCE renewal_faults"));
  PLUVO_ASSERT_OK(db_->Exec(ctx_, R"(
      CREATE FUNCTION renewal_fault() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        IF nextval('renewal_faults') <= 4 THEN
          RAISE EXCEPTION 'could not serialize access' USING ERRCODE = '40001';
        END IF;
        RETURN NEW;
      END $$)"));
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TRIGGER renewal_fault BEFORE UPDATE ON agent_run_leases "
                            "FOR EACH ROW WHEN (OLD.owner = NEW.owner) "
                            "EXECUTE FUNCTION renewal_fault()"));
  auto renewals = [&] {
    Result<std::vector<int64_t>> seen =
        db_->Select<int64_t>(ctx_, "SELECT last_value FROM renewal_faults");
    return seen.ok() && !seen->empty() ? seen->front() : 0;
  };
  // The faults, a renewal that went through and the one after it.
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return renewals() >= 6; }, 30s));
  EXPECT_FALSE(lost.Fired());
  EXPECT_TRUE(leases->Holds("task-1"));
}

}  // namespace
}  // namespace pluvo::service::agentapp
