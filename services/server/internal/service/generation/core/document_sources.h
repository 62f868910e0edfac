// The document service as the document source of generation: documents, a project's
// document list, and the stored section versions a request names. An account view of the
// source reads through the document service's own account view.
//
//   auto documents = DocumentServiceSource::Over(document_service);
//   auto mine = documents->ForAccount(account_id);
#pragma once

#include <memory>
#include <string_view>

#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"
#include "services/server/internal/service/generation/storyboard/storyboard_video_resources.h"

namespace pluvo::service::generation::core {

// A document source that has views per account.
class AccountDocumentSource : public inputs::DocumentSource {
 public:
  [[nodiscard]] virtual std::shared_ptr<inputs::DocumentSource> ForAccount(
      std::string_view account_id) const = 0;
};

class DocumentServiceSource final : public AccountDocumentSource,
                                    public inputs::DocumentSectionVersionSource,
                                    public storyboard::WorkspaceDocumentLister {
 public:
  // Null for a null service.
  [[nodiscard]] static std::shared_ptr<DocumentServiceSource> Over(
      std::shared_ptr<const documents::Service> documents);

  explicit DocumentServiceSource(std::shared_ptr<const documents::Service> documents)
      : documents_(std::move(documents)) {}

  Result<documentrecords::WorkspaceDocument> RequireWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) override;
  Result<inputs::ResolvedDocumentSection> ResolveCurrentDocumentSectionVersion(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      std::string_view section_id, std::string_view section_version_id) override;
  Result<documentrecords::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context& ctx, std::string_view project_id) override;
  std::shared_ptr<inputs::DocumentSource> ForAccount(std::string_view account_id) const override;

 private:
  std::shared_ptr<const documents::Service> documents_;
};

}  // namespace pluvo::service::generation::core
