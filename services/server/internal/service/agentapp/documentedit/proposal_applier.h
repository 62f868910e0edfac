// Saves a document proposal of a run's final answer through the document service after
// checking it against the message's document target: a section edit (write mode
// "edit_source" with a section id) changes only that section and only on the version the
// user saw; a whole-document proposal is saved on the version that was read, so an edit made
// during the run is never overwritten. Success announces "agent.patch.proposed"; a refusal
// logs a warning and announces the reason as "agent.activity".
//
//   auto applier = std::make_shared<documentedit::AgentDocumentProposalApplier>(store);
//   CoordinatorEventProjector projector(publish, checked, plans, applier, on_terminal);
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"
#include "services/server/internal/service/documentrecords/document_requests.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::agentapp::documentedit {

// What the applier needs of the document service.
class DocumentStore {
 public:
  virtual ~DocumentStore() = default;
  [[nodiscard]] virtual Result<std::optional<documentrecords::WorkspaceDocument>>
  GetWorkspaceDocument(const Context& ctx, std::string_view project_id,
                       std::string_view document_id) const = 0;
  [[nodiscard]] virtual Result<documentrecords::WorkspaceDocumentMutationResponse>
  UpdateWorkspaceDocument(const Context& ctx, std::string_view project_id,
                          std::string_view document_id,
                          const documentrecords::UpdateWorkspaceDocumentRequest& request) const = 0;
};

namespace documents_service = ::pluvo::service::documents;

// The document service as the applier's store.
class DocumentServiceStore : public DocumentStore {
 public:
  explicit DocumentServiceStore(std::shared_ptr<const documents_service::Service> service)
      : service_(std::move(service)) {}
  [[nodiscard]] Result<std::optional<documentrecords::WorkspaceDocument>> GetWorkspaceDocument(
      const Context& ctx, std::string_view project_id,
      std::string_view document_id) const override {
    return service_->GetWorkspaceDocument(ctx, project_id, document_id);
  }
  [[nodiscard]] Result<documentrecords::WorkspaceDocumentMutationResponse> UpdateWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      const documentrecords::UpdateWorkspaceDocumentRequest& request) const override {
    return service_->UpdateWorkspaceDocument(ctx, project_id, document_id, request);
  }

 private:
  std::shared_ptr<const documents_service::Service> service_;
};

class AgentDocumentProposalApplier : public agentapp::AgentDocumentProposalApplier {
 public:
  explicit AgentDocumentProposalApplier(std::shared_ptr<const DocumentStore> workspace)
      : workspace_(std::move(workspace)) {}

  [[nodiscard]] Error Apply(const Context& ctx,
                            const agentcontracts::AgentDocumentProposal& proposal,
                            std::string_view agent_tag, std::string_view run_id,
                            const agentevents::AgentEventBus& bus,
                            const agentcontracts::AgentMessageRequest& request) override;

 private:
  std::shared_ptr<const DocumentStore> workspace_;
};

}  // namespace pluvo::service::agentapp::documentedit
