/*
 * Lists, selects, deselects and deletes the assets chosen for a project's document resources, with
 * the task store holding the rows. An update or a delete by context first takes the view for the
 * context's account, then applies the web rules if there is an account, then asks the write guard,
 * and only then changes the store. Updates sort failures into kinds such as invalid input, denied,
 * not found and conflict, so callers can tell them apart. Views are copies whose store, media and
 * documents are replaced by their account versions.
 */
#include "services/server/internal/service/generation/selected/selected_generation_assets.h"

#include <utility>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/selected/selection_fill.h"
#include "services/server/internal/service/generation/selected/store_records.h"
#include "services/server/internal/service/generation/selected/web_asset_selection.h"

namespace pluvo::service::generation::selected {
namespace {

// Reads the account of the call's context, not account_id_, which a view can also have received
// through ForAccount.
bool HasAccount(const Context& ctx) { return !domain::AccountID(ctx).empty(); }

// The text becomes the inner error and the kind is wrapped around it, so ErrorKindOf finds the
// kind while Message still gives the bare text.
Error ClassifiedText(std::string_view kind, std::string_view text) {
  return gen::WrapError(kind, Error(std::string(text)));
}

}  // namespace

// Returns the task store's own object, so Is matches under either name.
const Error& ErrSelectionChangedDuringPreparation() {
  return tasks::ErrSelectionChangedDuringPreparation();
}

SelectedGenerationAssets::SelectedGenerationAssets(
    tasks::Service store, std::shared_ptr<SelectionMediaAssets> media,
    std::shared_ptr<DocumentResourceSource> documents, ProjectWriteGuard write_guard)
    : store_(std::move(store)),
      media_(std::move(media)),
      documents_(std::move(documents)),
      write_guard_(std::move(write_guard)) {}

SelectedGenerationAssets SelectedGenerationAssets::ForAccount(std::string_view account_id) const {
  // The copy keeps write_guard_ as it is: the guard has no account view and learns the account
  // from the context that RequireProjectWrite builds.
  SelectedGenerationAssets view = *this;
  view.account_id_ = std::string(account_id);
  view.store_ = store_.ForAccount(account_id);
  // Absent collaborators stay absent in the view, and later null checks rely on that.
  if (media_) view.media_ = media_->ForAccount(account_id);
  if (documents_) view.documents_ = documents_->ForAccount(account_id);
  return view;
}

SelectedGenerationAssets SelectedGenerationAssets::ForContext(const Context& ctx) const {
  const std::string account = domain::AccountID(ctx);
  // Returning this value unchanged also keeps an account bound earlier through ForAccount.
  if (account.empty()) return *this;
  return ForAccount(account);
}

Error SelectedGenerationAssets::RequireProjectWrite(std::string_view project_id) const {
  if (!write_guard_) return Error();
  if (account_id_.empty()) {
    // A passing guard returns an empty error, and WrapError has to leave it empty, or permitted
    // writes would fail. The same holds for the last line of this method.
    return gen::WrapError(gen::kErrorKindDenied, write_guard_(Context::Background(), project_id));
  }
  // The guard gets a fresh background context with just the account added, so cancellation of the
  // caller's context does not reach it.
  Error err = write_guard_(domain::WithAccount(Context::Background(), account_id_), project_id);
  // Another account's project is missing to this one, not refused.
  if (repository::IsRecordNotFound(err)) {
    return gen::WrapError(gen::kErrorKindNotFound,
                          Errorf("project %q not found", std::string(project_id)));
  }
  return gen::WrapError(gen::kErrorKindDenied, err);
}

Result<std::vector<gen::SelectedGenerationAssetRecord>>
SelectedGenerationAssets::ListProjectSelections(std::string_view project_id) const {
  // With an empty scope id there is no fallback project, so this only cleans the id. A project id
  // of " " becomes "" and yields an empty list without asking the store.
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  if (project.empty()) return std::vector<gen::SelectedGenerationAssetRecord>{};
  PLUVO_ASSIGN_OR_RETURN(std::vector<gen::SelectedGenerationAssetRecord> records,
                         store_.ListProjectSelectedAssets(project));
  if (!account_id_.empty()) {
    for (gen::SelectedGenerationAssetRecord& r : records) r = WebSelectedAsset(std::move(r));
  }
  return records;
}

Result<gen::SelectedGenerationAssetsResponse>
SelectedGenerationAssets::ListSelectedGenerationAssets(
    std::string_view project_id, const SelectedGenerationAssetQuery& query) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<gen::SelectedGenerationAssetRecord> records,
                         ListProjectSelections(project_id));
  // The filter runs on the records as they will be shown, after any change to catalog routes.
  return gen::SelectedGenerationAssetsResponse{
      .assets = FilterSelectedGenerationAssets(std::move(records), query)};
}

Result<gen::UpdateSelectedGenerationAssetResponse>
SelectedGenerationAssets::UpdateSelectedGenerationAsset(
    const Context& ctx, std::string_view project_id,
    gen::UpdateSelectedGenerationAssetRequest request) const {
  const SelectedGenerationAssets view = ForContext(ctx);
  const bool web = HasAccount(ctx);
  // Takes the request by pointer and may change it, so it runs before anything below reads the
  // request. A refusal here also comes before the write guard is asked.
  if (web) PLUVO_TRY(view.PrepareWebAssetSelection(ctx, project_id, &request));
  PLUVO_TRY(view.RequireProjectWrite(project_id));
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  if (project.empty()) return ClassifiedText(gen::kErrorKindInvalidInput, "project id is required");

  // An absent flag means select. Deselecting branches off before the resource type check, so
  // without an account a request with the type "costume" can still be a deselect that removes
  // nothing.
  if (request.selected.has_value() && !*request.selected) {
    if (web) return view.DeleteWebAssetSelection(project, request);
    Result<bool> deleted =
        view.store_.DeleteSelectedAssetByRequest(project, StoreSelectionRequest(request));
    if (!deleted.ok()) return gen::WrapError(gen::kErrorKindInternal, deleted.error());
    return gen::UpdateSelectedGenerationAssetResponse{.deleted = *deleted};
  }

  // A type that cannot be selected comes back empty, so "costume" is refused with the same text as
  // a missing type.
  if (gen::SelectedResourceType(request.resource_type).empty()) {
    return ClassifiedText(gen::kErrorKindInvalidInput, "resourceType is required");
  }
  if (view.media_) {
    // Both fill steps write into the request, so they must precede its conversion for the store; a
    // source found later would never reach the row.
    FillSelectionFromMediaAsset(*view.media_, project, &request);
    Error imported = FillSelectionFromVoicePreview(ctx, *view.media_, project, &request);
    if (imported) return gen::WrapError(gen::kErrorKindInternal, imported);
  }
  Result<std::pair<gen::SelectedGenerationAssetRecord, bool>> stored =
      view.store_.UpsertSelectedAssetContext(ctx, project, StoreSelectionRequest(request));
  if (!stored.ok()) {
    // The conflict is tested first, so the caller gets that kind whatever kind the store's error
    // carries.
    if (Is(stored.error(), tasks::ErrSelectionChangedDuringPreparation())) {
      return gen::WrapError(gen::kErrorKindConflict, stored.error());
    }
    // The store's own refusals (an asset that is not there) keep their kind.
    if (gen::ErrorKindOf(stored.error()) != gen::kErrorKindInternal) return stored.error();
    return gen::WrapError(gen::kErrorKindInternal, stored.error());
  }
  // The call succeeded but no source was resolved, for example for a task that does not exist. The
  // record in the pair is not used then.
  if (!stored->second) {
    return ClassifiedText(gen::kErrorKindNotFound, "selected asset source was not found");
  }
  gen::SelectedGenerationAssetRecord record = std::move(stored->first);
  if (!view.account_id_.empty()) record = WebSelectedAsset(std::move(record));
  return gen::UpdateSelectedGenerationAssetResponse{.asset = std::move(record)};
}

Result<bool> SelectedGenerationAssets::DeleteSelectedGenerationAssetContext(
    const Context& ctx, std::string_view project_id, std::string_view selected_asset_id) const {
  const SelectedGenerationAssets view = ForContext(ctx);
  if (HasAccount(ctx)) {
    // Under an account the id is looked up among the project's selections first. An unknown id
    // answers false here, before the guard or the store's delete is reached.
    PLUVO_ASSIGN_OR_RETURN(std::vector<gen::SelectedGenerationAssetRecord> records,
                           view.ListProjectSelections(project_id));
    bool known = false;
    for (const gen::SelectedGenerationAssetRecord& r : records) {
      if (r.id != selected_asset_id) continue;
      known = true;
      // Only the fields that name the resource are filled, because the check concerns the target
      // and not the asset chosen for it.
      gen::UpdateSelectedGenerationAssetRequest target{
          .resource_type = r.resource_type,
          .resource_id = r.resource_id,
          .kind = r.kind,
          .source_document_id = r.source_document_id,
      };
      PLUVO_TRY(view.ValidateWebResourceTarget(ctx, project_id, target));
    }
    if (!known) return false;
  }
  // Without an account this is the first check, so a refused project gives a denied error even for
  // an id that does not exist.
  PLUVO_TRY(view.RequireProjectWrite(project_id));
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  if (project.empty()) return Error("project id is required");
  return view.store_.DeleteSelectedAsset(project, selected_asset_id);
}

Result<bool> SelectedGenerationAssets::DeleteSelectedGenerationAsset(
    std::string_view project_id, std::string_view selected_asset_id) const {
  // The background context carries no account, so the lookup and target check are skipped and the
  // call goes on to the guard and the store.
  return DeleteSelectedGenerationAssetContext(Context::Background(), project_id, selected_asset_id);
}

}  // namespace pluvo::service::generation::selected
