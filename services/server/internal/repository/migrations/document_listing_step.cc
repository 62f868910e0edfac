// Step 26→27: an index that holds every column a project's document listing reads, in the
// listing's order, so the listing never visits the rows' snapshots. No row changes.
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kDocumentListingIndexName = "document_contents_listing_idx";
constexpr std::string_view kDocumentListingIndexSQL =
    "CREATE INDEX document_contents_listing_idx ON document_contents(project_id, sort_order, "
    "document_id, version, created_at, updated_at)";

}  // namespace

Error ApplyV26ToV27(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return Error();
  return tx.Exec(ctx, kDocumentListingIndexSQL).error();
}

Result<std::vector<SchemaObject>> DocumentListingIndexSchemaV27(std::vector<SchemaObject> objects,
                                                                std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (workspace) {
    objects.push_back(
        {std::string(kDocumentListingIndexName), std::string(kDocumentListingIndexSQL)});
  }
  return objects;
}

}  // namespace pluvo::repository::migrations
