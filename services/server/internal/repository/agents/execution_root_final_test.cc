// Root final deliveries on both engines: which phases each claim takes, the journal range a
// move must or must not carry, and what each move does to the lease.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_test_support.h"

namespace pluvo::repository::agents::root_final_tests {
namespace {

using testing::At;
using testing::kIncomplete;
using testing::Message;
using testing::Workflow;

// Builds a delivery row that differs between tests only in its phase. The failure code starts as
// "earlier", not empty, so a test can see a move clear it. Revision and lease fields are not set
// here and come from the insert defaults.
AgentRootFinalDeliveryModel Delivery(const std::string& phase) {
  return {.project_id = "p1",
          .id = "d1",
          .session_id = "s1",
          .workflow_id = "w1",
          .root_task_id = "w1-root",
          .root_invocation_id = "i1",
          .root_run_id = "r1",
          .message_event_id = "m1",
          .run_completed_event_id = "rc1",
          .event_bundle_json = "[]",
          .bundle_fingerprint = "bf",
          .phase = phase,
          .failure_code = "earlier"};
}

class AgentRootFinalDeliveryTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
    // checked again here. Without the check, Seed would run with no database behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed(Workflow("w1"));
  }
  // Deletes before inserting because each row has the id d1. A test can thus call this in a loop,
  // and each case starts from an unclaimed row at revision 1.
  void SeedDelivery(const std::string& phase) {
    Exec("DELETE FROM agent_root_final_deliveries");
    Seed(Delivery(phase), "agent_root_final_deliveries");
  }
  AgentRootFinalDeliveryModel Stored() {
    return ExecutionStoreTest::Stored<AgentRootFinalDeliveryModel>("agent_root_final_deliveries",
                                                                   "d1");
  }
  // Claims d1 as "worker" from At(10) to At(100) and checks that it was claimed.
  void ClaimIt() {
    // A claim raises the lease token and the attempt count but leaves the revision alone. Later
    // moves must therefore read the token after this call.
    auto claim = store_->ClaimRootFinalDelivery(ctx_, "p1", "s1", "d1", "worker", At(10), At(100));
    PLUVO_ASSERT_OK(claim);
    ASSERT_TRUE(claim->claimed);
  }
  // Builds a transition that matches the row as it is now, so call it after the claim or move it
  // has to follow. Its time At(20) falls before the At(100) end of the leases used for moves.
  AgentRootFinalDeliveryTransition Move(const std::string& from, const std::string& to,
                                        uint64_t first = 0, uint64_t last = 0) {
    // The revision goes into the command id to keep repeated moves to one phase apart. In the test
    // that walks through the phases, the two moves to journaled become "to-journaled-1" and
    // "to-journaled-3".
    const uint64_t revision = Stored().revision;
    return {.project_id = "p1",
            .session_id = "s1",
            .delivery_id = "d1",
            .expected_phase = from,
            .next_phase = to,
            .expected_revision = revision,
            .lease_owner = "worker",
            .lease_token = Stored().lease_token,
            .command_id = "to-" + to + "-" + std::to_string(revision),
            .command_fingerprint = "fp",
            .result_json = "{}",
            .jsonl_first_sequence = first,
            .jsonl_last_sequence = last,
            .at = At(20)};
  }
};

TEST_P(AgentRootFinalDeliveryTest, EachClaimTakesItsOwnPhases) {
  struct Case {
    std::string phase;
    bool delivery_claim, reconcile_claim;
  };
  // No phase is open to both claims, so each case expects one claim or none. The reconcile claim
  // goes first and its lease ends at At(20), the moment the delivery claim begins.
  for (const Case& c : std::vector<Case>{{"pending", true, false},
                                         {"journaled", true, false},
                                         {"failed", false, true},
                                         {"published", false, false}}) {
    SCOPED_TRACE(c.phase);
    SeedDelivery(c.phase);
    auto reconcile = store_->ClaimFailedRootFinalDeliveryForReconcile(ctx_, "p1", "s1", "d1",
                                                                      "worker", At(10), At(20));
    PLUVO_ASSERT_OK(reconcile);
    EXPECT_EQ(reconcile->claimed, c.reconcile_claim);
    // The spaces around each argument must be trimmed: the row is still found, and the owner is
    // stored as "worker".
    auto claim =
        store_->ClaimRootFinalDelivery(ctx_, " p1 ", " s1 ", " d1 ", " worker ", At(20), At(30));
    PLUVO_ASSERT_OK(claim);
    EXPECT_EQ(claim->claimed, c.delivery_claim);
    AgentRootFinalDeliveryModel stored = Stored();
    // Attempt and token each count successful claims here. "pending" gives 1 through the delivery
    // claim, "failed" gives 1 through the reconcile claim, and "published" stays at 0. The
    // revision remains 1 in all cases, since a claim is not a phase move.
    const uint64_t claims = (c.delivery_claim ? 1 : 0) + (c.reconcile_claim ? 1 : 0);
    EXPECT_EQ(stored.phase, c.phase);
    EXPECT_EQ(stored.revision, 1u);
    EXPECT_EQ(stored.attempt, claims);
    EXPECT_EQ(stored.lease_token, claims);
    if (claims > 0) {
      EXPECT_EQ(stored.lease_owner, "worker");
    }
  }
  // Another session's delivery of the same id is not this one.
  auto other = store_->ClaimRootFinalDelivery(ctx_, "p1", "s2", "d1", "worker", At(40), At(50));
  PLUVO_ASSERT_OK(other);
  EXPECT_FALSE(other->claimed);
  // The last case left the row published, which by itself gives a plain unclaimed result. The
  // error therefore comes from the arguments: a lease that ends when it begins, and then a worker
  // name that is blank after trimming.
  EXPECT_EQ(Message(store_->ClaimRootFinalDelivery(ctx_, "p1", "s1", "d1", "w", At(40), At(40))),
            kIncomplete);
  EXPECT_EQ(Message(store_->ClaimRootFinalDelivery(ctx_, "p1", "s1", "d1", " ", At(40), At(50))),
            kIncomplete);
}

TEST_P(AgentRootFinalDeliveryTest, OnlyAJournaledMoveCarriesAJournalRange) {
  struct Case {
    std::string name, from, to;
    uint64_t first, last;
  };
  // The first three cases break the rule that journaling needs a range with 1 <= first <= last.
  // The next two carry a range on a move that may have none. The last two have no range and fail
  // on the pair of phases alone.
  for (const Case& c : std::vector<Case>{
           {"range ending before it starts", "pending", "journaled", 5, 4},
           {"range starting at 0", "pending", "journaled", 0, 3},
           {"no range", "pending", "journaled", 0, 0},
           {"failed with a range", "pending", "failed", 5, 5},
           {"published with a range", "journaled", "published", 5, 5},
           {"pending straight to published", "pending", "published", 0, 0},
           {"back from published", "published", "pending", 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    SeedDelivery(c.from);
    // A published row cannot be claimed, so ClaimIt would fail there. That case sends its move
    // without holding a lease and still gets kIncomplete, not the lease fence error.
    if (c.from != "published") ClaimIt();
    EXPECT_EQ(
        Message(store_->TransitionRootFinalDelivery(ctx_, Move(c.from, c.to, c.first, c.last))),
        kIncomplete);
    EXPECT_EQ(Stored().phase, c.from);
    // The claim left the revision at 1, so finding 1 here shows that the refused move wrote
    // nothing.
    EXPECT_EQ(Stored().revision, 1u);
  }
  SeedDelivery("pending");
  ClaimIt();
  // A range of one record has equal ends: 5 to 5 is accepted, while 5 to 4 was refused above.
  auto journaled = store_->TransitionRootFinalDelivery(ctx_, Move("pending", "journaled", 5, 5));
  PLUVO_ASSERT_OK(journaled);
  EXPECT_TRUE(journaled->applied);
  AgentRootFinalDeliveryModel stored = Stored();
  EXPECT_EQ(stored.phase, "journaled");
  EXPECT_EQ(stored.jsonl_first_sequence, 5u);
  EXPECT_EQ(stored.jsonl_last_sequence, 5u);
}

TEST_P(AgentRootFinalDeliveryTest, MovesThroughThePhasesWithTheirLeaseEffects) {
  SeedDelivery("pending");
  ClaimIt();
  AgentRootFinalDeliveryTransition journal = Move("pending", "journaled", 3, 4);
  journal.failure_code = "  ";
  PLUVO_ASSERT_OK(store_->TransitionRootFinalDelivery(ctx_, journal));
  AgentRootFinalDeliveryModel stored = Stored();
  EXPECT_EQ(stored.revision, 2u);
  EXPECT_EQ(stored.journaled_at, At(20));
  EXPECT_EQ(stored.failure_code, "") << "a blank failure code clears the stored one";
  EXPECT_EQ(stored.lease_owner, "worker") << "the journaling worker keeps its lease";
  EXPECT_EQ(stored.lease_token, 1u);

  // Move reads the row again, so this request expects revision 2 and carries token 1, as the
  // journaling move left them.
  AgentRootFinalDeliveryTransition fail = Move("journaled", "failed");
  fail.failure_code = " publish_failed ";
  fail.last_error = "broker down";
  fail.next_attempt_at = At(60);
  PLUVO_ASSERT_OK(store_->TransitionRootFinalDelivery(ctx_, fail));
  stored = Stored();
  EXPECT_EQ(stored.phase, "failed");
  EXPECT_EQ(stored.failure_code, "publish_failed");
  EXPECT_EQ(stored.last_error, "broker down");
  EXPECT_EQ(stored.next_attempt_at, At(60));
  EXPECT_EQ(stored.lease_owner, std::nullopt);
  EXPECT_EQ(stored.lease_until, std::nullopt);
  // Failing gives up the lease and also raises the token from 1 to 2, so a request that still
  // carries token 1 no longer matches the row.
  EXPECT_EQ(stored.lease_token, 2u);
  EXPECT_EQ(stored.jsonl_first_sequence, 3u) << "the range stays";
  EXPECT_EQ(stored.jsonl_last_sequence, 4u);

  // The reconciler waits for the next attempt, then journals again and publishes.
  auto early = store_->ClaimFailedRootFinalDeliveryForReconcile(ctx_, "p1", "s1", "d1", "worker",
                                                                At(59), At(100));
  PLUVO_ASSERT_OK(early);
  // At(59) is just before the stored next attempt at At(60), and the claim at exactly At(60)
  // succeeds, so the bound is inclusive.
  EXPECT_FALSE(early->claimed);
  auto reconcile = store_->ClaimFailedRootFinalDeliveryForReconcile(ctx_, "p1", "s1", "d1",
                                                                    "worker", At(60), At(100));
  PLUVO_ASSERT_OK(reconcile);
  ASSERT_TRUE(reconcile->claimed);
  // The token went to 1 with the first claim, 2 with the failure and 3 with this claim. The
  // attempt counts only the two successful claims, and the early refused one changed neither.
  EXPECT_EQ(reconcile->delivery.lease_token, 3u);
  EXPECT_EQ(reconcile->delivery.attempt, 2u);
  PLUVO_ASSERT_OK(store_->TransitionRootFinalDelivery(ctx_, Move("failed", "journaled", 7, 9)));
  EXPECT_EQ(Stored().next_attempt_at, std::nullopt);
  // The reconciler still holds its lease after journaling, so it publishes without another claim.
  // The move carries no range, and the stored 7 to 9 stays.
  PLUVO_ASSERT_OK(store_->TransitionRootFinalDelivery(ctx_, Move("journaled", "published")));
  stored = Stored();
  EXPECT_EQ(stored.phase, "published");
  // Four moves from revision 1 give 5. The two claims in between added nothing.
  EXPECT_EQ(stored.revision, 5u);
  EXPECT_EQ(stored.published_at, At(20));
  EXPECT_EQ(stored.jsonl_first_sequence, 7u);
  EXPECT_EQ(stored.jsonl_last_sequence, 9u);
  EXPECT_EQ(stored.lease_owner, std::nullopt);
  EXPECT_EQ(stored.lease_token, 3u) << "publishing keeps the token";
  EXPECT_EQ(testing::Message(
                store_->ClaimRootFinalDelivery(ctx_, "p1", "s1", "d1", "worker", At(200), At(300))),
            "ok");
  // At(200) is past the end of each lease given above, so it is the phase and not a running lease
  // that prevents the claim.
  EXPECT_EQ(Stored().lease_owner, std::nullopt) << "a published delivery is not claimed again";
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentRootFinalDeliveryTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::agents::root_final_tests
