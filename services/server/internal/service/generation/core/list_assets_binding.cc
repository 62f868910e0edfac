// The generation list assets as operations of the service: the list component binds the
// context's account itself, so every view hands the call on unchanged.
#include <memory>
#include <utility>

#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

namespace {

// Forwards the list asset operations of the generation service to the list component held in its
// fields, and answers an internal error when that component is absent. Context, project id, query
// and request go through as given, and the component's result or error comes back as it is.
Error MissingListAssets() {
  return dg::WrapError(dg::kErrorKindInternal, Errorf("generation list asset service is nil"));
}

}  // namespace

Result<dg::GenerationListAssetsResponse> GenerationService::ListGenerationListAssets(
    const Context& ctx, std::string_view project_id,
    const lists::GenerationListAssetQuery& query) const {
  // The component is optional, so this check has to stand before the dereference: a service built
  // without lists still offers the operation and must answer with an error.
  if (!fields_->list_assets) return MissingListAssets();
  return fields_->list_assets->ListGenerationListAssets(ctx, project_id, query);
}

Result<dg::AddGenerationListAssetsResponse> GenerationService::AddGenerationListAssets(
    const Context& ctx, std::string_view project_id,
    const dg::AddGenerationListAssetsRequest& request) const {
  if (!fields_->list_assets) return MissingListAssets();
  return fields_->list_assets->AddGenerationListAssets(ctx, project_id, request);
}

Result<dg::DeleteGenerationListAssetResponse> GenerationService::DeleteGenerationListAsset(
    const Context& ctx, std::string_view project_id, const lists::GenerationListAssetQuery& query,
    std::string_view asset_id) const {
  // The query names only the list; the entry to remove comes separately as the asset id.
  if (!fields_->list_assets) return MissingListAssets();
  return fields_->list_assets->DeleteGenerationListAsset(ctx, project_id, query, asset_id);
}

}  // namespace pluvo::service::generation::core
