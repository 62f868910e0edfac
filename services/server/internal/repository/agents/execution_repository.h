// AgentExecutionRepository: the store of multi-task agent workflows in the workspace
// database. A workflow of a session has a root task and child tasks, carried out by
// invocations, producing artifacts in numbered versions; everything that happens to it is
// appended to its event log, idempotently by key. Workflows, tasks and invocations change by
// compare-and-swap on their revision, artifacts by version, and a projection write set
// applies one event with every record change it implies in one transaction, at most once.
// Continuations, workflow handoffs and root final deliveries are claimed under leases and
// moved by their holders only; root proposals are recorded once per command. Multi-statement
// work runs through RunAgentWorkflowTransaction.
//
//   AgentExecutionRepository store(db);
//   PLUVO_ASSIGN_OR_RETURN(AgentIdempotentEventResult added, store.CreateWorkflowEvent(ctx, e));
//   PLUVO_ASSIGN_OR_RETURN(bool applied, store.CompareAndSwapWorkflow(ctx, 3, next));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/agents/execution_commands.h"
#include "services/server/internal/repository/agents/execution_errors.h"
#include "services/server/internal/repository/agents/execution_models.h"
#include "services/server/internal/repository/agents/execution_transaction.h"

namespace pluvo::repository::agents {

struct AgentWorkflowCASWrite {
  uint64_t expected_revision = 0;
  AgentWorkflowModel next;
};
struct AgentTaskCASWrite {
  uint64_t expected_revision = 0;
  AgentTaskModel next;
};
struct AgentInvocationCASWrite {
  uint64_t expected_revision = 0;
  AgentInvocationModel next;
};
struct AgentArtifactCASWrite {
  uint64_t expected_version = 0;
  AgentArtifactModel next;
};

// One workflow event with the record changes it implies.
struct AgentProjectionWriteSet {
  AgentWorkflowEventModel event;
  std::vector<AgentWorkflowCASWrite> update_workflows;
  std::vector<AgentTaskCASWrite> update_tasks;
  std::vector<AgentInvocationCASWrite> update_invocations;
  std::vector<AgentArtifactCASWrite> update_artifacts;
  std::vector<AgentWorkflowModel> create_workflows;
  std::vector<AgentTaskModel> create_tasks;
  std::vector<AgentInvocationModel> create_invocations;
  std::vector<AgentArtifactModel> create_artifacts;
  std::vector<AgentRootProposalModel> create_root_proposals;
  std::vector<AgentRootFinalDeliveryModel> create_root_final_deliveries;
  std::vector<AgentWorkflowHandoffModel> create_workflow_handoffs;
  std::vector<AgentQueuedInputModel> create_queued_inputs;
};

struct AgentPublishedArtifact {
  AgentArtifactModel artifact;  // the stored row (empty on an error)
  bool applied = false;
};

// A lease claim: the claimed row, read back after the claim, and whether this call took it
// (false, with an empty row, when nothing was claimable).
struct AgentContinuationClaim {
  AgentWorkflowEventModel continuation;
  bool claimed = false;
};
struct AgentWorkflowHandoffClaim {
  AgentWorkflowHandoffModel handoff;
  bool claimed = false;
};

struct AgentRootFinalDeliveryClaim {
  AgentRootFinalDeliveryModel delivery;
  bool claimed = false;
};

// A fenced move of a root final delivery from the expected to the next phase. A move to
// "journaled" carries the journal range its bundle got (first not 0, last not below first);
// a move to any other phase carries none (both 0).
struct AgentRootFinalDeliveryTransition {
  std::string project_id;
  std::string session_id;
  std::string delivery_id;
  std::string expected_phase;
  std::string next_phase;
  uint64_t expected_revision = 0;
  std::string lease_owner;
  uint64_t lease_token = 0;
  std::string command_id;
  std::string command_fingerprint;
  std::string result_json;
  std::string failure_code;
  std::string last_error;
  std::optional<Time> next_attempt_at;
  uint64_t jsonl_first_sequence = 0;
  uint64_t jsonl_last_sequence = 0;
  Time at;
};

// A root proposal as stored, and whether this call inserted it.
struct AgentRootProposalCreation {
  AgentRootProposalModel proposal;
  bool inserted = false;
};

// A project's unfinished work, each list by creation time; an empty list when nothing is
// left.
struct AgentRecoverableState {
  std::vector<AgentWorkflowModel> active_workflows;
  std::vector<AgentWorkflowEventModel> continuations;  // "pending", "leased" or "delivered"
  std::vector<AgentRootFinalDeliveryModel> publishable_root_final_deliveries;  // not failed
  std::vector<AgentRootFinalDeliveryModel> failed_root_final_deliveries;
  std::vector<AgentWorkflowHandoffModel> workflow_handoffs;  // not started or ended
};

// A fenced move of a workflow handoff from the expected to the next status.
struct AgentWorkflowHandoffTransition {
  std::string project_id;
  std::string session_id;
  std::string handoff_id;
  std::string expected_status;
  std::string next_status;
  uint64_t expected_revision = 0;
  std::string lease_owner;
  uint64_t lease_token = 0;
  std::string command_id;
  std::string command_fingerprint;
  std::string result_json;
  std::string last_error;
  std::optional<Time> next_attempt_at;
  std::string remote_message_id;   // kept as stored when blank
  std::string remote_correlation;  // kept as stored when blank
  Time at;
};

// The statuses an invocation may be in to move to next (trimmed); nullopt for an unknown
// next status.
std::optional<std::vector<std::string>> AllowedPreviousInvocationStatuses(std::string_view next);

class AgentExecutionRepository {
 public:
  explicit AgentExecutionRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Appends the event idempotently (see internal::CreateWorkflowEventTx); an empty result
  // with any error.
  [[nodiscard]] Result<AgentIdempotentEventResult> CreateWorkflowEvent(
      const Context& ctx, const AgentWorkflowEventModel& event) const;

  // Rewrite the row at the expected revision, which becomes expected + 1; a miss is false
  // without an error. The invocation must be in a status that may move to next's status (an
  // unknown next status is ErrExecutionRequestIncomplete).
  [[nodiscard]] Result<bool> CompareAndSwapWorkflow(const Context& ctx, uint64_t expected_revision,
                                                    const AgentWorkflowModel& next) const;
  [[nodiscard]] Result<bool> CompareAndSwapTask(const Context& ctx, uint64_t expected_revision,
                                                const AgentTaskModel& next) const;
  [[nodiscard]] Result<bool> CompareAndSwapInvocation(const Context& ctx,
                                                      uint64_t expected_revision,
                                                      const AgentInvocationModel& next) const;

  // Expected version 0 inserts version 1, or finds the same content already stored (applied
  // false; other content is ErrCommandPayloadConflict). Expected version N publishes N + 1
  // over N and returns the stored row, applied only when this call moved it.
  [[nodiscard]] Result<AgentPublishedArtifact> PublishArtifactVersion(
      const Context& ctx, uint64_t expected_version, const AgentArtifactModel& artifact) const;

  // Appends the event and, only when it was new, applies every update (each must change
  // exactly one row, else ErrExecutionRevisionStale) and inserts every new row, all in one
  // transaction. A write set whose event is already stored writes nothing else.
  [[nodiscard]] Result<AgentIdempotentEventResult> ApplyProjectionWriteSet(
      const Context& ctx, const AgentProjectionWriteSet& write_set) const;

  // Continuations: events with a delivery id, handed out under leases. A claim takes a
  // "pending", "leased" or "delivered" continuation whose lease is absent or ran out by now
  // and whose next attempt is due, makes it "leased" until `lease_until` and raises its lease
  // token and attempt; nothing claimable is claimed false. A blank owner or a lease that does
  // not end after now is ErrExecutionRequestIncomplete.
  [[nodiscard]] Result<AgentContinuationClaim> ClaimContinuation(const Context& ctx,
                                                                 std::string_view project_id,
                                                                 std::string_view event_id,
                                                                 std::string_view lease_owner,
                                                                 Time now, Time lease_until) const;
  // "leased" to "delivered" (the lease stays) and "delivered" to "acked" (the lease is
  // cleared) by the holder of an unexpired lease; anything else is applied false. Blank ids
  // or owner, token 0 or a zero time is ErrExecutionRequestIncomplete.
  [[nodiscard]] Result<bool> MarkContinuationDelivered(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view event_id,
                                                       std::string_view lease_owner,
                                                       uint64_t lease_token, Time at) const;
  [[nodiscard]] Result<bool> AckContinuation(const Context& ctx, std::string_view project_id,
                                             std::string_view event_id,
                                             std::string_view lease_owner, uint64_t lease_token,
                                             Time at) const;
  // Discards a continuation that is not "acked" or "discarded", whoever holds its lease, and
  // raises its token so that the holder is fenced out.
  [[nodiscard]] Result<bool> DiscardContinuation(const Context& ctx, std::string_view project_id,
                                                 std::string_view event_id, std::string_view reason,
                                                 Time at) const;

  // Workflow handoffs. A "dispatch" claim takes a "pending" or "leased" handoff and leaves it
  // "leased"; a "reconcile_only" claim takes a "sending" or "unknown" one and keeps its
  // status. Either takes only a handoff in one of `statuses` whose lease is absent or ran out
  // and whose next attempt is due, raising its token and technical attempt count; a mode that
  // does not admit every listed status, no status, a blank owner or a lease that does not end
  // after now is ErrExecutionRequestIncomplete.
  [[nodiscard]] Result<AgentWorkflowHandoffClaim> ClaimWorkflowHandoff(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view handoff_id, std::string_view lease_mode,
      const std::vector<std::string>& statuses, std::string_view lease_owner, Time now,
      Time lease_until) const;
  // A fenced transition (internal::RunFencedTransition) of the handoff: "leased" to
  // "sending", "cancelled" or "failed_definite"; "sending" to "started" or "unknown"; "unknown"
  // to "started" or "cancelled"; "sending" and "unknown" back to "pending" only under a
  // reconcile lease, which is then cleared so the handoff can be dispatched again.
  [[nodiscard]] Result<AgentCommandResult> TransitionWorkflowHandoff(
      const Context& ctx, const AgentWorkflowHandoffTransition& transition) const;

  // Root final deliveries. A claim takes a "pending" or "journaled" delivery (the reconcile
  // claim: a "failed" one) whose lease is absent or ran out and whose next attempt is due,
  // raising its token and attempt and leaving phase and revision alone; input as for the
  // handoff claims.
  [[nodiscard]] Result<AgentRootFinalDeliveryClaim> ClaimRootFinalDelivery(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view delivery_id, std::string_view lease_owner, Time now, Time lease_until) const;
  [[nodiscard]] Result<AgentRootFinalDeliveryClaim> ClaimFailedRootFinalDeliveryForReconcile(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view delivery_id, std::string_view lease_owner, Time now, Time lease_until) const;
  // A fenced transition of the delivery: "pending" to "journaled" or "failed", "journaled"
  // to "published" or "failed", "failed" to "pending" or "journaled". The lease stays with a
  // journaled delivery, so its worker can go on to publish it; publishing clears it with the
  // token kept, a move to "pending" or "failed" clears it and raises the token.
  [[nodiscard]] Result<AgentCommandResult> TransitionRootFinalDelivery(
      const Context& ctx, const AgentRootFinalDeliveryTransition& transition) const;

  // Records a "pending" proposal once per (project, workflow, command id), ids trimmed and a
  // blank status taken as "pending": a repeat of the same command (fingerprint, action,
  // payload, origin, proposer and expected versions equal) answers the stored proposal with
  // inserted false, another command under the id is ErrCommandPayloadConflict. Blank ids,
  // action, payload or origin, or another status, is ErrExecutionRequestIncomplete.
  [[nodiscard]] Result<AgentRootProposalCreation> CreateRootProposal(
      const Context& ctx, const AgentRootProposalModel& proposal) const;
  // The pending proposals answering the root invocation, oldest first.
  [[nodiscard]] Result<std::vector<AgentRootProposalModel>> ListPendingRootProposals(
      const Context& ctx, std::string_view project_id, std::string_view workflow_id,
      std::string_view origin_root_invocation_id) const;

  // Point lookups by trimmed key; a miss is the storage layer's record-not-found error.
  [[nodiscard]] Result<AgentWorkflowModel> GetWorkflow(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view id) const;
  [[nodiscard]] Result<AgentTaskModel> GetTask(const Context& ctx, std::string_view project_id,
                                               std::string_view id) const;
  [[nodiscard]] Result<AgentInvocationModel> GetInvocation(const Context& ctx,
                                                           std::string_view project_id,
                                                           std::string_view id) const;
  [[nodiscard]] Result<AgentArtifactModel> GetArtifact(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view id) const;
  [[nodiscard]] Result<AgentRootProposalModel> GetRootProposal(const Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view id) const;
  [[nodiscard]] Result<AgentWorkflowEventModel> GetWorkflowEvent(const Context& ctx,
                                                                 std::string_view project_id,
                                                                 std::string_view id) const;
  [[nodiscard]] Result<AgentRootFinalDeliveryModel> GetRootFinalDelivery(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view id) const;
  [[nodiscard]] Result<AgentWorkflowHandoffModel> GetWorkflowHandoff(const Context& ctx,
                                                                     std::string_view project_id,
                                                                     std::string_view session_id,
                                                                     std::string_view id) const;
  [[nodiscard]] Result<AgentQueuedInputModel> GetQueuedInput(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view session_id,
                                                             std::string_view id) const;

  // The project's unfinished work across its sessions, in five separate reads.
  [[nodiscard]] Result<AgentRecoverableState> ListRecoverable(const Context& ctx,
                                                              std::string_view project_id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
