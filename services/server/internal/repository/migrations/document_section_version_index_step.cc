// Step 29→30: the section history gets an index that starts with its document key, so the
// cascade of a document delete reads that document's versions and not every version of its
// project. No row changes.
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

constexpr std::string_view kSectionVersionIndexName =
    "document_section_versions_project_document_idx";
constexpr std::string_view kSectionVersionIndexSQL =
    "CREATE INDEX `document_section_versions_project_document_idx` ON "
    "`document_section_versions`(`project_id`,`document_id`)";

}  // namespace

Error ApplyV29ToV30(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return Error();
  return tx.Exec(ctx, kSectionVersionIndexSQL).error();
}

Result<std::vector<SchemaObject>> DocumentSectionVersionIndexSchemaV30(
    std::vector<SchemaObject> objects, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool workspace, RunsWorkspaceStep(role));
  if (!workspace) return objects;
  objects.push_back({std::string(kSectionVersionIndexName), std::string(kSectionVersionIndexSQL)});
  return objects;
}

}  // namespace pluvo::repository::migrations
