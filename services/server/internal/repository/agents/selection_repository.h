// AgentSelectionRepository: the selection and confirmation cards agent tools raise
// (`agent_selections`), read by project and id, listed while pending, expired in bulk when
// their lifetime is over, and narrowed to the sessions one account owns.
//
//   AgentSelectionRepository selections(db);
//   PLUVO_ASSIGN_OR_RETURN(auto rows, selections.ListPendingAgentSelections(ctx, project));
//   PLUVO_ASSIGN_OR_RETURN(int64_t n, selections.ExpirePendingAgentSelections(
//                                         ctx, project, due_ids, now, now_text));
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

// One `agent_selections` row: the columns the selection service reads.
struct AgentSelectionModel {
  std::string project_id;
  std::string id;
  std::string session_id;
  std::string run_id;
  std::string kind;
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
  Time created_at;
  std::optional<Time> decided_at;
  std::optional<Time> expires_at;

  static auto SqlColumns() {
    using M = AgentSelectionModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
        sqldb::Col("session_id", &M::session_id), sqldb::Col("run_id", &M::run_id),
        sqldb::Col("kind", &M::kind), sqldb::Col("title", &M::title),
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
        sqldb::Col("created_at", &M::created_at), sqldb::Col("decided_at", &M::decided_at),
        sqldb::Col("expires_at", &M::expires_at));
  }
};

class AgentSelectionRepository {
 public:
  explicit AgentSelectionRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The row of the trimmed ids; the storage layer's record-not-found error itself when none.
  [[nodiscard]] Result<AgentSelectionModel> GetAgentSelection(const Context& ctx,
                                                              std::string_view project_id,
                                                              std::string_view id) const;
  // The "pending" rows of the trimmed project id, oldest first.
  [[nodiscard]] Result<std::vector<AgentSelectionModel>> ListPendingAgentSelections(
      const Context& ctx, std::string_view project_id) const;
  // Expires the listed rows (blank ids dropped; nothing written without any) that are still
  // "pending" and whose expiry is set and not after now; the number of rows changed.
  [[nodiscard]] Result<int64_t> ExpirePendingAgentSelections(const Context& ctx,
                                                             std::string_view project_id,
                                                             const std::vector<std::string>& ids,
                                                             Time now,
                                                             std::string_view decided_at) const;
  // The project's rows (the id used as given) raised by sessions the account owns: the one
  // row of a non-empty id, otherwise the "pending" ones; oldest first.
  [[nodiscard]] Result<std::vector<AgentSelectionModel>> AccountSelections(
      const Context& ctx, std::string_view account_id, std::string_view project_id,
      std::string_view id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
