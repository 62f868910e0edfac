/*
 * Puts the generation service core behind the GenerationService interface that the MCP tools call,
 * and builds the web wrapper's dependencies for one account. The adapter only forwards. The
 * account factory asks the core and the documents service for new account views on each call, so
 * the closure itself holds nothing that belongs to a single account.
 */
#include "services/server/internal/mcpservers/generationtools/core_service.h"

#include <utility>

#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::mcpservers::generationtools {
namespace {

namespace dg = domain::generationrecords;

class CoreAdapter : public GenerationService {
 public:
  explicit CoreAdapter(std::shared_ptr<const service::generation::core::GenerationService> core)
      : core_(std::move(core)) {}
  Result<dg::GenerationBatchResponse> CreateGenerationBatch(
      const Context& ctx, dg::GenerationBatchRequest batch) const override {
    return core_->CreateGenerationBatch(ctx, std::move(batch));
  }
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context& ctx, dg::GenerationMessageRequest message) const override {
    return core_->CreateGenerationMessage(ctx, std::move(message));
  }

 private:
  std::shared_ptr<const service::generation::core::GenerationService> core_;
};

}  // namespace

std::shared_ptr<const GenerationService> CoreGenerationService(
    std::shared_ptr<const service::generation::core::GenerationService> core) {
  // A null core stays a null service instead of an adapter around nothing, so that the server's
  // null check can still answer "generation service is not configured".
  if (!core) return nullptr;
  return std::make_shared<CoreAdapter>(std::move(core));
}

std::function<WebGenerationDeps(std::string_view account_id)> CoreWebGenerationDeps(
    std::shared_ptr<const service::generation::core::GenerationService> core,
    std::shared_ptr<const service::documents::Service> documents,
    std::shared_ptr<const DocumentToolScopeSource> scopes) {
  using CoreService = service::generation::core::GenerationService;
  return [core, documents, scopes](std::string_view account) {
    WebGenerationDeps web{.scopes = scopes};
    if (core) {
      // One shared account view serves both the adapter and the update callback below, and lives
      // as long as either of them.
      auto mine = std::make_shared<const CoreService>(core->ForAccount(account));
      web.service = CoreGenerationService(mine);
      web.update_selected_asset = [mine](const Context& ctx, std::string_view project_id,
                                         dg::UpdateSelectedGenerationAssetRequest request) {
        return mine->UpdateSelectedGenerationAsset(ctx, project_id, std::move(request));
      };
    }
    // Without a documents service the callback stays empty; the scopes are set in either case.
    if (documents) {
      std::shared_ptr<const service::documents::Service> mine = documents->ForAccount(account);
      web.list_document_resources = [mine](const Context& ctx, std::string_view project_id) {
        return mine->ListWorkspaceDocumentResources(ctx, project_id);
      };
    }
    return web;
  };
}

}  // namespace pluvo::mcpservers::generationtools
