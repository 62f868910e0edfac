// Library: the writable asset library of one workspace. Its records live in the
// workspace database (library_assets), their bytes in an AssetStorage back end. There is
// one library scope per workspace; in the web target every signed-in account gets its own
// scope below it, and a call sees only its account's assets. A project view (a non-empty
// project id) sees only the assets linked to that project; the empty id is the library
// view.
//
//   assetcatalog::Library library(std::move(options));
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord r, library.Read(ctx, project_id, asset_id));
//   PLUVO_ASSIGN_OR_RETURN(std::string path, library.File(ctx, "", asset_id, /*poster=*/false));
//
// The object is set up once before any request and only read afterwards: any number of
// threads may call it. Errors are the catalog sentinels of domain/errors.h (tested with
// Is); database errors pass through unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/service/assetcatalog/library_browse.h"
#include "services/server/internal/service/assetcatalog/library_folder_tree.h"
#include "services/server/internal/service/assetcatalog/library_requests.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"
#include "services/server/internal/service/assetcatalog/upload_slots.h"
#include "services/server/internal/service/assetlayout/library_layout.h"
#include "services/server/internal/service/assetstorage/acquire.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"

namespace pluvo::service::assetcatalog {

class UploadSpool;  // upload_file.h

// Content held only in a cloud back end has no local path; callers lease a local copy.
inline const Error ErrCloudAssetNeedsLocalLease =
    Sentinel("cloud assets require a local file lease", ErrorKind::kInvalidInput);

// The most bytes one upload may hold.
inline constexpr int64_t kMaxUploadBytes = 200ll * 1024 * 1024;

// An object recorded in a cloud back end other than the configured one.
inline const Error ErrAssetBackendNotConfigured =
    Sentinel("asset storage backend is not configured", ErrorKind::kUnavailable);
// Local imports: the file is larger than the caller's or the library's limit.
inline const Error ErrImportFileTooLarge =
    Sentinel("import file exceeds size limit", ErrorKind::kInvalidInput);

// A local file holding an asset's bytes for as long as the caller keeps it: the asset's
// own file, or a private copy of a cloud object that Release (or destruction) removes.
class LibraryFileLease {
 public:
  LibraryFileLease() = default;
  LibraryFileLease(std::string path, assetstorage::AssetLease lease)
      : path_(std::move(path)), lease_(std::move(lease)) {}

  const std::string& Path() const { return path_; }
  void Release() { lease_.Release(); }

 private:
  std::string path_;
  assetstorage::AssetLease lease_;
};

// (context, poster flag, row) -> the local file of an archived row of the older media
// store.
using ArchivedFileLookup = std::function<Result<std::string>(
    const Context& ctx, bool poster, const repository::assetcatalog::AssetModel& row)>;

struct LibraryOptions {
  // The workspace root; local keys and rel_path values are relative to it.
  std::string root;
  std::shared_ptr<const assetstorage::AssetStorage> storage;
  std::shared_ptr<sqldb::Handle> db;
  ScopeLocator locate;
  ProjectLookup project;
  ArchivedFileLookup archived_file;  // may be empty
  // Makes facts and covers of local sources for the metadata queue; may be empty.
  CoverPreparation cover;
  // Where the local processor of the queue makes its cover directories; empty: the
  // system temporary directory.
  std::string cover_scratch_dir;
};

struct AssetDetail {
  std::string content_path;  // empty when the content has no local file
  domain::CatalogRecord asset;
  int64_t revision = 0;
  std::string metadata_status;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("contentPath", &AssetDetail::content_path, json::kOmitEmpty),
      json::Field("asset", &AssetDetail::asset), json::Field("revision", &AssetDetail::revision),
      json::Field("metadataStatus", &AssetDetail::metadata_status, json::kOmitEmpty));
};

// The media facts the metadata queue stored for an asset.
struct AssetAnalysis {
  int64_t width = 0;
  int64_t height = 0;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string metadata_status;
  double duration_seconds = 0;
};

// Wakes the metadata worker before its next tick: an upload that leaves work for the queue
// signals it, so the work starts at once. Signals while the worker is busy are kept.
class MetadataWake {
 public:
  void Signal();
  // Waits up to interval for a signal, or until ctx ends; true when ctx has ended.
  [[nodiscard]] bool WaitFor(const Context& ctx, std::chrono::milliseconds interval);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

class Library {
 public:
  explicit Library(LibraryOptions options);

  // The library as the context's account sees it: itself without an account (or for its
  // own), otherwise a copy bound to that account, for which projects of other accounts do
  // not exist.
  [[nodiscard]] Library ForContext(const Context& ctx) const;
  const std::string& account_id() const { return account_id_; }
  const repository::assetcatalog::AssetCatalogRepository& repo() const { return repo_; }

  // The library scope a call acts in. A trashed project is read-only even for reading;
  // for writing the project must be an active "document-db-v1" project
  // (ErrLegacyProjectReadOnly). The project never changes the scope.
  [[nodiscard]] Result<domain::CatalogScope> Scope(const Context& ctx, std::string_view project_id,
                                                   bool for_write) const;
  // Scope for writing, which must be a workspace scope.
  [[nodiscard]] Result<domain::CatalogScope> RequireWritable(const Context& ctx,
                                                             std::string_view project_id) const;

  // Whether the library serves the project's view: a trashed project is
  // ErrCatalogRecordNotFound, any other project is served whatever its storage mode.
  [[nodiscard]] Result<bool> Supports(const Context& ctx, std::string_view project_id) const;
  // True when RequireWritable succeeds; its error otherwise.
  [[nodiscard]] Result<bool> CanUpload(const Context& ctx, std::string_view project_id) const;

  // The visible record, its MIME type normalised ("image/jpg" read as "image/jpeg").
  [[nodiscard]] Result<domain::CatalogRecord> Read(const Context& ctx, std::string_view project_id,
                                                   std::string_view asset_id) const;
  // Read with the row's revision and metadata status and, when it has one, the content's
  // local path.
  [[nodiscard]] Result<AssetDetail> Detail(const Context& ctx, std::string_view project_id,
                                           std::string_view asset_id) const;
  // The absolute path of the content's (or with poster the cover's) local regular file,
  // checked inside the workspace root. ErrCatalogRecordNotFound for a row that is not
  // ready or has no cover file, ErrCloudAssetNeedsLocalLease for cloud content.
  [[nodiscard]] Result<std::string> File(const Context& ctx, std::string_view project_id,
                                         std::string_view asset_id, bool poster) const;
  // Whether the id names a row of the library itself (not an archived one); false
  // without error for an id without row.
  [[nodiscard]] Result<bool> IsManaged(const Context& ctx, std::string_view asset_id) const;
  [[nodiscard]] Result<AssetAnalysis> Analysis(const Context& ctx, std::string_view project_id,
                                               std::string_view asset_id) const;
  // The change counter of the library scope of the context's account; 0 before any write.
  [[nodiscard]] Result<int64_t> Revision(const Context& ctx) const;

  // Uploads. Stores the stream as a new asset once per operation id: the same request
  // again answers the first asset, another request with the id ErrCatalogConflict. The
  // bytes being stored at once in the process are bounded (more room for an object store
  // than for a local disk), receiving takes none; more than kMaxUploadBytes is refused.
  [[nodiscard]] Result<domain::CatalogRecord> Upload(const Context& ctx,
                                                     std::string_view project_id,
                                                     assetstorage::Reader& body,
                                                     const ImportRequest& request) const;
  // A spool for the bytes of one upload, in a file the back end stores without a copy
  // where it can. UploadSpooled then stores what it received like Upload a stream.
  [[nodiscard]] Result<std::unique_ptr<UploadSpool>> NewUploadSpool() const;
  [[nodiscard]] Result<domain::CatalogRecord> UploadSpooled(const Context& ctx,
                                                            std::string_view project_id,
                                                            UploadSpool& spool,
                                                            const ImportRequest& request) const;
  // The asset an earlier upload with the operation id made in the same view.
  [[nodiscard]] Result<domain::CatalogRecord> UploadedRecord(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view operation_id) const;
  // One upload per file of an authorised directory, in request order; a file's failure
  // is its result and the batch goes on.
  [[nodiscard]] Result<std::vector<LocalImportResult>> ImportLocalBatch(
      const Context& ctx, std::string_view project_id, const LocalImportRequest& request,
      const LocalImportSource& source) const;

  // Edits at the revision the caller saw (ErrCatalogConflict otherwise), of the library's
  // own assets only. In a project view a folder change moves only the project link.
  [[nodiscard]] Result<domain::CatalogRecord> Update(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view asset_id,
                                                     const UpdateRequest& request) const;
  // Trashing is refused while anything uses the asset (domain::ErrAssetInUse); restoring
  // always goes.
  [[nodiscard]] Result<domain::CatalogRecord> SetTrashed(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view asset_id,
                                                         int64_t expected_revision,
                                                         bool trashed) const;
  // Links 1 to 200 assets to the project, or unlinks those the project does not use.
  [[nodiscard]] Error SetProjects(const Context& ctx, std::string_view source_project_id,
                                  std::string_view project_id,
                                  const std::vector<std::string>& asset_ids, bool remove) const;

  // Virtual folders of the library view, or of the project's own tree in a project view.
  // A create is idempotent per operation id; sibling names may not differ only in case.
  [[nodiscard]] Result<domain::CatalogFolder> CreateFolder(
      const Context& ctx, std::string_view project_id, const CreateFolderRequest& request) const;
  [[nodiscard]] Result<domain::CatalogFolder> RenameFolder(
      const Context& ctx, std::string_view project_id, std::string_view folder_id,
      const RenameFolderRequest& request) const;
  // Children and assets of the folder move one level up.
  [[nodiscard]] Error DeleteFolder(const Context& ctx, std::string_view project_id,
                                   std::string_view folder_id, int64_t expected_revision) const;

  // Content access. A stream of the asset's content.
  [[nodiscard]] Result<std::unique_ptr<assetstorage::ReadCloser>> Open(
      const Context& ctx, std::string_view project_id, std::string_view asset_id) const;
  // A local file of the content (or the cover) until the lease is released.
  [[nodiscard]] Result<LibraryFileLease> AcquireFile(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view asset_id, bool cover) const;
  // A presigned address of cloud content (or its cover) answering with the given type and
  // disposition; empty for local content, which the server serves itself.
  [[nodiscard]] Result<std::string> AccessURL(const Context& ctx, std::string_view project_id,
                                              std::string_view asset_id, bool cover,
                                              std::string_view content_type,
                                              std::string_view content_disposition) const;
  // Browsing. One page of the library view (every asset of the scope) or of a project
  // view (the project's assets, placed in its folders).
  [[nodiscard]] Result<QueryPage> Query(const Context& ctx, std::string_view project_id,
                                        const QueryRequest& request) const;
  // One page of the folder tree: a folder's children, or every folder whose name holds the
  // search; at most 200.
  [[nodiscard]] Result<FolderPage> Folders(const Context& ctx, std::string_view project_id,
                                           const FolderQuery& request) const;
  // The view's folders in the workspace layout shape.
  [[nodiscard]] Result<assetlayout::LibraryLayout> Layout(const Context& ctx,
                                                          std::string_view project_id) const;
  // A directory page: the folder's child folders first, then its assets.
  [[nodiscard]] Result<DirectoryPage> Entries(const Context& ctx, std::string_view project_id,
                                              const EntriesRequest& request) const;

  // The metadata queue, on a context without account (the workspace library, whose queue
  // also serves every account below it). Marks every incomplete asset "pending".
  [[nodiscard]] Error QueueIncompleteMetadata(const Context& ctx, int64_t palette_version) const;
  // Processes up to batch_size pending assets, oldest first, and answers how many it took;
  // an asset whose processing fails is "failed" and the batch goes on.
  [[nodiscard]] Result<int> ProcessMetadata(const Context& ctx, int batch_size) const;

  // Signalled by every upload of a video; shared by every copy of the library.
  MetadataWake& metadata_wake() const { return *metadata_wake_; }

  // Installs the configured back end and processor; called once before any request.
  void ConfigureStorage(std::shared_ptr<const assetstorage::AssetStorage> storage,
                        std::shared_ptr<const MediaProcessor> processor);

 private:
  // The operations above, on a library already bound to the context's account.
  Result<domain::CatalogScope> ScopeBound(const Context& ctx, std::string_view project_id,
                                          bool for_write) const;
  Result<domain::CatalogRecord> ReadStoredRecord(const Context& ctx, std::string_view project_id,
                                                 std::string_view asset_id) const;
  Result<domain::CatalogRecord> ReadBound(const Context& ctx, std::string_view project_id,
                                          std::string_view asset_id) const;
  Result<std::string> FileBound(const Context& ctx, std::string_view project_id,
                                std::string_view asset_id, bool poster) const;
  Result<std::string> LocalFile(std::string_view rel_path) const;
  Result<QueryPage> QueryBound(const Context& ctx, std::string_view project_id,
                               QueryRequest request,
                               std::optional<domain::CatalogLocation> directory) const;
  // The child folders of folder_id (empty: the top level) after the one named by the
  // folder cursor, by location path then id, at most limit + 1.
  Result<std::vector<domain::CatalogFolder>> DirectoryFoldersBound(
      const Context& ctx, const domain::CatalogScope& folder_scope, std::string_view folder_id,
      std::string_view folder_cursor, std::string_view search, int limit) const;
  Result<domain::CatalogRecord> UploadBound(const Context& ctx, std::string_view project_id,
                                            assetstorage::Reader& body,
                                            const ImportRequest& request) const;
  // receive gives the spool holding the upload's bytes, once the call holds its slot.
  Result<domain::CatalogRecord> UploadReceivedBound(
      const Context& ctx, std::string_view project_id, const ImportRequest& request,
      const std::function<Result<UploadSpool*>()>& receive) const;
  // The back end and object holding the content (or the cover) of a visible, ready asset.
  struct StoredObject {
    std::shared_ptr<const assetstorage::AssetStorage> store;
    domain::AssetObject object;
  };
  Result<StoredObject> ObjectBound(const Context& ctx, std::string_view project_id,
                                   std::string_view asset_id, bool cover) const;
  // The metadata queue (metadata_queue.cc): one row's facts and new cover, and the removal
  // of a cover object that no row holds.
  struct PreparedMetadata {
    domain::CatalogMediaInfo info;
    std::string local_cover_path;  // the cover's key when it is local
    domain::AssetObject cover;
    domain::AssetObject content;
  };
  Result<PreparedMetadata> PrepareStoredMetadata(
      const Context& ctx, const repository::assetcatalog::AssetModel& row) const;
  void RemoveCover(const Context& ctx, const domain::AssetObject& cover) const;
  Result<domain::CatalogRecord> SaveEdited(const Context& ctx, std::string_view project_id,
                                           int64_t expected_revision,
                                           domain::CatalogRecord record) const;

  std::string root_;
  std::shared_ptr<const assetstorage::AssetStorage> storage_;
  // Local objects are read below the workspace root whatever back end is configured.
  std::shared_ptr<const assetstorage::AssetStorage> local_;
  std::shared_ptr<const MediaProcessor> processor_;
  std::shared_ptr<UploadSlots> slots_;
  std::shared_ptr<MetadataWake> metadata_wake_;
  repository::assetcatalog::AssetCatalogRepository repo_;
  ScopeLocator locate_;
  ProjectLookup project_;
  ArchivedFileLookup archived_file_;
  CoverPreparation cover_;
  std::string cover_scratch_dir_;
  std::string account_id_;
};

}  // namespace pluvo::service::assetcatalog
