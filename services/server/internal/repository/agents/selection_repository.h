// AgentSelectionRepository: the selections, forms, confirmations and generation plans agent
// tools raise for the user (`agent_selections`). A row leaves "pending" once, only while its
// deadline has not passed; a decided row's generation use and action use are each claimed by
// the first caller and completed once by the holder of the claim. Expiry is lazy: callers
// name the rows that are due. A miss of a conditional write is false or 0, never an error.
//
//   AgentSelectionRepository selections(db);
//   PLUVO_TRY(selections.CreateAgentSelection(ctx, row));
//   PLUVO_ASSIGN_OR_RETURN(bool decided, selections.DecidePendingAgentSelection(
//                                            ctx, project, id, "selected", now, now_text, json));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::agents {

// One `agent_selections` row, every column. The workflow columns (requester, source
// invocation, relay, artifact, resume token, retry, decision kind) are written at creation
// only. An empty retention mode or submission owner is filled by the normalisation on
// create and on the reads that say so.
struct AgentSelectionModel {
  std::string project_id;
  std::string id;
  std::string session_id;
  std::string run_id;
  std::string workflow_id;
  std::string requester_task_id;
  std::string source_invocation_id;
  std::string relay_task_id;
  std::string kind;
  std::string decision_kind;
  std::string title;
  std::string prompt;
  std::string options_json = "[]";
  std::string fields_json;
  std::string intent_json;
  bool allow_custom = false;
  std::string status;
  std::string decision_json;
  std::string generation_claim_fingerprint;
  std::optional<Time> generation_claimed_at;
  std::string generation_outcome_json;
  std::optional<Time> generation_completed_at;
  std::string action_fingerprint;
  std::optional<Time> action_claimed_at;
  std::string action_outcome_json;
  std::optional<Time> action_completed_at;
  std::string artifact_id;
  uint64_t artifact_version = 0;
  std::string artifact_ref_version;
  std::string artifact_ref_fingerprint;
  std::optional<std::string> resume_token;
  std::string retention_mode;
  std::optional<std::string> retry_of_selection_id;
  std::string submission_owner;
  std::string superseded_reason;
  std::string superseded_by_version;
  std::optional<Time> superseded_at;
  Time created_at;
  std::optional<Time> decided_at;
  std::optional<Time> expires_at;

  static auto SqlColumns() {
    using M = AgentSelectionModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("session_id", &M::session_id), sqldb::Col("run_id", &M::run_id),
        sqldb::Col("workflow_id", &M::workflow_id),
        sqldb::Col("requester_task_id", &M::requester_task_id),
        sqldb::Col("source_invocation_id", &M::source_invocation_id),
        sqldb::Col("relay_task_id", &M::relay_task_id), sqldb::Col("kind", &M::kind),
        sqldb::Col("decision_kind", &M::decision_kind), sqldb::Col("title", &M::title),
        sqldb::Col("prompt", &M::prompt), sqldb::Col("options_json", &M::options_json),
        sqldb::Col("fields_json", &M::fields_json), sqldb::Col("intent_json", &M::intent_json),
        sqldb::Col("allow_custom", &M::allow_custom), sqldb::Col("status", &M::status),
        sqldb::Col("decision_json", &M::decision_json),
        sqldb::Col("generation_claim_fingerprint", &M::generation_claim_fingerprint),
        sqldb::Col("generation_claimed_at", &M::generation_claimed_at),
        sqldb::Col("generation_outcome_json", &M::generation_outcome_json),
        sqldb::Col("generation_completed_at", &M::generation_completed_at),
        sqldb::Col("action_fingerprint", &M::action_fingerprint),
        sqldb::Col("action_claimed_at", &M::action_claimed_at),
        sqldb::Col("action_outcome_json", &M::action_outcome_json),
        sqldb::Col("action_completed_at", &M::action_completed_at),
        sqldb::Col("artifact_id", &M::artifact_id),
        sqldb::Col("artifact_version", &M::artifact_version),
        sqldb::Col("artifact_ref_version", &M::artifact_ref_version),
        sqldb::Col("artifact_ref_fingerprint", &M::artifact_ref_fingerprint),
        sqldb::Col("resume_token", &M::resume_token),
        sqldb::Col("retention_mode", &M::retention_mode),
        sqldb::Col("retry_of_selection_id", &M::retry_of_selection_id),
        sqldb::Col("submission_owner", &M::submission_owner),
        sqldb::Col("superseded_reason", &M::superseded_reason),
        sqldb::Col("superseded_by_version", &M::superseded_by_version),
        sqldb::Col("superseded_at", &M::superseded_at), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("decided_at", &M::decided_at), sqldb::Col("expires_at", &M::expires_at));
  }
};

// The lifetime of one selection: when it was raised, decided and due.
struct AgentSelectionWindow {
  Time created_at;
  std::optional<Time> decided_at;
  std::optional<Time> expires_at;

  static auto SqlColumns() {
    using M = AgentSelectionWindow;
    return std::make_tuple(sqldb::Col("created_at", &M::created_at),
                           sqldb::Col("decided_at", &M::decided_at),
                           sqldb::Col("expires_at", &M::expires_at));
  }
};

// The row as callers see it: a blank retention mode is "ephemeral"; a blank submission
// owner is "agent_mcp" for a generation plan and "none" otherwise.
[[nodiscard]] AgentSelectionModel NormalizeAgentSelection(AgentSelectionModel row);

// Supersedes the pending rows of the trimmed project and workflow on the given handle, so
// that a caller's transaction can include it; the number of rows changed.
[[nodiscard]] Result<int64_t> SupersedePendingAgentSelectionsByWorkflow(
    const Context& ctx, sqldb::Handle& db, std::string_view project_id,
    std::string_view workflow_id, std::string_view reason, std::string_view superseded_by_version,
    Time at);

// Times in arguments are instants; a decision time given as text that is not RFC 3339 is the
// zero time, stored as null. Ids are trimmed unless a method says otherwise.
class AgentSelectionRepository {
 public:
  explicit AgentSelectionRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The normalised row; the storage layer's record-not-found error itself when none.
  [[nodiscard]] Result<AgentSelectionModel> GetAgentSelection(const Context& ctx,
                                                              std::string_view project_id,
                                                              std::string_view id) const;
  // The normalised confirmation of an action (arguments used as given): a claimed one before
  // an unclaimed one, then the newest. Errors, record-not-found included, unwrapped.
  [[nodiscard]] Result<AgentSelectionModel> FindActionConfirmation(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id, std::string_view kind, std::string_view action_fingerprint) const;
  // The normalised "pending" rows of the project, oldest first.
  [[nodiscard]] Result<std::vector<AgentSelectionModel>> ListPendingAgentSelections(
      const Context& ctx, std::string_view project_id) const;
  // The run's newest normalised rows, at most limit (20 when limit is 0 or less).
  [[nodiscard]] Result<std::vector<AgentSelectionModel>> ListAgentSelectionsByRun(
      const Context& ctx, std::string_view project_id, std::string_view run_id, int limit) const;
  // The session's latest decisions ("selected", "custom", "submitted"), at most limit (20
  // when limit is 0 or less), normalised and oldest decision first.
  [[nodiscard]] Result<std::vector<AgentSelectionModel>> ListDecidedAgentSelectionsBySession(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int limit) const;
  // The project's rows (the id used as given) raised by sessions the account owns: the one
  // row of a non-empty id, otherwise the "pending" ones; oldest first, not normalised. An
  // empty account owns nothing, not the sessions without an owner.
  [[nodiscard]] Result<std::vector<AgentSelectionModel>> AccountSelections(
      const Context& ctx, std::string_view account_id, std::string_view project_id,
      std::string_view id) const;
  // The lifetimes of the run's selections, oldest first; errors unwrapped.
  [[nodiscard]] Result<std::vector<AgentSelectionWindow>> AgentSelectionWindows(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id) const;

  // Inserts a normalised copy with every column; an empty options list is stored as "[]"
  // and a zero creation time as now.
  [[nodiscard]] Error CreateAgentSelection(const Context& ctx,
                                           const AgentSelectionModel& selection) const;
  // Moves a pending row whose deadline is unset or after now to the trimmed status; a blank
  // decision JSON keeps the stored one.
  [[nodiscard]] Result<bool> DecidePendingAgentSelection(
      const Context& ctx, std::string_view project_id, std::string_view id, std::string_view status,
      Time now, std::string_view decided_at, std::string_view decision_json) const;
  // Cancels every pending row of the run, due or not, writing the decision JSON even when
  // empty; the number of rows changed.
  [[nodiscard]] Result<int64_t> CancelPendingAgentSelectionsByRun(
      const Context& ctx, std::string_view project_id, std::string_view run_id,
      std::string_view decided_at, std::string_view decision_json) const;
  // Expires every pending row of the run, due or not; the number of rows changed.
  [[nodiscard]] Result<int64_t> ExpirePendingAgentSelectionsByRun(
      const Context& ctx, std::string_view project_id, std::string_view run_id,
      std::string_view decided_at) const;
  // Expires the listed rows (blank ids dropped; nothing written without any) that are still
  // "pending" and whose expiry is set and not after now; the number of rows changed.
  [[nodiscard]] Result<int64_t> ExpirePendingAgentSelections(const Context& ctx,
                                                             std::string_view project_id,
                                                             const std::vector<std::string>& ids,
                                                             Time now,
                                                             std::string_view decided_at) const;
  // Moves the deadline of a pending row (cleaned project id, id as given) earlier, or sets
  // it when there is none; a later deadline changes nothing. Errors unwrapped.
  [[nodiscard]] Error LimitPendingAgentSelectionDeadline(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view id, Time deadline) const;
  // Claims the generation use of a submitted generation plan with an intent, once, while
  // its deadline has not passed.
  [[nodiscard]] Result<bool> ClaimAgentSelectionGenerationUse(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id, std::string_view id, std::string_view fingerprint, Time now) const;
  // Records the outcome of the claimed generation use, once, for the claim's fingerprint.
  [[nodiscard]] Result<bool> CompleteAgentSelectionGenerationUse(
      const Context& ctx, std::string_view project_id, std::string_view id,
      std::string_view fingerprint, std::string_view outcome_json, Time now) const;
  // Claims the action use of a "selected" confirmation whose stored kind and action
  // fingerprint match, once, while its deadline has not passed.
  [[nodiscard]] Result<bool> ClaimAgentSelectionActionUse(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id, std::string_view id, std::string_view kind,
      std::string_view action_fingerprint, Time now) const;
  // Records the outcome of the claimed action use, once, for the stored fingerprint.
  [[nodiscard]] Result<bool> CompleteAgentSelectionActionUse(
      const Context& ctx, std::string_view project_id, std::string_view id,
      std::string_view action_fingerprint, std::string_view outcome_json, Time now) const;
  // SupersedePendingAgentSelectionsByWorkflow on the repository's own handle.
  [[nodiscard]] Result<int64_t> SupersedePendingByWorkflow(
      const Context& ctx, std::string_view project_id, std::string_view workflow_id,
      std::string_view reason, std::string_view superseded_by_version, Time at) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
