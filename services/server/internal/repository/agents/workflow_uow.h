// AgentWorkflowUnitOfWork: the changes that move an agent session from one workflow to the
// next, each in one transaction of the workflow store's runner. The session's pointer (its
// active workflow and pending final delivery) lives in its control row and moves by
// compare-and-swap on the row's revision. Each change is a command with a caller-chosen id
// and fingerprint: a repeat answers the first outcome with Applied false and writes nothing,
// another command under the same id is ErrCommandPayloadConflict.
//
//   AgentWorkflowUnitOfWork uow(db);
//   PLUVO_ASSIGN_OR_RETURN(AgentWorkflowEnvelopeResult created,
//                          uow.CreateWorkflowEnvelope(ctx, envelope));
//   PLUVO_ASSIGN_OR_RETURN(AgentWorkflowTerminateResult ended, uow.TerminateWorkflow(ctx, end));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/agents/execution_models.h"

namespace pluvo::repository::agents {

struct AgentWorkflowEnvelopeInput {
  std::string project_id;
  std::string session_id;
  std::string command_id;
  std::string command_fingerprint;
  AgentWorkflowModel workflow;
  AgentTaskModel root_task;
  AgentInvocationModel root_invocation;
};

struct AgentWorkflowEnvelopeResult {
  bool applied = false;
  std::string workflow_id;
  std::string root_task_id;
  std::string invocation_id;
  std::string run_id;
};

struct AgentWorkflowReplaceInput {
  std::string project_id;
  std::string session_id;
  std::string predecessor_workflow_id;
  uint64_t expected_predecessor_revision = 0;
  std::string command_id;
  std::string command_fingerprint;
  Time completed_at;
  AgentWorkflowModel successor_workflow;
  AgentTaskModel successor_root_task;
  AgentInvocationModel successor_root_invocation;
  AgentRootFinalDeliveryModel predecessor_final_delivery;
  AgentWorkflowHandoffModel handoff;
};

struct AgentWorkflowReplaceResult {
  bool applied = false;
  std::string successor_workflow_id;
  std::string successor_root_task_id;
  std::string successor_root_invocation_id;
  std::string successor_run_id;
  std::string handoff_id;
  std::string predecessor_final_delivery_id;
};

struct AgentWorkflowTerminateInput {
  std::string project_id;
  std::string session_id;
  std::string workflow_id;
  uint64_t expected_revision = 0;
  std::string command_id;
  std::string command_fingerprint;
  std::string terminal_status;  // "cancelled", "completed" or "failed"
  std::string reason;
  Time completed_at;
};

struct AgentWorkflowTerminateResult {
  bool applied = false;
  std::string workflow_id;
  uint64_t revision = 0;
};

// Inputs that break a rule are ErrExecutionRequestIncomplete before any database work; a
// session, workflow or revision not in the state the command expects is
// ErrExecutionRevisionStale. The top-level ids, command id and fingerprint (and a
// termination's status and reason) are trimmed; the records inside an input are checked and
// stored as given.
class AgentWorkflowUnitOfWork {
 public:
  explicit AgentWorkflowUnitOfWork(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Creates the workflow with its root task and root invocation and makes it the session's
  // active workflow, recording the command as an event of the new workflow. A session that
  // already has an active workflow answers that one with Applied false; one with a pending
  // final delivery is stale. A root task without a current invocation gets the root
  // invocation.
  [[nodiscard]] Result<AgentWorkflowEnvelopeResult> CreateWorkflowEnvelope(
      const Context& ctx, const AgentWorkflowEnvelopeInput& input) const;

  // Cancels the session's active workflow at the expected revision (its unfinished tasks,
  // pending selections and open continuations with it), creates the successor with its root
  // task and invocation, the predecessor's root final delivery and the handoff, and points
  // the session at the successor with the delivery pending. The handoff row records the
  // command.
  [[nodiscard]] Result<AgentWorkflowReplaceResult> ReplaceWorkflow(
      const Context& ctx, const AgentWorkflowReplaceInput& input) const;

  // Ends the session's active workflow at the expected revision with the terminal status
  // (cascading as a replace does) and clears the session's active workflow, leaving a
  // pending final delivery in place.
  [[nodiscard]] Result<AgentWorkflowTerminateResult> TerminateWorkflow(
      const Context& ctx, const AgentWorkflowTerminateInput& input) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
