// The stream pieces of tasks as the other task reads and writes see them: appended to the
// row text on every read, kept by a whole-row write that only extends the text, removed by
// one that changes it otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::repository::generationstore::internal {

// Appends each task's pieces, in sequence order, to its text.
Error AppendStreamPiecesToText(const Context& ctx, sqldb::Handle& db,
                               std::vector<GenerationTaskModel>* tasks);
// Removes the task's pieces.
Error DeleteStreamPieces(const Context& ctx, sqldb::Handle& db, std::string_view task_id);
// Settles the task's pieces for a whole-row write of text, inside its transaction. When
// text is the stored row text and pieces followed by more, the pieces stay, the rest is
// appended as one more piece (many pieces are joined into one) and the answer is the row text
// to write, unchanged; otherwise the pieces are removed and the row takes the whole text
// (nullopt).
Result<std::optional<std::string>> SettleStreamPieces(const Context& ctx, sqldb::Handle& db,
                                                      std::string_view task_id,
                                                      std::string_view text);

}  // namespace pluvo::repository::generationstore::internal
