// Step 28→29: the library's metadata queue gets an index that holds its filter and its order,
// so each batch seeks to the oldest waiting asset instead of scanning and sorting every
// stored one; and the revision counter of a library scope counts apart the moves that only
// filled in media facts, so that page cursors can outlive them. No row changes.
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/schema_text.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kMetadataQueueIndexName = "library_assets_metadata_queue";
constexpr std::string_view kMetadataQueueIndexSQL =
    "CREATE INDEX library_assets_metadata_queue ON library_assets(metadata_status, "
    "storage_status, archived, status, created_at_sort, id)";
constexpr std::string_view kRevisionsTable = "library_revisions";
constexpr std::string_view kMetadataRevisionsColumn =
    "metadata_revisions INTEGER NOT NULL DEFAULT 0";

}  // namespace

Error ApplyV28ToV29(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return Error();
  PLUVO_TRY(tx.Exec(ctx, kMetadataQueueIndexSQL).error());
  return tx
      .Exec(ctx,
            "ALTER TABLE library_revisions ADD COLUMN " + std::string(kMetadataRevisionsColumn))
      .error();
}

Result<std::vector<SchemaObject>> LibraryMetadataQueueSchemaV29(std::vector<SchemaObject> objects,
                                                                std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return objects;
  PLUVO_TRY(EditObject(objects, kRevisionsTable, [](std::string_view sql) {
    return AddColumnText(sql, kMetadataRevisionsColumn);
  }));
  objects.push_back({std::string(kMetadataQueueIndexName), std::string(kMetadataQueueIndexSQL)});
  return objects;
}

}  // namespace pluvo::repository::migrations
