// Step 27→28: the index of a document's sections also holds their status, so a write reads
// only the document's present sections and not every section it has ever lost. No row
// changes.
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kDocumentSectionIndexName = "document_sections_project_document_idx";
constexpr std::string_view kDocumentSectionIndexSQL =
    "CREATE INDEX `document_sections_project_document_idx` ON "
    "`document_sections`(`project_id`,`document_id`,`status`)";

}  // namespace

Error ApplyV27ToV28(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return Error();
  PLUVO_TRY(tx.Exec(ctx, "DROP INDEX document_sections_project_document_idx").error());
  return tx.Exec(ctx, kDocumentSectionIndexSQL).error();
}

Result<std::vector<SchemaObject>> DocumentSectionStatusIndexSchemaV28(
    std::vector<SchemaObject> objects, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return objects;
  for (SchemaObject& o : objects) {
    if (o.name == kDocumentSectionIndexName) {
      o.sql = std::string(kDocumentSectionIndexSQL);
      return objects;
    }
  }
  return Errorf("schema object %s is missing before step 28", kDocumentSectionIndexName);
}

}  // namespace pluvo::repository::migrations
