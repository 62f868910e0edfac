/*
 * Resolves which library scope a call acts in and answers its read side: records, details, local
 * file paths, media facts and the change counter. Public calls first bind a copy of the library to
 * the context's account through ForContext, then run a "Bound" method on that copy, where the
 * repository and the project lookup both carry the account. The Bound methods pass through
 * ScopeBound before touching rows, so a missing or trashed project ends the call early. The back
 * end and its upload budget are set by the constructor and replaced together by ConfigureStorage.
 */
#include "services/server/internal/service/assetcatalog/library.h"

#include <sys/stat.h>

#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/assetstorage/local_storage.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog {
namespace {

using repository::assetcatalog::AssetModel;
using repository::projects::WorkspaceProjectModel;

constexpr std::string_view kProjectTrashed = "trashed";
constexpr std::string_view kProjectActive = "active";
// The bytes of uploads being stored at once in the whole process, in uploads of the largest
// size: a local disk takes few side by side before it is the limit, an object store many,
// each a transfer that mostly waits on the network.
constexpr int64_t kLocalUploadSlots = 4;
constexpr int64_t kObjectUploadSlots = 16;

// The budget is counted in bytes, not in uploads: 4 slots of 200 MiB give a local disk 800 MiB, 16
// give any other back end 3200 MiB. Small uploads can therefore run in greater number than the
// slot constants suggest.
std::shared_ptr<UploadSlots> SlotsFor(const assetstorage::AssetStorage& storage) {
  const int64_t slots =
      storage.Backend() == domain::kStorageLocal ? kLocalUploadSlots : kObjectUploadSlots;
  return std::make_shared<UploadSlots>(slots * kMaxUploadBytes);
}

// The plain lookup as one account sees it: projects that are missing or belong to
// someone else both read as a missing catalog record, so a caller learns nothing about
// other accounts.
ProjectLookup AccountProjectLookup(ProjectLookup plain, std::string account_id) {
  // Both values are captured by copy or move because the returned function is stored in a Library
  // and outlives this call.
  return [plain = std::move(plain), account_id = std::move(account_id)](
             const Context& ctx, std::string_view project_id) -> Result<WorkspaceProjectModel> {
    Result<WorkspaceProjectModel> row = plain(ctx, project_id);
    if (!row.ok()) {
      if (repository::IsRecordNotFound(row.error())) return domain::ErrCatalogRecordNotFound;
      // Other failures, such as a database error, stay distinguishable from a missing project.
      return row.error();
    }
    if (row->owner_account_id != account_id) return domain::ErrCatalogRecordNotFound;
    return row;
  };
}

}  // namespace

Library::Library(LibraryOptions options)
    : root_(std::move(options.root)),
      storage_(std::move(options.storage)),
      repo_(std::move(options.db)),
      locate_(std::move(options.locate)),
      project_(std::move(options.project)),
      archived_file_(std::move(options.archived_file)),
      cover_(std::move(options.cover)),
      cover_scratch_dir_(std::move(options.cover_scratch_dir)) {
  // Uses root_, not options.root, which the initialiser list has already moved from. local_ must
  // exist before the next line can fall back to it, and slots_ needs the final storage_.
  local_ = std::make_shared<assetstorage::Local>(root_);
  if (!storage_) storage_ = local_;
  slots_ = SlotsFor(*storage_);
  metadata_wake_ = std::make_shared<MetadataWake>();
}

// A null storage selects the local back end again. Copies of the library made earlier keep the
// previous storage_, slots_ and processor_, so this has to run before any copy is handed out.
void Library::ConfigureStorage(std::shared_ptr<const assetstorage::AssetStorage> storage,
                               std::shared_ptr<const MediaProcessor> processor) {
  storage_ = storage ? std::move(storage) : local_;
  slots_ = SlotsFor(*storage_);
  processor_ = std::move(processor);
}

Library Library::ForContext(const Context& ctx) const {
  const std::string account = domain::AccountID(ctx);
  // A library already bound to the account is returned as it is, which also keeps its project
  // lookup from being wrapped a second time. A context without account leaves an existing binding
  // in place.
  if (account.empty() || account == account_id_) return *this;
  // The copy shares the storage, upload slots and wake signal through shared pointers, so the
  // upload budget stays one for all accounts. Only the account id, repository and project lookup
  // differ.
  Library bound = *this;
  bound.account_id_ = account;
  bound.repo_ = repo_.ForAccount(account);
  bound.project_ = AccountProjectLookup(project_, account);
  return bound;
}

Result<domain::CatalogScope> Library::Scope(const Context& ctx, std::string_view project_id,
                                            bool for_write) const {
  return ForContext(ctx).ScopeBound(ctx, project_id, for_write);
}

// Must run on a library already bound to the account, since project_ and account_id_ decide what
// is visible. An empty project id skips the project checks entirely.
Result<domain::CatalogScope> Library::ScopeBound(const Context& ctx, std::string_view project_id,
                                                 bool for_write) const {
  if (!project_id.empty()) {
    Result<WorkspaceProjectModel> found = project_(ctx, project_id);
    if (!found.ok() && repository::IsRecordNotFound(found.error())) {
      return domain::ErrCatalogProjectNotFound;
    }
    PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel project, std::move(found));
    // Tested before for_write, so a trashed project is refused for reading too. A project in some
    // other non-active status can still be read: it passes here and fails only the write test
    // below.
    if (project.status == kProjectTrashed) return domain::ErrLegacyProjectReadOnly;
    if (for_write && (project.ReadOnly() || project.status != kProjectActive)) {
      return domain::ErrLegacyProjectReadOnly;
    }
  }
  // The project id is deliberately not passed on: the located scope is the same for the library
  // view and every project view.
  PLUVO_ASSIGN_OR_RETURN(LocatedScope located, locate_(ctx, ""));
  if (account_id_.empty()) return located.scope;
  return domain::AccountLibraryScope(located.scope.kind, located.scope.id, account_id_);
}

Result<domain::CatalogScope> Library::RequireWritable(const Context& ctx,
                                                      std::string_view project_id) const {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, Scope(ctx, project_id, true));
  if (scope.kind != domain::kCatalogScopeWorkspace) {
    return Errorf("%w: workspace library required", domain::ErrInvalidCatalogData);
  }
  return scope;
}

Result<bool> Library::Supports(const Context& ctx, std::string_view project_id) const {
  if (ctx.Done()) return ctx.Err();
  if (project_id.empty()) return true;
  // Asks the lookup directly instead of ScopeBound, because a trashed project must read as a
  // missing record here, not as a read-only project.
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel project, ForContext(ctx).project_(ctx, project_id));
  if (project.status == kProjectTrashed) return domain::ErrCatalogRecordNotFound;
  return true;
}

Result<bool> Library::CanUpload(const Context& ctx, std::string_view project_id) const {
  PLUVO_TRY(RequireWritable(ctx, project_id).error());
  return true;
}

Result<domain::CatalogRecord> Library::ReadStoredRecord(const Context& ctx,
                                                        std::string_view project_id,
                                                        std::string_view asset_id) const {
  // Called only for its error: the scope value is dropped, and the account restriction comes from
  // the bound repo_.
  PLUVO_TRY(ScopeBound(ctx, project_id, false).error());
  return repo_.LibraryRecord(ctx, asset_id, project_id);
}

Result<domain::CatalogRecord> Library::ReadBound(const Context& ctx, std::string_view project_id,
                                                 std::string_view asset_id) const {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, ReadStoredRecord(ctx, project_id, asset_id));
  // Normalises the returned copy only; the stored row keeps its type, and ReadStoredRecord answers
  // it unchanged.
  record.mime_type = platform::fsutil::CanonicalMIMEType(record.mime_type);
  return record;
}

Result<domain::CatalogRecord> Library::Read(const Context& ctx, std::string_view project_id,
                                            std::string_view asset_id) const {
  return ForContext(ctx).ReadBound(ctx, project_id, asset_id);
}

Result<AssetDetail> Library::Detail(const Context& ctx, std::string_view project_id,
                                    std::string_view asset_id) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, bound.ReadBound(ctx, project_id, asset_id));
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, bound.repo_.LibraryAsset(ctx, asset_id, project_id));
  AssetDetail detail;
  // Taken from the record, not from the row read after it, so the revision belongs to the asset
  // that is returned. It is copied before record is moved away below.
  detail.revision = record.revision;
  detail.metadata_status = row.metadata_status;
  // Content without a local file (a cloud object, a missing file) still has a detail.
  Result<std::string> path = bound.FileBound(ctx, project_id, asset_id, false);
  // Any error of FileBound, a database failure included, just leaves the path empty and does not
  // fail the detail.
  if (path.ok()) detail.content_path = std::move(path).value();
  detail.asset = std::move(record);
  return detail;
}

Result<std::string> Library::File(const Context& ctx, std::string_view project_id,
                                  std::string_view asset_id, bool poster) const {
  return ForContext(ctx).FileBound(ctx, project_id, asset_id, poster);
}

// The order of the checks matters. Readiness comes first, then archived rows leave through their
// own lookup before rel_path is examined.
Result<std::string> Library::FileBound(const Context& ctx, std::string_view project_id,
                                       std::string_view asset_id, bool poster) const {
  PLUVO_TRY(ScopeBound(ctx, project_id, false).error());
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, repo_.LibraryAsset(ctx, asset_id, project_id));
  if (row.storage_status != domain::kCatalogStatusReady) return domain::ErrCatalogRecordNotFound;
  if (row.archived) {
    if (!archived_file_) return domain::ErrCatalogRecordNotFound;
    return archived_file_(ctx, poster, row);
  }
  // An empty rel_path marks content without a local file, and it is tested before the poster. A
  // row with an empty rel_path but a poster path therefore answers the lease error even when the
  // poster is asked for.
  if (row.rel_path.empty()) return ErrCloudAssetNeedsLocalLease;
  if (poster) {
    if (row.poster_rel_path.empty()) return domain::ErrCatalogRecordNotFound;
    return LocalFile(row.poster_rel_path);
  }
  return LocalFile(row.rel_path);
}

// The path is checked and its file examined through the confined root, and only then joined to
// root_. With root_ "/data/ws" and rel_path "a/b.png" the result is "/data/ws/a/b.png"; a
// directory at that place gives ErrInvalidCatalogData.
Result<std::string> Library::LocalFile(std::string_view rel_path) const {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, catalogfiles::OpenCatalogRoot(root_));
  PLUVO_TRY(catalogfiles::CheckPath(root, rel_path, /*allow_missing=*/false));
  PLUVO_ASSIGN_OR_RETURN(struct stat st, root.Stat(rel_path));
  if (!S_ISREG(st.st_mode)) {
    return Errorf("%w: %s is not a regular file", domain::ErrInvalidCatalogData, rel_path);
  }
  return filepath::Join(root_, rel_path);
}

Result<bool> Library::IsManaged(const Context& ctx, std::string_view asset_id) const {
  // The empty project id asks in the library view, so the asset needs no link to a project.
  Result<AssetModel> row = ForContext(ctx).repo_.LibraryAsset(ctx, asset_id, "");
  if (!row.ok()) {
    if (Is(row.error(), domain::ErrCatalogRecordNotFound)) return false;
    return row.error();
  }
  return !row->archived;
}

Result<AssetAnalysis> Library::Analysis(const Context& ctx, std::string_view project_id,
                                        std::string_view asset_id) const {
  const Library bound = ForContext(ctx);
  // Read first for its checks alone, so an asset the view cannot see fails here; the facts come
  // from the row below.
  PLUVO_TRY(bound.ReadBound(ctx, project_id, asset_id).error());
  PLUVO_ASSIGN_OR_RETURN(AssetModel row, bound.repo_.LibraryAsset(ctx, asset_id, project_id));
  // The values are matched to the fields of AssetAnalysis by position. Width and height share a
  // type, so swapping them would still compile.
  return AssetAnalysis{row.width,           row.height,          row.palette_color,
                       row.palette_version, row.metadata_status, row.duration_seconds};
}

Result<int64_t> Library::Revision(const Context& ctx) const {
  const Library bound = ForContext(ctx);
  // The empty project id makes the counter cover the whole library scope of the account, not a
  // single project's view.
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.ScopeBound(ctx, "", false));
  return bound.repo_.LibraryRevision(ctx, scope);
}

}  // namespace pluvo::service::assetcatalog
