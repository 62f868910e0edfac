/*
 * Passes commands between server instances through rows of agent_run_commands. A sender inserts a
 * row, the target lists and takes it and writes its answer into the same row, and the sender reads
 * the answer and deletes the row. The column taken_at decides who may still act: Take fills it,
 * while Untaken and WithdrawUntaken look only at rows where it is null. Each method runs a single
 * statement and keeps nothing in memory, so the row is all that the two sides share.
 */
#include "services/server/internal/repository/agents/run_command_repository.h"

#include "packages/base/format.h"

namespace pluvo::repository::agents {

Error RunCommandRepository::Insert(const Context& ctx, std::string_view id, std::string_view target,
                                   std::string_view origin, std::string_view body) const {
  Error err =
      db_->Exec(ctx,
                "INSERT INTO agent_run_commands (id, target, origin, body, created_at) "
                "VALUES (?, ?, ?, ?, now())",
                std::string(id), std::string(target), std::string(origin), std::string(body))
          .error();
  if (err) return Errorf("recording agent run command: %w", err);
  return Error();
}

Result<std::optional<TakenRunCommand>> RunCommandRepository::Take(const Context& ctx,
                                                                  std::string_view id,
                                                                  std::string_view target) const {
  // Testing taken_at and setting it in one UPDATE is what makes a command run once: a later caller
  // finds it filled, matches no row and gets an empty optional, just as for an unknown id.
  Result<std::vector<TakenRunCommand>> taken = db_->Select<TakenRunCommand>(
      ctx,
      "UPDATE agent_run_commands SET taken_at = now() "
      "WHERE id = ? AND target = ? AND taken_at IS NULL RETURNING origin, body",
      std::string(id), std::string(target));
  if (!taken.ok()) return Errorf("taking agent run command: %w", taken.error());
  if (taken->empty()) return std::optional<TakenRunCommand>();
  return std::optional<TakenRunCommand>(std::move(taken->front()));
}

Result<std::vector<std::string>> RunCommandRepository::Untaken(const Context& ctx,
                                                               std::string_view target) const {
  // Listing reserves nothing. An id returned here may be taken or withdrawn before the caller
  // reaches Take, which then gives none. The id in the ORDER BY settles rows with equal
  // created_at.
  Result<std::vector<std::string>> ids = db_->Select<std::string>(
      ctx,
      "SELECT id FROM agent_run_commands WHERE target = ? AND taken_at IS NULL "
      "ORDER BY created_at, id",
      std::string(target));
  if (!ids.ok()) return Errorf("listing agent run commands: %w", ids.error());
  return ids;
}

Error RunCommandRepository::Answer(const Context& ctx, std::string_view id,
                                   std::string_view answer) const {
  // A second answer replaces the first, and answering a row that is gone changes nothing and
  // reports no error.
  Error err = db_->Exec(ctx, "UPDATE agent_run_commands SET answer = ? WHERE id = ?",
                        std::string(answer), std::string(id))
                  .error();
  if (err) return Errorf("answering agent run command: %w", err);
  return Error();
}

Result<std::optional<std::string>> RunCommandRepository::ReadAnswer(const Context& ctx,
                                                                    std::string_view id) const {
  // Null means not answered yet. An answer of zero length is still an answer and comes back as a
  // filled optional.
  Result<std::vector<std::string>> answers = db_->Select<std::string>(
      ctx, "SELECT answer FROM agent_run_commands WHERE id = ? AND answer IS NOT NULL",
      std::string(id));
  if (!answers.ok()) return Errorf("reading agent run command answer: %w", answers.error());
  if (answers->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(answers->front()));
}

Error RunCommandRepository::Delete(const Context& ctx, std::string_view id) const {
  return db_->Exec(ctx, "DELETE FROM agent_run_commands WHERE id = ?", std::string(id)).error();
}

Result<bool> RunCommandRepository::WithdrawUntaken(const Context& ctx, std::string_view id) const {
  // Take needs the same null taken_at, so for one row either the withdrawal or the take succeeds,
  // not both. False also covers a row that no longer exists.
  Result<sqldb::ExecResult> removed = db_->Exec(
      ctx, "DELETE FROM agent_run_commands WHERE id = ? AND taken_at IS NULL", std::string(id));
  if (!removed.ok()) return Errorf("withdrawing agent run command: %w", removed.error());
  return removed->rows_affected > 0;
}

Result<bool> RunCommandRepository::ConnectionPresent(const Context& ctx,
                                                     std::string_view application_name) const {
  Result<std::vector<int64_t>> present = db_->Select<int64_t>(
      ctx, "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = ?",
      std::string(application_name));
  if (!present.ok()) return Errorf("looking for a database session: %w", present.error());
  // COUNT(*) yields a row even when no session matches, so the number decides.
  return !present->empty() && present->front() > 0;
}

Error RunCommandRepository::Sweep(const Context& ctx, std::chrono::seconds age) const {
  // Age counts from the insert, not from the answer: with 600 seconds, a row inserted 601 seconds
  // ago goes even if it was answered a moment ago.
  return db_
      ->Exec(ctx,
             "DELETE FROM agent_run_commands WHERE created_at < now() - make_interval(secs => ?)",
             static_cast<double>(age.count()))
      .error();
}

}  // namespace pluvo::repository::agents
