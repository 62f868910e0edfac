// The stream pieces of tasks as the other task reads and writes see them: appended to the
// row text on every read, removed by a whole-row write, folded into the row by a narrow
// terminal write.
#pragma once

#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/generation/models.h"

namespace pluvo::repository::generation::internal {

// Appends each task's pieces, in sequence order, to its text.
Error AppendStreamPiecesToText(const Context& ctx, sqldb::Handle& db,
                               std::vector<GenerationTaskModel>* tasks);
// Removes the task's pieces.
Error DeleteStreamPieces(const Context& ctx, sqldb::Handle& db, std::string_view task_id);
// Appends the task's pieces to its row text and removes them; run inside the transaction of
// the write that ends the task.
Error FoldStreamPieces(const Context& ctx, sqldb::Handle& db, std::string_view task_id);

}  // namespace pluvo::repository::generation::internal
