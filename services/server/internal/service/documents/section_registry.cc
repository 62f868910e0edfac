// The section registry as the web client lists it; rebuilding it is switched off while
// documents are read-only.
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {

Result<ProjectSectionsResponse> Service::ListProjectSections(const Context& ctx,
                                                             std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  // The registry rows carry no owner: an account view lists only its own projects'.
  if (!account_id_.empty()) {
    if (!workspace_) return Error("project store is unavailable");
    PLUVO_TRY(workspace_->GetProject(ctx, project).error());
  }
  ProjectSectionsResponse out{.project_id = project};
  if (!sections_) return out;
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::documents::DocumentSectionModel> rows,
                         sections_->ListProjectSections(ctx, project));
  out.sections = sections::RecordsFromModels(rows);
  return out;
}

Result<ProjectSectionsResponse> Service::ReconcileProjectSections(const Context&,
                                                                  std::string_view) const {
  return ErrDocumentsReadOnly;
}

}  // namespace pluvo::service::documents
