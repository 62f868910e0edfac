// Root proposals and the read queries of the workflow execution store.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/agents/execution_repository.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

// Applied to ids both when a proposal is stored and when rows are looked up, so " p1 " and "p1"
// address the same row.
std::string QueryText(std::string_view text) { return strings::TrimSpaceCopy(text); }

// The first row of the table matching every key column (trimmed values); a miss is the
// record-not-found error itself, any other failure wrapped in `failure`.
template <typename T>
Result<T> GetByKey(const Context& ctx, sqldb::Handle& db, std::string_view table,
                   std::string_view failure, std::initializer_list<std::string_view> columns,
                   std::initializer_list<std::string_view> values) {
  // Table and column names go into the SQL as text and must be literals from the code; the values
  // are bound as arguments. For {"project_id", "id"} the condition becomes "project_id = ? AND id
  // = ?".
  std::string sql = "SELECT " + ColumnList<T>() + " FROM " + std::string(table) + " WHERE ";
  sqldb::Args args;
  bool first = true;
  for (std::string_view column : columns) {
    if (!first) sql += " AND ";
    first = false;
    sql += std::string(column) + " = ?";
  }
  // Placeholders come from one list and arguments from the other, so both must have the same
  // length and order. Swapping two values would still run, but would search for a project under
  // the id.
  for (std::string_view value : values) args.push_back(sqldb::ToValue(QueryText(value)));
  Result<T> row = GetArgs<T>(ctx, db, sql, std::move(args));
  // A miss is passed on unwrapped so that callers can tell an absent row from a failed query.
  if (!row.ok() && !IsRecordNotFound(row.error())) return Errorf(failure, row.error());
  return row;
}

// Reads the rows of one project that meet a condition, oldest first. The table needs project_id
// and created_at columns, and the caller passes a project id that is already trimmed.
template <typename T>
Error ListInto(const Context& ctx, sqldb::Handle& db, std::string_view table,
               std::string_view selection, const std::string& project_id, std::string_view failure,
               std::vector<T>* out) {
  // The selection is joined as raw SQL after an AND. It must be a fixed text without a bare OR at
  // its top level: AND binds tighter, so "a OR b" would let rows of other projects through.
  Result<std::vector<T>> rows = SelectArgs<T>(
      ctx, db,
      "SELECT " + ColumnList<T>() + " FROM " + std::string(table) + " WHERE project_id = ? AND " +
          std::string(selection) + " ORDER BY created_at ASC",
      sqldb::MakeArgs(project_id));
  // Returns before the assignment, so a failed query leaves *out as it was.
  if (!rows.ok()) return Errorf(failure, rows.error());
  *out = std::move(*rows);
  return Error();
}

// Decides whether a repeated command is the same request. The id, status and times are left out on
// purpose of the match: a retry may carry a fresh id, and the stored row may have been committed
// or discarded since.
bool SameRootProposalCommand(const AgentRootProposalModel& a, const AgentRootProposalModel& b) {
  return a.command_fingerprint == b.command_fingerprint && a.action == b.action &&
         a.payload_json == b.payload_json &&
         a.authenticated_origin_json == b.authenticated_origin_json &&
         a.origin_root_invocation_id == b.origin_root_invocation_id &&
         a.proposer_task_id == b.proposer_task_id &&
         a.proposer_invocation_id == b.proposer_invocation_id &&
         a.expected_goal_version == b.expected_goal_version &&
         a.expected_plan_version == b.expected_plan_version &&
         a.expected_task_revision == b.expected_task_revision;
}

Error ValidateRootProposal(const AgentRootProposalModel& p) {
  // Blank text counts as missing. The proposer ids and the expected versions are not in the list,
  // so a proposal may come without them. The list holds copies of the strings that live until the
  // loop ends, which keeps the views valid.
  for (std::string_view text :
       {p.project_id, p.id, p.workflow_id, p.command_id, p.command_fingerprint,
        p.origin_root_invocation_id, p.action, p.payload_json, p.authenticated_origin_json}) {
    if (strings::TrimSpace(text).empty()) return ErrExecutionRequestIncomplete();
  }
  // An exact comparison: "committed" is refused, and so is " pending", since the caller replaces a
  // blank status but does not trim one.
  if (p.status != "pending") return ErrExecutionRequestIncomplete();
  return Error();
}

}  // namespace

// Creates a proposal at most once per command as its lookup sees it: the first call inserts, a
// repeat with the same content gets the stored row, and a repeat with other content gets a
// conflict error. The inserted flag tells the first two apart.
Result<AgentRootProposalCreation> AgentExecutionRepository::CreateRootProposal(
    const Context& ctx, const AgentRootProposalModel& proposal) const {
  AgentRootProposalModel row = proposal;
  // Trimming comes before validation, lookup and insert so that all three see the same ids. The
  // action and the JSON texts are left alone and have to match exactly on a replay.
  for (std::string* field : {&row.project_id, &row.id, &row.workflow_id, &row.command_id,
                             &row.command_fingerprint, &row.origin_root_invocation_id}) {
    *field = QueryText(*field);
  }
  // Has to run before validation, which demands "pending". The insert default would come too late,
  // and it would not replace a status made of blanks.
  if (strings::TrimSpace(row.status).empty()) row.status = "pending";
  // Checked ahead of the transaction, so an incomplete request does not start one.
  PLUVO_TRY(ValidateRootProposal(row));

  AgentRootProposalCreation result;
  Error err = RunAgentWorkflowTransaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Goes through tx and not db_, so the lookup and the insert belong to the same transaction. It
    // searches by command id, since a retry may bring another row id.
    Result<AgentRootProposalModel> stored = GetArgs<AgentRootProposalModel>(
        ctx, tx,
        "SELECT " + ColumnList<AgentRootProposalModel>() +
            " FROM agent_root_proposals WHERE project_id = ? AND workflow_id = ? AND "
            "command_id = ?",
        sqldb::MakeArgs(row.project_id, row.workflow_id, row.command_id));
    if (stored.ok()) {
      if (!SameRootProposalCommand(*stored, row)) return ErrCommandPayloadConflict();
      // The caller gets the stored record with its own id, status and times, which may differ from
      // those just passed in.
      result = AgentRootProposalCreation{.proposal = std::move(*stored), .inserted = false};
      return Error();
    }
    // Only a miss may lead on to the insert. After any other error it is not known whether the
    // command exists, so the call ends here.
    if (!IsRecordNotFound(stored.error())) {
      return Errorf("checking root proposal: %w", stored.error());
    }
    // Defaults are set on a second copy, so row keeps the trimmed request as it was validated.
    AgentRootProposalModel insert = row;
    FillInsertDefaults(&insert, tx.Now());
    sqldb::Args args;
    AppendInsertArgs(insert, &args);
    Error inserted = tx.ExecArgs(ctx, InsertSQL<AgentRootProposalModel>("agent_root_proposals", 1),
                                 std::move(args))
                         .error();
    if (inserted) return Errorf("creating root proposal: %w", inserted);
    // The returned record is the one that was inserted, defaults included, without reading it
    // back; it is moved only after its values have been put into the arguments.
    result = AgentRootProposalCreation{.proposal = std::move(insert), .inserted = true};
    return Error();
  });
  if (err) return err;
  return result;
}

// Lists the open proposals of one root invocation, oldest first. The id as second sort key gives
// proposals with the same time a fixed order, so repeated calls agree.
Result<std::vector<AgentRootProposalModel>> AgentExecutionRepository::ListPendingRootProposals(
    const Context& ctx, std::string_view project_id, std::string_view workflow_id,
    std::string_view origin_root_invocation_id) const {
  Result<std::vector<AgentRootProposalModel>> rows = SelectArgs<AgentRootProposalModel>(
      ctx, *db_,
      "SELECT " + ColumnList<AgentRootProposalModel>() +
          " FROM agent_root_proposals WHERE project_id = ? AND workflow_id = ? AND "
          "origin_root_invocation_id = ? AND status = 'pending' ORDER BY proposed_at ASC, "
          "id ASC",
      sqldb::MakeArgs(QueryText(project_id), QueryText(workflow_id),
                      QueryText(origin_root_invocation_id)));
  if (!rows.ok()) return Errorf("listing pending root proposals: %w", rows.error());
  return rows;
}

// The project is part of the key here and in the lookups below, so an id that exists under another
// project is reported as not found.
Result<AgentWorkflowModel> AgentExecutionRepository::GetWorkflow(const Context& ctx,
                                                                 std::string_view project_id,
                                                                 std::string_view id) const {
  return GetByKey<AgentWorkflowModel>(ctx, *db_, "agent_workflows", "getting agent workflow: %w",
                                      {"project_id", "id"}, {project_id, id});
}

Result<AgentTaskModel> AgentExecutionRepository::GetTask(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view id) const {
  return GetByKey<AgentTaskModel>(ctx, *db_, "agent_tasks", "getting agent task: %w",
                                  {"project_id", "id"}, {project_id, id});
}

Result<AgentInvocationModel> AgentExecutionRepository::GetInvocation(const Context& ctx,
                                                                     std::string_view project_id,
                                                                     std::string_view id) const {
  return GetByKey<AgentInvocationModel>(ctx, *db_, "agent_invocations",
                                        "getting agent invocation: %w", {"project_id", "id"},
                                        {project_id, id});
}

Result<AgentArtifactModel> AgentExecutionRepository::GetArtifact(const Context& ctx,
                                                                 std::string_view project_id,
                                                                 std::string_view id) const {
  return GetByKey<AgentArtifactModel>(ctx, *db_, "agent_artifacts", "getting agent artifact: %w",
                                      {"project_id", "id"}, {project_id, id});
}

Result<AgentRootProposalModel> AgentExecutionRepository::GetRootProposal(
    const Context& ctx, std::string_view project_id, std::string_view id) const {
  return GetByKey<AgentRootProposalModel>(ctx, *db_, "agent_root_proposals",
                                          "getting agent root proposal: %w", {"project_id", "id"},
                                          {project_id, id});
}

// Takes the event's id, not its sequence number in the workflow.
Result<AgentWorkflowEventModel> AgentExecutionRepository::GetWorkflowEvent(
    const Context& ctx, std::string_view project_id, std::string_view id) const {
  return GetByKey<AgentWorkflowEventModel>(ctx, *db_, "agent_workflow_events",
                                           "getting agent workflow event: %w", {"project_id", "id"},
                                           {project_id, id});
}

// The session narrows the key further: a correct project and id with the wrong session is a miss,
// not a different kind of error.
Result<AgentRootFinalDeliveryModel> AgentExecutionRepository::GetRootFinalDelivery(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view id) const {
  return GetByKey<AgentRootFinalDeliveryModel>(
      ctx, *db_, "agent_root_final_deliveries", "getting agent root final delivery: %w",
      {"project_id", "session_id", "id"}, {project_id, session_id, id});
}

Result<AgentWorkflowHandoffModel> AgentExecutionRepository::GetWorkflowHandoff(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view id) const {
  return GetByKey<AgentWorkflowHandoffModel>(
      ctx, *db_, "agent_workflow_handoffs", "getting agent workflow handoff: %w",
      {"project_id", "session_id", "id"}, {project_id, session_id, id});
}

Result<AgentQueuedInputModel> AgentExecutionRepository::GetQueuedInput(const Context& ctx,
                                                                       std::string_view project_id,
                                                                       std::string_view session_id,
                                                                       std::string_view id) const {
  return GetByKey<AgentQueuedInputModel>(
      ctx, *db_, "agent_queued_inputs", "getting agent queued input: %w",
      {"project_id", "session_id", "id"}, {project_id, session_id, id});
}

// Gathers the unfinished work of a project with five separate queries. They share no transaction,
// so the lists may reflect slightly different moments. If one query fails, its error is returned
// and the lists read so far are dropped.
Result<AgentRecoverableState> AgentExecutionRepository::ListRecoverable(
    const Context& ctx, std::string_view project_id) const {
  // Trimmed once here because ListInto binds the project id as it receives it.
  const std::string project = QueryText(project_id);
  AgentRecoverableState state;
  PLUVO_TRY(ListInto(ctx, *db_, "agent_workflows", "status = 'active'", project,
                     "listing recoverable workflows: %w", &state.active_workflows));
  // The delivery id test keeps ordinary log entries out. 'delivered' is included, so a
  // continuation that was handed over is still reported while it has that status.
  PLUVO_TRY(ListInto(ctx, *db_, "agent_workflow_events",
                     "delivery_id IS NOT NULL AND delivery_status IN ('pending', 'leased', "
                     "'delivered')",
                     project, "listing recoverable continuations: %w", &state.continuations));
  PLUVO_TRY(ListInto(ctx, *db_, "agent_root_final_deliveries", "phase IN ('pending', 'journaled')",
                     project, "listing publishable root final deliveries: %w",
                     &state.publishable_root_final_deliveries));
  // Failed deliveries go to a list of their own so that the caller can treat them apart from those
  // still to be published. A row that fails between the two queries can appear in both lists.
  PLUVO_TRY(ListInto(ctx, *db_, "agent_root_final_deliveries", "phase = 'failed'", project,
                     "listing failed root final deliveries: %w",
                     &state.failed_root_final_deliveries));
  // 'unknown' is included so that a handoff whose outcome is unclear is not lost from recovery.
  PLUVO_TRY(ListInto(ctx, *db_, "agent_workflow_handoffs",
                     "status IN ('pending', 'leased', 'sending', 'unknown')", project,
                     "listing recoverable workflow handoffs: %w", &state.workflow_handoffs));
  return state;
}

}  // namespace pluvo::repository::agents
