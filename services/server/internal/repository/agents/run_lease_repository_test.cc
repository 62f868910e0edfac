/*
 * Checks the lease rules against a PostgreSQL database, with short strings such as "a" and "b"
 * standing for server instances. Expire moves a lease's end into the past, so the tests need not
 * wait out the 15 seconds they ask for. Owner reads the row directly and still names the holder of
 * a lapsed lease, where Holder would give an empty string.
 */
#include "services/server/internal/repository/agents/run_lease_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/postgres/test_support.h"

namespace pluvo::repository::agents {
namespace {

using namespace std::chrono_literals;

class RunLeaseRepositoryTest : public ::pluvo::repository::testing::PostgresRepositoryTest {
 protected:
  void SetUp() override {
    PostgresRepositoryTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    PLUVO_ASSERT_OK(EnsurePostgresSchema(ctx_, *db_, cfg_, dir_.path() + "/backups"));
  }
  // A failed read, a missing row included, gives an empty string; the tests use that to see that a
  // lease is gone.
  std::string Owner(const std::string& run) {
    Result<std::string> owner =
        db_->Get<std::string>(ctx_, "SELECT owner FROM agent_run_leases WHERE run_id = ?", run);
    return owner.ok() ? *owner : "";
  }
  void Expire(const std::string& run) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "UPDATE agent_run_leases SET lease_until = now() - interval '1 "
                              "second' WHERE run_id = ?",
                              run));
  }
};

// A live lease keeps every other instance out; renewing moves only the owner's leases;
// releasing needs the owner.
TEST_F(RunLeaseRepositoryTest, ALiveLeaseBelongsToItsOwnerAlone) {
  RunLeaseRepository leases(db_);
  PLUVO_ASSERT_OK(leases.Acquire(ctx_, "run-1", "s1", "a", 15s));
  PLUVO_ASSERT_OK(leases.Acquire(ctx_, "run-2", "s2", "b", 15s));
  EXPECT_FALSE(leases.Acquire(ctx_, "run-1", "s1", "b", 15s).ok());
  PLUVO_ASSERT_OK_AND_ASSIGN(bool stolen, leases.Claim(ctx_, "run-1", "s1", "b", 15s));
  EXPECT_FALSE(stolen);

  // Both leases lapse but only "a" renews, so run-1 is protected again while run-2 stays open to
  // "c".
  Expire("run-1");
  Expire("run-2");
  PLUVO_ASSERT_OK_AND_ASSIGN(std::vector<std::string> kept, leases.Renew(ctx_, "a", 15s));
  EXPECT_EQ(kept, std::vector<std::string>{"run-1"});
  PLUVO_ASSERT_OK_AND_ASSIGN(bool renewed_kept, leases.Claim(ctx_, "run-1", "s1", "b", 15s));
  EXPECT_FALSE(renewed_kept);  // a renewed it
  PLUVO_ASSERT_OK_AND_ASSIGN(bool expired_taken, leases.Claim(ctx_, "run-2", "s2", "c", 15s));
  EXPECT_TRUE(expired_taken);  // b did not
  EXPECT_EQ(Owner("run-2"), "c");

  // The call succeeds although "b" holds nothing, so the proof is that the row still names "a".
  PLUVO_ASSERT_OK(leases.Release(ctx_, "run-1", "b"));
  EXPECT_EQ(Owner("run-1"), "a");
  PLUVO_ASSERT_OK(leases.Release(ctx_, "run-1", "a"));
  EXPECT_EQ(Owner("run-1"), "");
}

// Of several instances racing for an expired (or never recorded) lease, exactly one wins.
TEST_F(RunLeaseRepositoryTest, ExactlyOneOfRacingClaimsWins) {
  RunLeaseRepository leases(db_);
  PLUVO_ASSERT_OK(leases.Acquire(ctx_, "run-dead", "s1", "dead", 15s));
  Expire("run-dead");
  // The first run has an expired row, so racers compete in the DO UPDATE branch; the second has no
  // row, so they compete to insert it.
  for (const char* run : {"run-dead", "run-unrecorded"}) {
    SCOPED_TRACE(run);
    std::atomic<int> wins = 0;
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      // The index is copied because the loop changes it while threads run. The rest may be
      // captured by reference, since all threads are joined before this pass ends.
      racers.emplace_back([&, i] {
        Result<bool> won = leases.Claim(ctx_, run, "s1", "racer-" + std::to_string(i), 15s);
        if (won.ok() && *won) ++wins;
      });
    }
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(wins.load(), 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the row must name one of the racers.
    EXPECT_EQ(Owner(run).rfind("racer-", 0), 0u);
  }
}

// An owner that stopped keeping a lease takes it back while the row is still its own, free or
// expired; never one another owner took since.
TEST_F(RunLeaseRepositoryTest, AnOwnerTakesBackOnlyALeaseNobodyElseTook) {
  RunLeaseRepository leases(db_);
  PLUVO_ASSERT_OK(leases.Acquire(ctx_, "run-own", "s1", "a", 15s));
  PLUVO_ASSERT_OK(leases.Acquire(ctx_, "run-taken", "s1", "a", 15s));
  Expire("run-taken");
  PLUVO_ASSERT_OK_AND_ASSIGN(bool claimed, leases.Claim(ctx_, "run-taken", "s1", "b", 15s));
  ASSERT_TRUE(claimed);
  // The cases walk through the branches of Reclaim: run-own still names "a" and matches by owner,
  // run-taken is a live lease of "b" and is refused, and run-released has no row, so a new one is
  // inserted.
  struct Case {
    const char* run;
    bool back;
    const char* owner;
  } cases[] = {{"run-own", true, "a"}, {"run-taken", false, "b"}, {"run-released", true, "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    PLUVO_ASSERT_OK_AND_ASSIGN(bool back, leases.Reclaim(ctx_, c.run, "s1", "a", 15s));
    EXPECT_EQ(back, c.back);
    EXPECT_EQ(Owner(c.run), c.owner);
  }
}

}  // namespace
}  // namespace pluvo::repository::agents
