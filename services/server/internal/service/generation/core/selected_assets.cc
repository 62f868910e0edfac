// The selected generation assets of a project, served by the component the service owns
// over its task store, media library, document service and write rule. The component binds
// itself to the account of each request; a listing, which has no request context, uses this
// view's account.
#include <memory>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/generation/core/document_sources.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/selected/facade_sources.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

namespace {

// The one answer of the operations below when BindSelectedAssets found no task service and left
// the component null.
Error NoSelectedAssets() { return Errorf("generation task service is nil"); }

// A view bound with ForAccount answers for its account even when the request context
// carries none.
Context SelectionContext(const GenerationService& view, const Context& ctx) {
  // An account already in the context wins over the view's. For a view of "acct-1", a context
  // without an account gains "acct-1", while one that carries "acct-2" is returned as it is.
  if (!view.AccountMode() || !domain::AccountID(ctx).empty()) return ctx;
  return domain::WithAccount(ctx, view.account_id());
}

}  // namespace

// Builds the component from the fields as they stand at this call. BindDocuments, which sets
// selection_documents, therefore has to run first, and a later change of these fields needs
// another call.
void GenerationService::BindSelectedAssets() {
  Fields& f = *fields_;
  // Without tasks there is nothing to select from. The null also drops a component built earlier,
  // so the operations report the error instead of using old collaborators.
  if (!f.generation_tasks) {
    f.selected_assets = nullptr;
    return;
  }
  // The media library is optional: without it the component is still built, with a null media
  // source.
  std::shared_ptr<selected::SelectionMediaAssets> media;
  if (f.media_assets) media = selected::MediaAssetsSelectionMedia(*f.media_assets);
  f.selected_assets = std::make_shared<const selected::SelectedGenerationAssets>(
      *f.generation_tasks, std::move(media), f.selection_documents, f.project_write_guard);
}

// Sets two separate views of the documents. A given source replaces only the one that context
// resolution reads; selections keep using the document service.
void GenerationService::BindDocuments(std::shared_ptr<const documents::Service> documents,
                                      std::shared_ptr<inputs::DocumentSource> source) {
  Fields& f = *fields_;
  // Has to come before the next statement, which may move documents away and would leave a null
  // pointer here.
  f.selection_documents = selected::DocumentServiceResources(documents);
  f.documents = source ? std::move(source) : DocumentServiceSource::Over(std::move(documents));
}

Result<dg::SelectedGenerationAssetsResponse> GenerationService::ListSelectedGenerationAssets(
    std::string_view project_id, const selected::SelectedGenerationAssetQuery& query) const {
  const auto& component = fields_->selected_assets;
  if (!component) return NoSelectedAssets();
  // There is no context to carry the account, so the component is bound to it explicitly. Outside
  // account mode the unbound component answers.
  if (AccountMode()) {
    return component->ForAccount(account_id()).ListSelectedGenerationAssets(project_id, query);
  }
  return component->ListSelectedGenerationAssets(project_id, query);
}

Result<dg::UpdateSelectedGenerationAssetResponse> GenerationService::UpdateSelectedGenerationAsset(
    const Context& ctx, std::string_view project_id,
    dg::UpdateSelectedGenerationAssetRequest request) const {
  const auto& component = fields_->selected_assets;
  if (!component) return NoSelectedAssets();
  // The context is completed first, so the component finds the view's account in it even when the
  // caller's context has none.
  return component->UpdateSelectedGenerationAsset(SelectionContext(*this, ctx), project_id,
                                                  std::move(request));
}

// The context form of the delete: it settles the account in the same way as the update above.
Result<bool> GenerationService::DeleteSelectedGenerationAssetContext(
    const Context& ctx, std::string_view project_id, std::string_view selected_asset_id) const {
  const auto& component = fields_->selected_assets;
  if (!component) return NoSelectedAssets();
  return component->DeleteSelectedGenerationAssetContext(SelectionContext(*this, ctx), project_id,
                                                         selected_asset_id);
}

Result<bool> GenerationService::DeleteSelectedGenerationAsset(
    std::string_view project_id, std::string_view selected_asset_id) const {
  const auto& component = fields_->selected_assets;
  if (!component) return NoSelectedAssets();
  return component->DeleteSelectedGenerationAsset(project_id, selected_asset_id);
}

}  // namespace pluvo::service::generation::core
