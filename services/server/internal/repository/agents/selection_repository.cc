#include "services/server/internal/repository/agents/selection_repository.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/generation/sql_rows.h"

namespace pluvo::repository::agents {
namespace {

constexpr std::string_view kSelectionRepositoryMissingDB =
    "agent selection repository is not configured";

std::string SelectAgentSelections() {
  return "SELECT " + generation::internal::ColumnList<AgentSelectionModel>() +
         " FROM agent_selections ";
}

}  // namespace

Result<AgentSelectionModel> AgentSelectionRepository::GetAgentSelection(const Context& ctx,
                                                                        std::string_view project_id,
                                                                        std::string_view id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  Result<AgentSelectionModel> row = db_->Get<AgentSelectionModel>(
      ctx, SelectAgentSelections() + "WHERE project_id = ? AND id = ?",
      strings::TrimSpaceCopy(project_id), strings::TrimSpaceCopy(id));
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("getting agent selection: %w", row.error());
  }
  return row;
}

Result<std::vector<AgentSelectionModel>> AgentSelectionRepository::ListPendingAgentSelections(
    const Context& ctx, std::string_view project_id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  Result<std::vector<AgentSelectionModel>> rows = db_->Select<AgentSelectionModel>(
      ctx,
      SelectAgentSelections() +
          "WHERE project_id = ? AND status = 'pending' ORDER BY created_at ASC, id",
      strings::TrimSpaceCopy(project_id));
  if (!rows.ok()) return Errorf("listing agent selections: %w", rows.error());
  return rows;
}

Result<int64_t> AgentSelectionRepository::ExpirePendingAgentSelections(
    const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids, Time now,
    std::string_view decided_at) const {
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    std::string trimmed = strings::TrimSpaceCopy(id);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  if (kept.empty()) return int64_t{0};
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  std::optional<Time> when;
  if (const Time parsed = domain::TimeFromString(decided_at); !parsed.IsZero()) when = parsed;
  int64_t changed = 0;
  Error err = generation::internal::ForChunks(kept, [&](std::vector<std::string> chunk) -> Error {
    Result<sqldb::ExecResult> res =
        db_->Exec(ctx,
                  "UPDATE agent_selections SET status = 'expired', decided_at = ? "
                  "WHERE project_id = ? AND id IN ? AND status = 'pending' "
                  "AND expires_at IS NOT NULL AND expires_at <= ?",
                  when, strings::TrimSpaceCopy(project_id), chunk, now);
    if (!res.ok()) return res.error();
    changed += res->rows_affected;
    return Error();
  });
  if (err) return Errorf("expiring agent selections: %w", err);
  return changed;
}

Result<std::vector<AgentSelectionModel>> AgentSelectionRepository::AccountSelections(
    const Context& ctx, std::string_view account_id, std::string_view project_id,
    std::string_view id) const {
  if (!db_) return Error(std::string(kSelectionRepositoryMissingDB));
  std::string sql = SelectAgentSelections() +
                    "WHERE project_id = ? AND session_id IN (SELECT session_id FROM "
                    "agent_sessions WHERE owner_account_id = ? AND owner_account_id <> '')";
  sqldb::Args args = {sqldb::ToValue(std::string(project_id)),
                      sqldb::ToValue(std::string(account_id))};
  if (const std::string wanted = strings::TrimSpaceCopy(id); !wanted.empty()) {
    sql += " AND id = ?";
    args.push_back(sqldb::ToValue(wanted));
  } else {
    sql += " AND status = 'pending'";
  }
  sql += " ORDER BY created_at ASC, id";
  return generation::internal::SelectArgs<AgentSelectionModel>(ctx, *db_, sql, std::move(args));
}

}  // namespace pluvo::repository::agents
