// What the workspace handlers need of the document service (WorkspaceStore) and of the
// project reference assets (WorkspaceProjectAssetStore). Handlers work on the store bound
// to the request's account when its context carries one, else the store itself.
//
//   std::shared_ptr<WorkspaceStore> store = NewServiceWorkspaceStore(documents);
//   Workspace group = NewWorkspace(store, is_not_found, is_version_conflict);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {

namespace records = service::documentrecords;

class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;

  [[nodiscard]] virtual Result<records::CreateDerivedWorkspaceDocumentResponse>
  CreateDerivedWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      const records::CreateDerivedWorkspaceDocumentRequest& request) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceDocumentMutationResponse> CreateWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      const records::CreateWorkspaceDocumentRequest& request) const = 0;
  [[nodiscard]] virtual Result<records::DeleteWorkspaceDocumentResponse>
  DeleteWorkspaceDocumentWithExpectedVersion(const Context& ctx, std::string_view project_id,
                                             std::string_view document_id,
                                             int64_t expected_version) const = 0;
  [[nodiscard]] virtual Result<std::optional<records::WorkspaceDocumentAnswer>>
  GetWorkspaceDocumentAnswer(const Context& ctx, std::string_view project_id,
                             std::string_view document_id) const = 0;
  [[nodiscard]] virtual Result<records::DocumentRelationsResponse> ListDocumentRelations(
      const Context& ctx, std::string_view project_id,
      const records::DocumentRelationQuery& query) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceDocumentResourcesResponse>
  ListWorkspaceDocumentResources(const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceDocumentsResponse> ListWorkspaceDocuments(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceDocumentsResponse> ListWorkspaceDocumentsByIDs(
      const Context& ctx, std::string_view project_id,
      const std::vector<std::string>& ids) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceStateResponse> LoadWorkspaceState(
      const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceStateResponse> SaveWorkspaceState(
      const Context& ctx, std::string_view project_id,
      const service::documents::WorkspaceStateRequest& request) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceDocumentMutationResponse> UpdateWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const records::UpdateWorkspaceDocumentRequest& request) const = 0;
  [[nodiscard]] virtual Result<records::WorkspaceDocumentMutationResponse>
  UpdateWorkspaceDocumentSectionMention(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const records::WorkspaceDocumentSectionMentionRequest& request) const = 0;

  // The same store seeing only the account's projects.
  [[nodiscard]] virtual std::shared_ptr<WorkspaceStore> ForAccount(
      std::string_view account_id) const = 0;
};

// The reference assets of a project, attached to the documents and state answers.
class WorkspaceProjectAssetStore {
 public:
  virtual ~WorkspaceProjectAssetStore() = default;
  [[nodiscard]] virtual Result<std::vector<records::ProjectAssetRecord>> List(
      const Context& ctx, std::string_view project_id) const = 0;
};

// The store over the document service (an account view when bound).
[[nodiscard]] std::shared_ptr<WorkspaceStore> NewServiceWorkspaceStore(
    std::shared_ptr<const service::documents::Service> documents);

}  // namespace pluvo::http::documents
