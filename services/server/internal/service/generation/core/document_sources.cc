/*
 * Passes each document lookup on to the wrapped document service and hands its errors back
 * unchanged. The service pointer is the only state and is set at construction, so an account view
 * is a second wrapper around the service's own view, not a filter inside this one.
 */
#include "services/server/internal/service/generation/core/document_sources.h"

#include <utility>

namespace pluvo::service::generation::core {

std::shared_ptr<DocumentServiceSource> DocumentServiceSource::Over(
    std::shared_ptr<const documents::Service> documents) {
  // The methods dereference documents_ without a check, so a null service is stopped here.
  if (!documents) return nullptr;
  return std::make_shared<DocumentServiceSource>(std::move(documents));
}

Result<documentrecords::WorkspaceDocument> DocumentServiceSource::RequireWorkspaceDocument(
    const Context& ctx, std::string_view project_id, std::string_view document_id) {
  return documents_->RequireWorkspaceDocument(ctx, project_id, document_id);
}

Result<inputs::ResolvedDocumentSection> DocumentServiceSource::ResolveCurrentDocumentSectionVersion(
    const Context& ctx, std::string_view project_id, std::string_view document_id,
    std::string_view section_id, std::string_view section_version_id) {
  PLUVO_ASSIGN_OR_RETURN(documents::ResolvedSectionVersion resolved,
                         documents_->ResolveCurrentDocumentSectionVersion(
                             ctx, project_id, document_id, section_id, section_version_id));
  // The inputs layer has its own result type, so the fields are moved across one by one.
  return inputs::ResolvedDocumentSection{.document = std::move(resolved.document),
                                         .section_markdown = std::move(resolved.section_markdown),
                                         .version_id = std::move(resolved.version_id)};
}

Result<documentrecords::WorkspaceDocumentsResponse> DocumentServiceSource::ListWorkspaceDocuments(
    const Context& ctx, std::string_view project_id) {
  return documents_->ListWorkspaceDocuments(ctx, project_id);
}

std::shared_ptr<inputs::DocumentSource> DocumentServiceSource::ForAccount(
    std::string_view account_id) const {
  // Going through Over keeps a null view null instead of wrapping it.
  return Over(documents_->ForAccount(account_id));
}

}  // namespace pluvo::service::generation::core
