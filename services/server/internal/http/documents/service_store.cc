// WorkspaceStore over the document service: each operation forwards unchanged.
#include <utility>

#include "services/server/internal/http/documents/stores.h"

namespace pluvo::http::documents {
namespace {

using service::documents::Service;

// Adapter that lets callers hold the document service behind the WorkspaceStore interface. It
// keeps no state besides the service pointer and adds no checks, so validation, version conflicts
// and errors are those of the service, returned as they come.
class ServiceWorkspaceStore final : public WorkspaceStore {
 public:
  // Takes a share in the service without testing it for null. NewServiceWorkspaceStore makes that
  // test, so a store built any other way must be given a real service.
  explicit ServiceWorkspaceStore(std::shared_ptr<const Service> documents)
      : documents_(std::move(documents)) {}

  Result<records::CreateDerivedWorkspaceDocumentResponse> CreateDerivedWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      const records::CreateDerivedWorkspaceDocumentRequest& request) const override {
    return documents_->CreateDerivedWorkspaceDocument(ctx, project_id, request);
  }
  Result<records::WorkspaceDocumentMutationResponse> CreateWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      const records::CreateWorkspaceDocumentRequest& request) const override {
    return documents_->CreateWorkspaceDocument(ctx, project_id, request);
  }
  // The expected version is passed on without a range check; a caller that reads it from a request
  // has to validate it first.
  Result<records::DeleteWorkspaceDocumentResponse> DeleteWorkspaceDocumentWithExpectedVersion(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      int64_t expected_version) const override {
    return documents_->DeleteWorkspaceDocumentWithExpectedVersion(ctx, project_id, document_id,
                                                                  expected_version);
  }
  // The answer has two layers that must stay distinct: a failed Result means the read went wrong,
  // while a successful Result holding nullopt means no document was found.
  Result<std::optional<records::WorkspaceDocumentAnswer>> GetWorkspaceDocumentAnswer(
      const Context& ctx, std::string_view project_id,
      std::string_view document_id) const override {
    return documents_->GetWorkspaceDocumentAnswer(ctx, project_id, document_id);
  }
  Result<records::DocumentRelationsResponse> ListDocumentRelations(
      const Context& ctx, std::string_view project_id,
      const records::DocumentRelationQuery& query) const override {
    return documents_->ListDocumentRelations(ctx, project_id, query);
  }
  Result<records::WorkspaceDocumentResourcesResponse> ListWorkspaceDocumentResources(
      const Context& ctx, std::string_view project_id) const override {
    return documents_->ListWorkspaceDocumentResources(ctx, project_id);
  }
  Result<records::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context& ctx, std::string_view project_id) const override {
    return documents_->ListWorkspaceDocuments(ctx, project_id);
  }
  // An empty id list is forwarded as it is and does not fall back to the full list. Choosing
  // between the two list operations is left to the caller.
  Result<records::WorkspaceDocumentsResponse> ListWorkspaceDocumentsByIDs(
      const Context& ctx, std::string_view project_id,
      const std::vector<std::string>& ids) const override {
    return documents_->ListWorkspaceDocumentsByIDs(ctx, project_id, ids);
  }
  Result<records::WorkspaceStateResponse> LoadWorkspaceState(
      const Context& ctx, std::string_view project_id) const override {
    return documents_->LoadWorkspaceState(ctx, project_id);
  }
  Result<records::WorkspaceStateResponse> SaveWorkspaceState(
      const Context& ctx, std::string_view project_id,
      const service::documents::WorkspaceStateRequest& request) const override {
    return documents_->SaveWorkspaceState(ctx, project_id, request);
  }
  Result<records::WorkspaceDocumentMutationResponse> UpdateWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const records::UpdateWorkspaceDocumentRequest& request) const override {
    return documents_->UpdateWorkspaceDocument(ctx, project_id, document_id, request);
  }
  Result<records::WorkspaceDocumentMutationResponse> UpdateWorkspaceDocumentSectionMention(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const records::WorkspaceDocumentSectionMentionRequest& request) const override {
    return documents_->UpdateWorkspaceDocumentSectionMention(ctx, project_id, document_id, request);
  }
  // Builds a separate store around the service bound to the account and leaves this one as it was,
  // so one shared store can serve requests of several accounts. The new store holds its own share
  // of that service and may outlive this object.
  std::shared_ptr<WorkspaceStore> ForAccount(std::string_view account_id) const override {
    return std::make_shared<ServiceWorkspaceStore>(documents_->ForAccount(account_id));
  }

 private:
  // Shared ownership keeps the service alive as long as a store refers to it. The pointee is
  // const, so only the service's const operations can be reached from here.
  std::shared_ptr<const Service> documents_;
};

}  // namespace

// A null service gives a null store, so callers can test the store itself. Wrapping the null
// pointer would instead put off the failure to the first operation, which dereferences documents_.
std::shared_ptr<WorkspaceStore> NewServiceWorkspaceStore(std::shared_ptr<const Service> documents) {
  if (!documents) return nullptr;
  return std::make_shared<ServiceWorkspaceStore>(std::move(documents));
}

}  // namespace pluvo::http::documents
