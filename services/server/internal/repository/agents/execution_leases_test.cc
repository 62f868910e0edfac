// Continuations and workflow handoffs under leases, on both engines: who may claim them,
// how a taken-over lease fences out its former holder, and which moves are allowed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/agents/execution_test_support.h"

namespace pluvo::repository::agents::lease_tests {
namespace {

using testing::At;
using testing::kIncomplete;
using testing::Message;
using testing::Workflow;

// Starts each test with workflow w1 and one pending continuation c1 that has never been claimed.
class AgentContinuationTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself before using the store.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed(Workflow("w1"));
    AddContinuation("c1");
  }
  // The delivery id is what makes the event a continuation that can be claimed. Without
  // next_attempt it is due at once.
  void AddContinuation(const std::string& id, std::optional<Time> next_attempt = std::nullopt) {
    AgentWorkflowEventModel e = testing::Event(id, "w1", "key-" + id);
    e.delivery_id = "delivery-" + id;
    e.delivery_status = "pending";
    e.next_attempt_at = next_attempt;
    PLUVO_ASSERT_OK(store_->CreateWorkflowEvent(ctx_, e));
  }
  AgentWorkflowEventModel Stored(const std::string& id = "c1") {
    return ExecutionStoreTest::Stored<AgentWorkflowEventModel>("agent_workflow_events", id);
  }
};

TEST_P(AgentContinuationTest, RefusesIncompleteClaimsAndMoves) {
  struct Claim {
    std::string name, project, id, owner;
    Time now, until;
  };
  // Each row breaks one condition and keeps the rest valid, so the refusal can be put down to that
  // condition.
  for (const Claim& c : std::vector<Claim>{
           {"until equals now", "p1", "c1", "a", At(10), At(10)},
           {"until before now", "p1", "c1", "a", At(10), At(9)},
           {"blank owner", "p1", "c1", " ", At(10), At(20)},
           {"blank project", "", "c1", "a", At(10), At(20)},
           {"blank event", "p1", " ", "a", At(10), At(20)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(store_->ClaimContinuation(ctx_, c.project, c.id, c.owner, c.now, c.until)),
              kIncomplete);
  }
  // Token 0 is refused as missing, before the status or owner is compared.
  EXPECT_EQ(Message(store_->MarkContinuationDelivered(ctx_, "p1", "c1", "a", 0, At(10))),
            kIncomplete);
  EXPECT_EQ(Message(store_->AckContinuation(ctx_, "p1", "c1", "a", 1, Time())), kIncomplete);
  EXPECT_EQ(Message(store_->AckContinuation(ctx_, "p1", "c1", "", 1, At(10))), kIncomplete);
  // The refused calls must leave no trace: the status and the token are as they were created.
  EXPECT_EQ(Stored().delivery_status, "pending");
  EXPECT_EQ(Stored().lease_token, 0u);
}

// Follows one continuation through two holders: A claims with token 1, B takes over with token 2,
// and only B's moves apply until the acknowledgement ends it.
TEST_P(AgentContinuationTest, TakenOverLeaseFencesOutTheFormerHolder) {
  // The padded arguments show that ids and owner are trimmed before they are matched and stored.
  auto a = store_->ClaimContinuation(ctx_, " p1 ", " c1 ", " worker-a ", At(10), At(20));
  PLUVO_ASSERT_OK(a);
  ASSERT_TRUE(a->claimed);
  EXPECT_EQ(a->continuation.delivery_status, "leased");
  EXPECT_EQ(a->continuation.lease_owner, "worker-a");
  EXPECT_EQ(a->continuation.lease_token, 1u);
  EXPECT_EQ(a->continuation.attempt, 1u);

  // While A's lease runs nobody else claims it; once it ran out B does.
  auto early = store_->ClaimContinuation(ctx_, "p1", "c1", "worker-b", At(19), At(40));
  PLUVO_ASSERT_OK(early);
  EXPECT_FALSE(early->claimed);
  // An unclaimed result carries an empty row, so nothing about the current holder can be read from
  // it.
  EXPECT_TRUE(early->continuation.id.empty());
  // A's lease ends at 20 and the claim is made at 20: the end of a lease already belongs to the
  // next claimant.
  auto b = store_->ClaimContinuation(ctx_, "p1", "c1", "worker-b", At(20), At(40));
  PLUVO_ASSERT_OK(b);
  ASSERT_TRUE(b->claimed);
  EXPECT_EQ(b->continuation.lease_token, 2u);
  EXPECT_EQ(b->continuation.attempt, 2u);

  struct Move {
    std::string name, owner;
    uint64_t token;
    Time at;
  };
  // B now holds token 2 until 40. The rows fail on owner and token, on the token alone, and on
  // time alone, since a move at 40 is no longer inside the lease.
  for (const Move& m : std::vector<Move>{{"former holder", "worker-a", 1, At(25)},
                                         {"old token", "worker-b", 1, At(25)},
                                         {"expired lease", "worker-b", 2, At(40)}}) {
    SCOPED_TRACE(m.name);
    auto applied = store_->MarkContinuationDelivered(ctx_, "p1", "c1", m.owner, m.token, m.at);
    PLUVO_ASSERT_OK(applied);
    EXPECT_FALSE(*applied);
  }
  // Acknowledging needs a delivered continuation.
  auto early_ack = store_->AckContinuation(ctx_, "p1", "c1", "worker-b", 2, At(25));
  PLUVO_ASSERT_OK(early_ack);
  EXPECT_FALSE(*early_ack);
  // None of the three refused deliveries nor the early acknowledgement changed the status.
  EXPECT_EQ(Stored().delivery_status, "leased");

  auto delivered = store_->MarkContinuationDelivered(ctx_, "p1", "c1", "worker-b", 2, At(25));
  PLUVO_ASSERT_OK(delivered);
  EXPECT_TRUE(*delivered);
  AgentWorkflowEventModel stored = Stored();
  EXPECT_EQ(stored.delivery_status, "delivered");
  EXPECT_EQ(stored.delivered_at, At(25));
  // Delivery keeps the lease, which the acknowledgement at 30 relies on.
  EXPECT_EQ(stored.lease_owner, "worker-b");

  auto acked = store_->AckContinuation(ctx_, "p1", "c1", "worker-b", 2, At(30));
  PLUVO_ASSERT_OK(acked);
  EXPECT_TRUE(*acked);
  stored = Stored();
  EXPECT_EQ(stored.delivery_status, "acked");
  EXPECT_EQ(stored.acked_at, At(30));
  EXPECT_EQ(stored.lease_owner, std::nullopt);
  EXPECT_EQ(stored.lease_until, std::nullopt);
  // Acknowledging releases the lease without raising the token.
  EXPECT_EQ(stored.lease_token, 2u);

  // An acknowledged continuation is final: neither claimed nor discarded.
  auto again = store_->ClaimContinuation(ctx_, "p1", "c1", "worker-c", At(50), At(60));
  PLUVO_ASSERT_OK(again);
  // The lease is already cleared and no due time was set, so it is the acked status that refuses
  // this claim.
  EXPECT_FALSE(again->claimed);
  auto discarded = store_->DiscardContinuation(ctx_, "p1", "c1", "late", At(50));
  PLUVO_ASSERT_OK(discarded);
  EXPECT_FALSE(*discarded);
  EXPECT_EQ(Stored().delivery_status, "acked");
}

// Covers what stands outside the normal path: a discard without a lease, a due time in the future,
// and an event that is no continuation.
TEST_P(AgentContinuationTest, DiscardOverridesALeaseAndADueTimeHoldsClaimsBack) {
  PLUVO_ASSERT_OK(store_->ClaimContinuation(ctx_, "p1", "c1", "worker-a", At(10), At(20)));
  auto discarded = store_->DiscardContinuation(ctx_, "p1", "c1", " superseded ", At(12));
  PLUVO_ASSERT_OK(discarded);
  EXPECT_TRUE(*discarded);
  AgentWorkflowEventModel stored = Stored();
  EXPECT_EQ(stored.delivery_status, "discarded");
  EXPECT_EQ(stored.discard_reason, "superseded");
  EXPECT_EQ(stored.discarded_at, At(12));
  EXPECT_EQ(stored.lease_owner, std::nullopt);
  // The claim raised the token to 1 and the discard to 2.
  EXPECT_EQ(stored.lease_token, 2u);
  // At 13 A's lease would have run until 20, yet the move misses because the discard changed the
  // status, owner and token.
  auto fenced = store_->MarkContinuationDelivered(ctx_, "p1", "c1", "worker-a", 1, At(13));
  PLUVO_ASSERT_OK(fenced);
  EXPECT_FALSE(*fenced);

  // Due at 30, so a claim at 29 finds nothing and one at 30 succeeds; the due time is inclusive.
  AddContinuation("c2", At(30));
  auto not_due = store_->ClaimContinuation(ctx_, "p1", "c2", "worker-a", At(29), At(40));
  PLUVO_ASSERT_OK(not_due);
  EXPECT_FALSE(not_due->claimed);
  auto due = store_->ClaimContinuation(ctx_, "p1", "c2", "worker-a", At(30), At(40));
  PLUVO_ASSERT_OK(due);
  EXPECT_TRUE(due->claimed);

  // A plain event without a delivery id is no continuation.
  PLUVO_ASSERT_OK(store_->CreateWorkflowEvent(ctx_, testing::Event("plain", "w1", "plain")));
  auto plain = store_->ClaimContinuation(ctx_, "p1", "plain", "worker-a", At(10), At(40));
  PLUVO_ASSERT_OK(plain);
  EXPECT_FALSE(plain->claimed);
  auto plain_discard = store_->DiscardContinuation(ctx_, "p1", "plain", "x", At(10));
  PLUVO_ASSERT_OK(plain_discard);
  EXPECT_FALSE(*plain_discard);
}

// Builds handoff h1 out of the seeded workflow w1 in the given status. The stored remote-0 lets a
// test tell whether a transition kept or replaced the remote message id.
AgentWorkflowHandoffModel Handoff(const std::string& status) {
  AgentWorkflowHandoffModel h;
  h.project_id = "p1";
  h.id = "h1";
  h.session_id = "s1";
  h.predecessor_workflow_id = "w1";
  h.successor_workflow_id = "w2";
  h.replace_command_id = "replace-1";
  h.replace_command_fingerprint = "rf";
  h.predecessor_final_delivery_id = "d1";
  h.status = status;
  h.remote_message_id = "remote-0";
  return h;
}

// The fingerprint is derived from the command, so c1 carries fp-c1 and different commands never
// share one. Remote ids, last_error and next_attempt_at stay at their defaults for a test to fill
// in.
AgentWorkflowHandoffTransition Move(const std::string& from, const std::string& to,
                                    uint64_t revision, uint64_t token, const std::string& command,
                                    Time at) {
  return {.project_id = "p1",
          .session_id = "s1",
          .handoff_id = "h1",
          .expected_status = from,
          .next_status = to,
          .expected_revision = revision,
          .lease_owner = "worker",
          .lease_token = token,
          .command_id = command,
          .command_fingerprint = "fp-" + command,
          .result_json = "{}",
          .at = at};
}

// Seeds only the workflow; each test adds the handoff in the status it needs.
class AgentWorkflowHandoffTest : public testing::ExecutionStoreTest {
 protected:
  void SetUp() override {
    ExecutionStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Seed(Workflow("w1"));
  }
  // The owner is fixed to the one Move uses, so tests vary the token, mode and time instead.
  Result<AgentWorkflowHandoffClaim> Claim(const std::string& mode,
                                          const std::vector<std::string>& statuses, Time now,
                                          Time until) {
    return store_->ClaimWorkflowHandoff(ctx_, "p1", "s1", "h1", mode, statuses, "worker", now,
                                        until);
  }
  AgentWorkflowHandoffModel Stored() {
    return ExecutionStoreTest::Stored<AgentWorkflowHandoffModel>("agent_workflow_handoffs", "h1");
  }
};

TEST_P(AgentWorkflowHandoffTest, ClaimsByLeaseMode) {
  struct Refused {
    std::string name, mode;
    std::vector<std::string> statuses;
    Time until;
  };
  // No handoff exists yet, so a claim that got past the argument checks would come back unclaimed
  // without an error; the message proves the refusal came earlier. All claims start at 10, which
  // makes the last row's lease empty.
  for (const Refused& c : std::vector<Refused>{
           {"dispatch listing sending", "dispatch", {"pending", "sending"}, At(20)},
           {"reconcile listing pending", "reconcile_only", {"pending"}, At(20)},
           {"unknown mode", "reconcile", {"sending"}, At(20)},
           {"no status", "dispatch", {}, At(20)},
           {"until equals now", "dispatch", {"pending"}, At(10)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(Claim(c.mode, c.statuses, At(10), c.until)), kIncomplete);
  }

  struct Case {
    std::string from, mode, after;
  };
  // The padded mode is accepted and stored trimmed, unlike a padded status.
  for (const Case& c : std::vector<Case>{{"pending", " dispatch ", "leased"},
                                         {"sending", "reconcile_only", "sending"},
                                         {"unknown", "reconcile_only", "unknown"}}) {
    SCOPED_TRACE(c.from);
    // Each case seeds h1 again, so the row of the case before has to go first.
    Exec("DELETE FROM agent_workflow_handoffs");
    Seed(Handoff(c.from));
    // The mode fits the row here; only the listed status differs. A pending row is sought as
    // leased, a sending one as unknown, and an unknown one as sending.
    auto wrong_mode = Claim(
        c.from == "pending" ? "dispatch" : "reconcile_only",
        c.from == "pending" ? std::vector<std::string>{"leased"}
                            : std::vector<std::string>{c.from == "sending" ? "unknown" : "sending"},
        At(10), At(20));
    PLUVO_ASSERT_OK(wrong_mode);
    EXPECT_FALSE(wrong_mode->claimed) << "a status not listed is not claimed";
    auto claim = Claim(c.mode, {" " + c.from + " "}, At(10), At(20));
    PLUVO_ASSERT_OK(claim);
    // Statuses are matched as given, so a padded one finds nothing.
    EXPECT_FALSE(claim->claimed);
    claim = Claim(c.mode, {c.from}, At(10), At(20));
    PLUVO_ASSERT_OK(claim);
    ASSERT_TRUE(claim->claimed);
    EXPECT_EQ(claim->handoff.status, c.after);
    EXPECT_EQ(claim->handoff.lease_mode, strings::TrimSpaceCopy(c.mode));
    EXPECT_EQ(claim->handoff.lease_owner, "worker");
    EXPECT_EQ(claim->handoff.lease_until, At(20));
    EXPECT_EQ(claim->handoff.lease_token, 1u);
    // The two claims that found nothing did not count as attempts.
    EXPECT_EQ(claim->handoff.technical_attempt_count, 1u);
    // Claiming leaves the revision alone, so the first transition after a claim still expects
    // revision 1.
    EXPECT_EQ(claim->handoff.revision, 1u);
    // Lists the status after the claim, because the pending row is now leased; with the status
    // matching, only the lease until 20 can refuse the claim at 19.
    auto held = Claim(c.mode, {c.after}, At(19), At(30));
    PLUVO_ASSERT_OK(held);
    EXPECT_FALSE(held->claimed) << "the lease is still held";
  }
}

// Takes one handoff along the dispatch path under a single lease: the revision goes from 1 to 3
// while the token stays 1.
TEST_P(AgentWorkflowHandoffTest, DispatchGoesThroughSendingToStarted) {
  Seed(Handoff("pending"));
  auto claim = Claim("dispatch", {"pending", "leased"}, At(10), At(100));
  PLUVO_ASSERT_OK(claim);
  ASSERT_TRUE(claim->claimed);

  // Revision, owner and token are all right, so the refusal comes from the status pair: started
  // can't be reached without sending.
  auto straight =
      store_->TransitionWorkflowHandoff(ctx_, Move("leased", "started", 1, 1, "c0", At(20)));
  EXPECT_EQ(Message(straight), kIncomplete);

  auto sending =
      store_->TransitionWorkflowHandoff(ctx_, Move("leased", "sending", 1, 1, "c1", At(20)));
  PLUVO_ASSERT_OK(sending);
  EXPECT_TRUE(sending->applied);
  EXPECT_EQ(sending->revision, 2u);
  AgentWorkflowHandoffModel stored = Stored();
  EXPECT_EQ(stored.status, "sending");
  EXPECT_EQ(stored.send_started_at, At(20));
  // The lease outlives the move to sending, so the next transition can use the same owner and
  // token.
  EXPECT_EQ(stored.lease_owner, "worker");
  EXPECT_EQ(stored.remote_message_id, "remote-0") << "a blank remote message id keeps the stored";

  AgentWorkflowHandoffTransition start = Move("sending", "started", 2, 1, "c2", At(30));
  start.remote_message_id = "remote-1";
  start.remote_correlation = "corr-1";
  start.last_error = "slow";
  PLUVO_ASSERT_OK(store_->TransitionWorkflowHandoff(ctx_, start));
  stored = Stored();
  EXPECT_EQ(stored.status, "started");
  EXPECT_EQ(stored.revision, 3u);
  EXPECT_EQ(stored.started_at, At(30));
  EXPECT_EQ(stored.remote_message_id, "remote-1");
  EXPECT_EQ(stored.remote_correlation, "corr-1");
  EXPECT_EQ(stored.last_error, "slow");
  EXPECT_EQ(stored.lease_owner, std::nullopt);
  EXPECT_EQ(stored.lease_until, std::nullopt);
  // Ending in started clears the lease but does not raise the token, unlike a cancel or a
  // give-back.
  EXPECT_EQ(stored.lease_token, 1u);
  EXPECT_EQ(stored.lease_mode, "dispatch");

  // "started" is final.
  EXPECT_EQ(Message(store_->TransitionWorkflowHandoff(
                ctx_, Move("started", "pending", 3, 1, "c3", At(40)))),
            kIncomplete);
}

// Shows the lease mode deciding a move whose statuses are allowed: the same step from sending to
// pending fails for the dispatcher and works for the reconciler.
TEST_P(AgentWorkflowHandoffTest, OnlyAReconcilerGivesASendingHandoffBack) {
  Seed(Handoff("pending"));
  PLUVO_ASSERT_OK(Claim("dispatch", {"pending"}, At(10), At(50)));
  PLUVO_ASSERT_OK(
      store_->TransitionWorkflowHandoff(ctx_, Move("leased", "sending", 1, 1, "c1", At(20))));
  auto under_dispatch =
      store_->TransitionWorkflowHandoff(ctx_, Move("sending", "pending", 2, 1, "c2", At(30)));
  // The pair and the lease are valid; the refusal comes from the stored mode, which is still
  // dispatch.
  EXPECT_EQ(Message(under_dispatch), kIncomplete);
  EXPECT_EQ(Stored().status, "sending");

  // The dispatcher stops; once its lease ran out a reconciler takes the handoff over.
  auto reconcile = Claim("reconcile_only", {"sending", "unknown"}, At(50), At(90));
  PLUVO_ASSERT_OK(reconcile);
  ASSERT_TRUE(reconcile->claimed);
  // A reconcile claim changes the holder and token but not the status, so the row can still be
  // moved out of sending.
  EXPECT_EQ(reconcile->handoff.status, "sending");
  EXPECT_EQ(reconcile->handoff.lease_token, 2u);
  // Expects revision 2 with token 2: the refused c2 and the new claim left the revision as the
  // move to sending had set it.
  auto given_back =
      store_->TransitionWorkflowHandoff(ctx_, Move("sending", "pending", 2, 2, "c3", At(60)));
  PLUVO_ASSERT_OK(given_back);
  EXPECT_TRUE(given_back->applied);
  AgentWorkflowHandoffModel stored = Stored();
  EXPECT_EQ(stored.status, "pending");
  EXPECT_EQ(stored.revision, 3u);
  EXPECT_EQ(stored.lease_owner, std::nullopt);
  // Giving back raised the token from 2 to 3, so the reconciler's own token is spent too.
  EXPECT_EQ(stored.lease_token, 3u);

  // It can be dispatched again at once.
  auto again = Claim("dispatch", {"pending"}, At(61), At(90));
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(again->claimed);
  // Three claims and one give-back make token 4, while the attempt count below rises only with
  // claims and stands at 3.
  EXPECT_EQ(again->handoff.lease_token, 4u);
  EXPECT_EQ(again->handoff.technical_attempt_count, 3u);
}

// Both suites run once for each engine in kEngines, so the conditional updates are tested against
// every SQL dialect listed there.
INSTANTIATE_TEST_SUITE_P(Engines, AgentContinuationTest, projects::testing::kEngines,
                         projects::testing::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, AgentWorkflowHandoffTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::agents::lease_tests
