// The lineage operations of the document service: listing relations, and the switched-off
// creation of derived documents.
#include "packages/base/format.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

// Answers questions about document lineage: it lists a project's relations as response records and
// refuses every request to derive a document. A list call goes through the setup checks, the
// project id check and, for an account view, a project lookup before the repository is read; its
// rows then become records one by one, with their two times turned into text. The creation call
// reads nothing and gives one fixed error.
documentrecords::DocumentRelationRecord RecordFromModel(
    const repository::documents::DocumentRelationModel& row) {
  return {.id = row.id,
          .project_id = row.project_id,
          .source_document_id = row.source_document_id,
          .source_section_id = row.source_section_id,
          .source_document_version = row.source_document_version,
          .source_content_hash = row.source_content_hash,
          .target_document_id = row.target_document_id,
          .target_initial_version = row.target_initial_version,
          .relation_type = row.relation_type,
          .usage = row.usage,
          .created_by = row.created_by,
          .session_id = row.session_id,
          .run_id = row.run_id,
          .instruction = row.instruction,
          .source_snapshot_json = row.source_snapshot_json,
          .created_at = domain::StringFromTime(row.created_at),
          .updated_at = domain::StringFromTime(row.updated_at)};
}

}  // namespace

Result<documentrecords::DocumentRelationsResponse> Service::ListDocumentRelations(
    const Context& ctx, std::string_view project_id,
    const documentrecords::DocumentRelationQuery& query) const {
  // Setup problems are reported before the id is looked at, so a bad project id on an unready
  // service gets the setup error.
  if (init_error_) return init_error_;
  if (!relations_) return Error("document relation repository is not configured");
  // The lookup, the query and the response all use the cleaned id, so they speak of one project.
  // An id such as " / " cleans to nothing and ends here as a validation error.
  const std::string project = domain::CleanProjectID(project_id);
  if (project.empty())
    return documentrecords::NewDocumentRelationValidationError("projectId is required");
  // The relation rows carry no owner: an account view may list only its own projects'.
  if (!account_id_.empty()) {
    if (!workspace_) return Error("project store is unavailable");
    PLUVO_TRY(workspace_->GetProject(ctx, project).error());
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::documents::DocumentRelationModel> rows,
                         relations_->ListDocumentRelations(ctx, project, query));
  documentrecords::DocumentRelationsResponse out;
  out.project_id = project;
  out.relations.reserve(rows.size());
  for (const auto& row : rows) out.relations.push_back(RecordFromModel(row));
  return out;
}

Result<documentrecords::CreateDerivedWorkspaceDocumentResponse>
Service::CreateDerivedWorkspaceDocument(
    const Context&, std::string_view,
    const documentrecords::CreateDerivedWorkspaceDocumentRequest&) const {
  // No argument is checked first, so even an empty request gets this error.
  return ErrDocumentsReadOnly;
}

}  // namespace pluvo::service::documents
