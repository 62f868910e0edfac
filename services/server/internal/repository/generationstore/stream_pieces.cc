// The text of a running stream kept as appended pieces beside its task row.
#include "services/server/internal/repository/generationstore/stream_pieces.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/task_text.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::generationstore {

namespace internal {

// A finished text keeps its pieces beside the row, so that it is written once; past this many
// they are joined into one, so that a read of a long stream stays a few rows.
constexpr int64_t kMaxKeptStreamPieces = 256;

// Indexes the models by id, reads the pieces of all of them in chunks and adds each piece to the
// end of its model's text. The index holds pointers into the vector, so the vector must not be
// resized before the reads are done. The pieces are added to whatever text a model already holds,
// so a second call on the same models would append them twice.
Error AppendStreamPiecesToText(const Context& ctx, sqldb::Handle& db,
                               std::vector<GenerationTaskModel>* tasks) {
  if (tasks->empty()) return Error();
  std::vector<std::string> ids;
  std::unordered_map<std::string, GenerationTaskModel*> by_id;
  for (GenerationTaskModel& task : *tasks) {
    // Each id enters the query list once, so that a repeated id cannot land in two chunks and have
    // its pieces appended twice to the same model.
    if (by_id.emplace(task.id, &task).second) ids.push_back(task.id);
  }
  // All pieces of one task come back in the same chunk, since its id is in just one, and the order
  // by seq then makes plain appending enough to rebuild the text.
  return ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    return db.QueryArgs(
        ctx,
        "SELECT task_id, text FROM generation_task_stream_pieces WHERE task_id IN ? ORDER BY "
        "task_id, seq",
        sqldb::MakeArgs(chunk), [&](const sqldb::Row& row) -> Error {
          std::string task_id, text;
          PLUVO_TRY(row.Scan(&task_id, &text));
          auto found = by_id.find(task_id);
          if (found != by_id.end()) found->second->text += text;
          return Error();
        });
  });
}

// A task without pieces is no error: the DELETE then matches no rows.
Error DeleteStreamPieces(const Context& ctx, sqldb::Handle& db, std::string_view task_id) {
  if (Error err = db.Exec(ctx, "DELETE FROM generation_task_stream_pieces WHERE task_id = ?",
                          std::string(task_id))
                      .error()) {
    return Errorf("deleting generation task stream pieces: %w", err);
  }
  return Error();
}

// With row text "ab", pieces "cd" and "ef" under 4 and 5 and a new text "abcdefgh", the rest "gh"
// is stored under 6 and the answer is "ab". Row text and pieces joined must give the new text
// afterwards, so the caller has to write the answer to the row in the same transaction.
Result<std::optional<std::string>> SettleStreamPieces(const Context& ctx, sqldb::Handle& db,
                                                      std::string_view task_id,
                                                      std::string_view text) {
  const std::string id(task_id);
  std::string pieces;
  int64_t count = 0, first_seq = 0, last_seq = 0;
  PLUVO_TRY(db.QueryArgs(
      ctx, "SELECT seq, text FROM generation_task_stream_pieces WHERE task_id = ? ORDER BY seq",
      sqldb::MakeArgs(id), [&](const sqldb::Row& row) -> Error {
        int64_t seq = 0;
        std::string piece;
        PLUVO_TRY(row.Scan(&seq, &piece));
        // Rows arrive in seq order, so the first one has the lowest number and the last one read
        // the highest.
        if (count++ == 0) first_seq = seq;
        last_seq = seq;
        pieces += piece;
        return Error();
      }));
  // Without pieces there is nothing to preserve, and nullopt lets the caller write the whole text
  // to the row.
  if (count == 0) return std::optional<std::string>();
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<std::string> rows,
      SelectArgs<std::string>(ctx, db, "SELECT text FROM generation_tasks WHERE id = ?",
                              sqldb::MakeArgs(id)));
  const std::string row_text = rows.empty() ? std::string() : std::move(rows.front());
  // The size test comes first because substr throws when its start lies past the end of the view.
  // The text is then compared in two parts, so "ab" with pieces "cd" accepts "abcd" and "abcde"
  // but not "abXd". A missing row never counts as extended.
  const bool extends = !rows.empty() && text.size() >= row_text.size() + pieces.size() &&
                       text.starts_with(row_text) &&
                       text.substr(row_text.size()).starts_with(pieces);
  // The pieces must go before the row takes the whole text, or the next read would append them to
  // it again.
  if (!extends) {
    PLUVO_TRY(DeleteStreamPieces(ctx, db, task_id));
    return std::optional<std::string>();
  }
  // Empty when the text is exactly what is already stored.
  const std::string_view rest = text.substr(row_text.size() + pieces.size());
  auto insert = [&](int64_t seq, std::string_view piece) -> Error {
    if (Error err = db.Exec(ctx,
                            "INSERT INTO generation_task_stream_pieces (task_id, seq, text) VALUES "
                            "(?, ?, ?)",
                            id, seq, std::string(piece))
                        .error()) {
      return Errorf("keeping generation task stream pieces: %w", err);
    }
    return Error();
  };
  // The limit counts the piece about to be added: 255 pieces and a rest make 256 and stay
  // separate, while 256 pieces and a rest make 257 and are joined.
  if (count + (rest.empty() ? 0 : 1) > kMaxKeptStreamPieces) {
    // Joined under the first sequence number, below any a running stream appends next.
    PLUVO_TRY(DeleteStreamPieces(ctx, db, task_id));
    // Everything past the row text, which is the old pieces and the rest together.
    PLUVO_TRY(insert(first_seq, text.substr(row_text.size())));
  } else if (!rest.empty()) {
    // One above the highest number, so that reads place the rest after the kept pieces.
    PLUVO_TRY(insert(last_seq + 1, rest));
  }
  return std::optional<std::string>(row_text);
}

}  // namespace internal

// Checks that the given execution still owns the task in one of the active statuses, then stores
// the piece and the token usage in the same transaction. The answer is false, without an error,
// when the check finds no such task or an argument is blank. The row's own text stays as it is.
Result<bool> GenerationTaskRepository::AppendGenerationTaskStreamPiece(
    const Context& ctx, std::string_view id, std::string_view execution_id,
    const std::vector<std::string>& active, int64_t seq, std::string_view text,
    const std::optional<GenerationTaskUsageUpdate>& usage) const {
  const std::string task_id = internal::Trimmed(id);
  const std::string execution = internal::Trimmed(execution_id);
  const std::vector<std::string> statuses = internal::NormalizeGenerationTaskStatuses(active);
  if (task_id.empty() || execution.empty() || statuses.empty()) return false;
  bool appended = false;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Reset in the body, so that the answer reflects only the latest run of it.
    appended = false;
    std::string sql =
        "SELECT COUNT(*) FROM generation_tasks WHERE id = ? AND execution_id = ? AND "
        "LOWER(TRIM(status)) IN ?";
    sqldb::Args args = sqldb::MakeArgs(task_id, execution, statuses);
    // Extends the statement and its arguments together, so it has to follow the three arguments
    // already bound by position.
    AppendTaskScope(&sql, &args);
    PLUVO_ASSIGN_OR_RETURN(std::vector<int64_t> found,
                           SelectArgs<int64_t>(ctx, tx, sql, std::move(args)));
    if (found.empty() || found.front() == 0) return Error();  // ended, replaced or not ours
    if (!text.empty()) {
      PLUVO_TRY(tx.Exec(ctx,
                        "INSERT INTO generation_task_stream_pieces (task_id, seq, text) VALUES "
                        "(?, ?, ?)",
                        task_id, seq, std::string(text))
                    .error());
    }
    // The counts replace the stored ones and are not added to them, so a caller passes totals. An
    // empty text with usage updates the counts alone.
    if (usage) {
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE generation_tasks SET input_tokens = ?, output_tokens = ?, "
                        "total_tokens = ?, reasoning_tokens = ?, cached_tokens = ? WHERE id = ?",
                        usage->input_tokens, usage->output_tokens, usage->total_tokens,
                        usage->reasoning_tokens, usage->cached_tokens, task_id)
                    .error());
    }
    appended = true;
    return Error();
  });
  if (err) return Errorf("appending generation task stream piece: %w", err);
  return appended;
}

}  // namespace pluvo::repository::generationstore
