// Step 25→26: generation_task_stream_pieces, the text a streamed task has received but not
// yet folded into its row. A table of its own and nothing else: no existing row changes.
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kStreamPiecesName = "generation_task_stream_pieces";
constexpr std::string_view kStreamPiecesSQL =
    "CREATE TABLE generation_task_stream_pieces (task_id text NOT NULL, seq integer NOT NULL, "
    "text text NOT NULL, PRIMARY KEY (task_id, seq), CONSTRAINT "
    "fk_generation_task_stream_pieces_task FOREIGN KEY (task_id) REFERENCES "
    "generation_tasks(id) ON DELETE CASCADE) WITHOUT ROWID";

}  // namespace

Error ApplyV25ToV26(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return Error();
  return tx.Exec(ctx, kStreamPiecesSQL).error();
}

Result<std::vector<SchemaObject>> GenerationStreamPiecesSchemaV26(std::vector<SchemaObject> objects,
                                                                  std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (workspace) objects.push_back({std::string(kStreamPiecesName), std::string(kStreamPiecesSQL)});
  return objects;
}

}  // namespace pluvo::repository::migrations
