/*
 * Reads, adds and removes the entries of one list of media assets, a list being named by project,
 * scope and kind. An operation first takes the view of the context's account, then has CheckScope
 * turn the caller's strings into a scope that the stores can be asked with. Writes take one of two
 * roads: straight into the list store, or as catalog links when the resolver answers a catalog for
 * the project. An add reads the list store again afterwards, so a catalog must have its links
 * turned into list rows by the time its write returns.
 */
#include "services/server/internal/service/generation/lists/list_asset_service.h"

#include <map>
#include <set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"

namespace pluvo::service::generation::lists {
namespace {

using domain::generationrecords::AddGenerationListAssetsRequest;
using domain::generationrecords::AddGenerationListAssetsResponse;
using domain::generationrecords::DeleteGenerationListAssetResponse;
using domain::generationrecords::GenerationListAssetRecord;
using domain::generationrecords::GenerationListAssetsResponse;
using domain::generationrecords::GenerationListMediaAssetRecord;
using domain::generationrecords::kErrorKindConflict;
using domain::generationrecords::kErrorKindInternal;
using domain::generationrecords::kErrorKindInvalidInput;
using domain::generationrecords::kErrorKindNotFound;

// Records, AddThroughCatalog and DeleteThroughCatalog answer errors without a kind; the public
// methods pass them through here as internal. Errors that already have a kind, such as those of
// CheckScope and AddableAsset, are returned as they are so that their kind survives.
Error ListKinded(std::string_view kind, const Error& err) {
  return domain::generationrecords::WrapError(kind, err);
}

// Applied to the caller's kind and to the kind stored on an asset, so both sides of a comparison
// have the same form: " IMAGE " and "Image" both become "image".
std::string NormalizedListKind(std::string_view kind) {
  return strings::ToLower(strings::TrimSpace(kind));
}

GenerationListMediaAssetRecord ListMediaAssetRecord(const media::MediaAsset& asset) {
  return GenerationListMediaAssetRecord{
      .id = asset.id,
      .project_id = asset.project_id,
      .kind = asset.kind,
      .filename = asset.filename,
      .mime_type = asset.mime_type,
      .size_bytes = asset.size_bytes,
      .url = asset.url,
      .poster_url = asset.poster_url,
      .download_path = asset.download_path,
      .duration_seconds = asset.duration_seconds,
      .width = asset.width,
      .height = asset.height,
      .palette_color = asset.palette_color,
      .palette_version = asset.palette_version,
      .metadata_status = asset.metadata_status,
      .created_at = asset.created_at,
      .updated_at = asset.updated_at,
  };
}

GenerationListAssetRecord ListAssetRecord(const GenerationListAssetModel& row,
                                          const media::MediaAsset& asset) {
  return GenerationListAssetRecord{
      .project_id = row.project_id,
      .scope_id = row.scope_id,
      .document_id = row.document_id,
      .section_id = row.section_id,
      .kind = row.kind,
      .asset_id = row.asset_id,
      .asset = ListMediaAssetRecord(asset),
      .created_at = domain::StringFromTime(row.created_at),
  };
}

// The catalog use of one list entry; its owner names the list and the asset, NUL-separated,
// so that two lists never share a use.
domain::CatalogLink ListCatalogLink(const tasks::CatalogService& catalog,
                                    const GenerationListAssetScope& scope,
                                    const std::string& asset_id, const std::string& document_id,
                                    const std::string& section_id, bool removed) {
  domain::CatalogLink link;
  link.schema_version = domain::kCatalogSchemaVersion;
  link.revision = 1;
  link.kind = std::string(domain::kLinkGenerationList);
  link.scope = catalog.Scope();
  link.asset_id = asset_id;
  link.owner_id = scope.scope_id;
  // push_back is needed here: appending the literal "\0" with += would add nothing, since a C
  // string ends at its first NUL.
  link.owner_id.push_back('\0');
  link.owner_id += scope.kind;
  link.owner_id.push_back('\0');
  link.owner_id += asset_id;
  link.document_id = document_id;
  link.section_id = section_id;
  link.scope_id = scope.scope_id;
  link.media_kind = scope.kind;
  link.removed = removed;
  // Worked out last, because it reads the scope, kind and owner_id filled in above. Document,
  // section and the removed flag are not among the inputs, so an asset has one use per list
  // whichever section it was added from, and the link that removes an entry gets the id of the
  // link that added it.
  link.id = domain::CatalogUseID(link.scope.kind, link.scope.id, link.kind, link.owner_id, 0);
  return link;
}

Result<std::string> ListOperationID(std::string_view kind) {
  PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(8));
  return std::string(kind) + "-" + random;
}

}  // namespace

// An asset whose project id cleans to nothing belongs to no project and passes for any project_id.
// This looks at projects only; the account is left to the media store the asset came from.
bool MediaAssetVisibleToProject(std::string_view project_id, const media::MediaAsset& asset) {
  const std::string owner = domain::CleanProjectID(asset.project_id);
  return owner.empty() || owner == domain::CleanProjectID(project_id);
}

std::vector<std::string> UniqueTrimmedStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    std::string trimmed = strings::TrimSpaceCopy(text);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    unique.push_back(std::move(trimmed));
  }
  return unique;
}

GenerationListAssetService::GenerationListAssetService(
    std::shared_ptr<GenerationListAssetStore> lists,
    std::shared_ptr<const GenerationListMediaAssetStore> media,
    std::shared_ptr<const GenerationListProjectStore> projects, Error init_error)
    : lists_(std::move(lists)),
      media_(std::move(media)),
      projects_(std::move(projects)),
      init_error_(std::move(init_error)) {}

// The list store is not narrowed: rows are reached by project, and CheckScope has the narrowed
// project store confirm that project first. A new operation that goes to lists_ without CheckScope
// would lose that separation between accounts. Null stores are left null for CheckScope to report.
GenerationListAssetService GenerationListAssetService::ForAccount(
    std::string_view account_id) const {
  GenerationListAssetService view = *this;
  if (media_) view.media_ = media_->ForAccount(account_id);
  if (projects_) view.projects_ = projects_->ForAccount(account_id);
  return view;
}

// Public operations call this first and then work through the view; a store reached through this
// instead would answer without regard to the account. With no account in the context the copy
// keeps the stores as they were given.
GenerationListAssetService GenerationListAssetService::ForContext(const Context& ctx) const {
  const std::string account = domain::AccountID(ctx);
  return account.empty() ? *this : ForAccount(account);
}

Result<GenerationListAssetScope> GenerationListAssetService::CheckScope(
    const Context& ctx, std::string_view project_id, std::string_view scope_id,
    std::string_view kind) const {
  GenerationListAssetScope scope{.project_id = domain::CleanProjectID(project_id),
                                 .scope_id = strings::TrimSpaceCopy(scope_id),
                                 .kind = NormalizedListKind(kind)};
  if (scope.project_id.empty()) {
    return ListKinded(kErrorKindInvalidInput, Errorf("projectId is required"));
  }
  if (scope.scope_id.empty()) {
    return ListKinded(kErrorKindInvalidInput, Errorf("scopeId is required"));
  }
  if (scope.kind != "image" && scope.kind != "video") {
    return ListKinded(kErrorKindInvalidInput, Errorf("kind must be image or video"));
  }

  // The arguments are judged before the context and the stores, so a bad request is answered
  // invalid_input even when the service could not have served it.
  if (Error err = ctx.Err()) return ListKinded(kErrorKindInternal, err);
  if (init_error_) return ListKinded(kErrorKindInternal, init_error_);
  if (!lists_) {
    return ListKinded(kErrorKindInternal, Errorf("generation list asset repository is nil"));
  }
  if (!media_) return ListKinded(kErrorKindInternal, Errorf("media asset store is nil"));
  if (!projects_) return ListKinded(kErrorKindInternal, Errorf("workspace project store is nil"));

  if (Error err = ctx.Err()) return ListKinded(kErrorKindInternal, err);
  // Stands between the caller and the lists: the view's project store answers false for a project
  // of another account, so such a project gets the same not_found as one that does not exist.
  Result<bool> exists = projects_->ProjectExists(ctx, scope.project_id);
  if (!exists.ok()) {
    return ListKinded(kErrorKindInternal, Errorf("checking generation list project %q: %w",
                                                 scope.project_id, exists.error()));
  }
  if (!*exists) {
    return ListKinded(kErrorKindNotFound, Errorf("project %q not found", scope.project_id));
  }
  return scope;
}

// Pairs each row with its asset, loaded one at a time in row order. The first asset that cannot be
// loaded, is gone or no longer fits ends the whole listing with an error; no shortened list is
// answered.
Result<std::vector<GenerationListAssetRecord>> GenerationListAssetService::Records(
    const Context& ctx, const GenerationListAssetScope& scope,
    const std::vector<GenerationListAssetModel>& rows) const {
  std::vector<GenerationListAssetRecord> records;
  records.reserve(rows.size());
  for (const GenerationListAssetModel& row : rows) {
    PLUVO_TRY(ctx.Err());
    Result<media::FoundMediaAsset> got = media_->Get(row.asset_id);
    if (!got.ok()) {
      return Errorf("loading generation list media asset %q: %w", row.asset_id, got.error());
    }
    if (!got->found) return Errorf("generation list media asset %q not found", row.asset_id);
    // A listed asset that has since moved to another project, or changed kind, is no longer
    // what the list holds.
    if (!MediaAssetVisibleToProject(scope.project_id, got->asset) ||
        NormalizedListKind(got->asset.kind) != scope.kind) {
      return Errorf("generation list media asset %q does not match its persisted scope",
                    row.asset_id);
    }
    records.push_back(ListAssetRecord(row, got->asset));
  }
  return records;
}

Result<GenerationListAssetsResponse> GenerationListAssetService::ListGenerationListAssets(
    const Context& ctx, std::string_view project_id, const GenerationListAssetQuery& query) const {
  const GenerationListAssetService view = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(GenerationListAssetScope scope,
                         view.CheckScope(ctx, project_id, query.scope_id, query.kind));
  Result<std::vector<GenerationListAssetModel>> rows = view.lists_->List(ctx, scope);
  if (!rows.ok()) {
    return ListKinded(kErrorKindInternal,
                      Errorf("listing generation list assets: %w", rows.error()));
  }
  Result<std::vector<GenerationListAssetRecord>> records = view.Records(ctx, scope, *rows);
  if (!records.ok()) return ListKinded(kErrorKindInternal, records.error());
  return GenerationListAssetsResponse{std::move(*records)};
}

Result<media::FoundMediaAsset> GenerationListAssetService::AddableAsset(
    const GenerationListAssetScope& scope, const std::string& id) const {
  Result<media::FoundMediaAsset> got = media_->Get(id);
  if (!got.ok()) {
    return ListKinded(kErrorKindInternal, Errorf("loading media asset %q: %w", id, got.error()));
  }
  // An asset of another project is answered with the same text as an unknown id. The kind is
  // compared after this, so its kind is not told either.
  if (!got->found || !MediaAssetVisibleToProject(scope.project_id, got->asset)) {
    return ListKinded(kErrorKindNotFound, Errorf("media asset %q not found", id));
  }
  if (NormalizedListKind(got->asset.kind) != scope.kind) {
    return ListKinded(kErrorKindInvalidInput,
                      Errorf("media asset %q is %s, expected %s", id, got->asset.kind, scope.kind));
  }
  return got;
}

// Three outcomes: an error of kind conflict, a null pointer in a successful result when the
// project has no catalog, or the catalog. Callers must test the pointer as well as the result.
Result<std::shared_ptr<tasks::CatalogService>> GenerationListAssetService::Catalog(
    const Context& ctx, std::string_view project_id) const {
  if (!catalog_) return std::shared_ptr<tasks::CatalogService>();
  Result<std::shared_ptr<tasks::CatalogService>> catalog = catalog_(ctx, project_id);
  if (!catalog.ok()) return ListKinded(kErrorKindConflict, catalog.error());
  return catalog;
}

Result<AddGenerationListAssetsResponse> GenerationListAssetService::AddGenerationListAssets(
    const Context& ctx, std::string_view project_id,
    const AddGenerationListAssetsRequest& request) const {
  const GenerationListAssetService view = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(GenerationListAssetScope scope,
                         view.CheckScope(ctx, project_id, request.scope_id, request.kind));
  const std::string document_id = strings::TrimSpaceCopy(request.document_id);
  const std::string section_id = strings::TrimSpaceCopy(request.section_id);
  if (document_id.empty()) {
    return ListKinded(kErrorKindInvalidInput, Errorf("documentId is required"));
  }
  if (section_id.empty()) {
    return ListKinded(kErrorKindInvalidInput, Errorf("sectionId is required"));
  }
  // Counted as given, so repeats cannot carry an unbounded request past the limit.
  if (request.asset_ids.size() > kMaxGenerationListAddAssetIDs) {
    return ListKinded(kErrorKindInvalidInput, Errorf("assetIds cannot contain more than %d items",
                                                     kMaxGenerationListAddAssetIDs));
  }
  const std::vector<std::string> ids = UniqueTrimmedStrings(request.asset_ids);
  if (ids.empty()) return ListKinded(kErrorKindInvalidInput, Errorf("assetIds is required"));

  // Every asset is fetched and checked before the list is written, so one bad id refuses the whole
  // request: with "a1" good and "nope" unknown, a1 is not listed either. The map is kept for the
  // answer, which then needs no second fetch.
  std::map<std::string, media::MediaAsset> assets;
  for (const std::string& id : ids) {
    if (Error err = ctx.Err()) return ListKinded(kErrorKindInternal, err);
    PLUVO_ASSIGN_OR_RETURN(media::FoundMediaAsset got, view.AddableAsset(scope, id));
    assets[id] = std::move(got.asset);
  }

  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<tasks::CatalogService> catalog,
                         view.Catalog(ctx, project_id));
  // ids are what the answer will list and added_ids those that were new. The list store takes the
  // requested ids as they are, while the catalog path may put project-local ids in their place.
  Result<Added> added = Added{};
  if (catalog) {
    added = view.AddThroughCatalog(ctx, *catalog, scope, request, ids, &assets);
  } else {
    Result<std::vector<std::string>> inserted =
        view.lists_->AddBatch(ctx, scope, document_id, section_id, ids);
    if (inserted.ok()) {
      added = Added{.ids = ids, .added_ids = std::move(*inserted)};
    } else {
      added = inserted.error();
    }
  }
  if (!added.ok()) {
    return ListKinded(kErrorKindInternal,
                      Errorf("adding generation list assets: %w", added.error()));
  }

  // The answer is built from stored rows rather than from the request: an asset listed earlier is
  // shown with the document, section and time its row has.
  Result<std::vector<GenerationListAssetModel>> rows = view.lists_->List(ctx, scope);
  if (!rows.ok()) {
    return ListKinded(kErrorKindInternal,
                      Errorf("listing added generation list assets: %w", rows.error()));
  }
  std::map<std::string, const GenerationListAssetModel*> rows_by_id;
  // Points into rows, which must stay alive and unchanged until the answer is built. try_emplace
  // keeps the first row of an asset id.
  for (const GenerationListAssetModel& row : *rows) rows_by_id.try_emplace(row.asset_id, &row);
  std::set<std::string> newly_added;
  for (const std::string& id : added->added_ids) newly_added.insert(strings::TrimSpaceCopy(id));

  AddGenerationListAssetsResponse response;
  for (const std::string& id : added->ids) {
    auto row = rows_by_id.find(id);
    // By now the write has succeeded, so this error does not mean that nothing was stored. On the
    // catalog path it appears when an accepted link has not shown up as a row.
    if (row == rows_by_id.end()) {
      return ListKinded(kErrorKindInternal,
                        Errorf("generation list asset %q was not persisted", id));
    }
    response.items.push_back(ListAssetRecord(*row->second, assets[id]));
    if (newly_added.count(id) > 0) response.added_asset_ids.push_back(id);
  }
  return response;
}

Result<GenerationListAssetService::Added> GenerationListAssetService::AddThroughCatalog(
    const Context& ctx, tasks::CatalogService& catalog, const GenerationListAssetScope& scope,
    const AddGenerationListAssetsRequest& request, const std::vector<std::string>& ids,
    std::map<std::string, media::MediaAsset>* assets) const {
  // A cast across to a second interface of the same object. When the context has an account,
  // media_ is the account view, so an implementation's ForAccount must also answer an object with
  // this interface.
  auto* local_media = dynamic_cast<const GenerationListProjectLocalMediaStore*>(media_.get());
  if (!local_media) return Errorf("project-local media service is not configured");
  PLUVO_ASSIGN_OR_RETURN(std::vector<GenerationListAssetModel> rows, lists_->List(ctx, scope));
  // Read before the write, because afterwards the new entries could not be told from the old ones.
  std::set<std::string> listed;
  for (const GenerationListAssetModel& row : rows) listed.insert(row.asset_id);

  const std::string document_id = strings::TrimSpaceCopy(request.document_id);
  const std::string section_id = strings::TrimSpaceCopy(request.section_id);
  Added added;
  std::set<std::string> handled;
  std::vector<domain::CatalogLink> links;
  for (const std::string& id : ids) {
    PLUVO_ASSIGN_OR_RETURN(media::MediaAsset local,
                           local_media->EnsureProjectLocalAsset(ctx, scope.project_id, id, {}));
    const std::string local_id = local.id;
    (*assets)[local_id] = std::move(local);
    // Two library assets may stand for one asset of the project.
    if (!handled.insert(local_id).second) continue;
    // Listed assets go into ids but get no link, so their stored document and section are left
    // alone. Requesting a1 (listed) and a2 (new) gives ids a1, a2, added_ids a2 and one link.
    added.ids.push_back(local_id);
    if (listed.count(local_id) > 0) continue;
    added.added_ids.push_back(local_id);
    links.push_back(ListCatalogLink(catalog, scope, local_id, document_id, section_id, false));
  }
  PLUVO_ASSIGN_OR_RETURN(std::string operation_id, ListOperationID("list-add"));
  PLUVO_TRY(catalog.WriteLinks(ctx, operation_id, links));
  return added;
}

Result<DeleteGenerationListAssetResponse> GenerationListAssetService::DeleteGenerationListAsset(
    const Context& ctx, std::string_view project_id, const GenerationListAssetQuery& query,
    std::string_view asset_id) const {
  const GenerationListAssetService view = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(GenerationListAssetScope scope,
                         view.CheckScope(ctx, project_id, query.scope_id, query.kind));
  const std::string id = strings::TrimSpaceCopy(asset_id);
  if (id.empty()) return ListKinded(kErrorKindInvalidInput, Errorf("assetId is required"));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<tasks::CatalogService> catalog,
                         view.Catalog(ctx, project_id));
  // Neither path fetches the asset from the media store. An entry whose asset is gone, which makes
  // listing fail, can therefore still be deleted.
  Result<bool> deleted = catalog ? view.DeleteThroughCatalog(ctx, *catalog, scope, id)
                                 : view.lists_->Delete(ctx, scope, id);
  if (!deleted.ok()) {
    return ListKinded(kErrorKindInternal,
                      Errorf("deleting generation list asset: %w", deleted.error()));
  }
  return DeleteGenerationListAssetResponse{*deleted};
}

Result<bool> GenerationListAssetService::DeleteThroughCatalog(const Context& ctx,
                                                              tasks::CatalogService& catalog,
                                                              const GenerationListAssetScope& scope,
                                                              const std::string& asset_id) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<GenerationListAssetModel> rows, lists_->List(ctx, scope));
  // The row is looked up to learn the document and section the entry was stored with; the caller
  // does not give them. An asset that is not listed ends in false, with no operation id drawn and
  // nothing written to the catalog.
  for (const GenerationListAssetModel& row : rows) {
    if (row.asset_id != asset_id) continue;
    domain::CatalogLink link =
        ListCatalogLink(catalog, scope, asset_id, row.document_id, row.section_id, true);
    PLUVO_ASSIGN_OR_RETURN(std::string operation_id, ListOperationID("list-remove"));
    PLUVO_TRY(catalog.WriteLinks(ctx, operation_id, {link}));
    return true;
  }
  return false;
}

}  // namespace pluvo::service::generation::lists
