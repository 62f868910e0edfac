// One opened file catalog of an older project: its metadata store, a confined root of its
// files and the database projection that answers its queries. The file catalog is
// read-only: every write answers "素材库当前为只读" and touches nothing.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Service> svc,
//                          Service::Open(ctx, project_dir, scope, projection));
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, svc->State(ctx));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_operation.h"
#include "services/server/internal/domain/catalog_query.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/domain/catalog_state.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata.h"
#include "services/server/internal/service/assetcatalog/library_browse.h"
#include "services/server/internal/service/assetcatalog/library_folder_tree.h"
#include "services/server/internal/service/assetcatalog/library_requests.h"
#include "services/server/internal/service/assetlayout/library_layout.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetcatalog::legacy {

// The database projection of file catalogs: the rows the list views are answered from.
// DatabaseProjection is the implementation over the library tables; the optional queries
// below are separate interfaces that a projection may offer too.
class Projection {
 public:
  virtual ~Projection() = default;
  // Mirrors the changes of the scope at the catalog revision into the rows.
  [[nodiscard]] virtual Error Project(const Context& ctx, const domain::CatalogScope& scope,
                                      int64_t revision,
                                      const std::vector<domain::CatalogChange>& changes) = 0;
  // One page of the scope's projected records with the revision it was read at.
  [[nodiscard]] virtual Result<domain::CatalogPage> Query(const Context& ctx,
                                                          const domain::CatalogQuery& query) = 0;
  [[nodiscard]] virtual Result<domain::CatalogRecord> Record(const Context& ctx,
                                                             const domain::CatalogScope& scope,
                                                             std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::vector<domain::CatalogLink>> UnresolvedLinks(
      const Context& ctx, const domain::CatalogScope& scope) = 0;
};

// The folder tree queries.
class DetailProjection {
 public:
  virtual ~DetailProjection() = default;
  // The given parent paths that have a child folder not among hidden.
  [[nodiscard]] virtual Result<std::vector<std::string>> CatalogFolderParents(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      const std::vector<std::string>& parent_paths, const std::vector<std::string>& hidden) = 0;
  // The child folders of parent_path after the folder after_id, in location order.
  [[nodiscard]] virtual Result<std::vector<domain::CatalogFolder>> CatalogFolders(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      std::string_view parent_path, std::string_view after_id, int limit) = 0;
};

// The directory page queries.
class DirectoryProjection {
 public:
  virtual ~DirectoryProjection() = default;
  [[nodiscard]] virtual Result<domain::CatalogFolder> DirectoryAncestor(
      const Context& ctx, const domain::CatalogScope& scope,
      const domain::CatalogLocation& location) = 0;
  [[nodiscard]] virtual Result<std::vector<domain::CatalogFolder>> DirectoryFolders(
      const Context& ctx, const domain::CatalogDirectoryFolders& request) = 0;
};

// Whether anything still belongs to a folder.
class FolderContentsProjection {
 public:
  virtual ~FolderContentsProjection() = default;
  [[nodiscard]] virtual Result<bool> CatalogFolderHasContents(
      const Context& ctx, const domain::CatalogScope& scope,
      const domain::CatalogFolder& folder) = 0;
};

// The folder search by location text.
class FolderSearchProjection {
 public:
  virtual ~FolderSearchProjection() = default;
  [[nodiscard]] virtual Result<std::vector<domain::CatalogFolder>> SearchCatalogFolders(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
      std::string_view text, std::string_view after_id, int limit) = 0;
};

// The owner-link query.
class OwnerLinkProjection {
 public:
  virtual ~OwnerLinkProjection() = default;
  [[nodiscard]] virtual Result<std::vector<domain::CatalogLink>> OwnerLinks(
      const Context& ctx, const domain::CatalogScope& scope, std::string_view owner_kind,
      std::string_view owner_id) = 0;
};

struct RevisionRequest {
  std::string operation_id;
  int64_t expected_revision = 0;
};

struct MoveRequest {
  std::string operation_id;
  int64_t expected_revision = 0;
  std::string folder_id;
};

struct RelinkRequest {
  std::string operation_id;
  int64_t expected_revision = 0;
  std::string target_asset_id;
  int64_t target_revision = 0;
};

using CreateFolderRequest = ::pluvo::service::assetcatalog::CreateFolderRequest;
using RenameFolderRequest = ::pluvo::service::assetcatalog::RenameFolderRequest;

struct FolderPatch {
  std::string operation_id;
  int64_t expected_revision = 0;
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
};

struct TrashItem {
  std::string id;
  int64_t expected_revision = 0;
};

struct BatchMutationPatch {
  std::optional<std::string> filename;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("filename", &BatchMutationPatch::filename, json::kOmitEmpty));
};

struct BatchMutationItem {
  std::string id;
  int64_t expected_revision = 0;
  BatchMutationPatch patch;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &BatchMutationItem::id),
                      json::Field("expectedRevision", &BatchMutationItem::expected_revision),
                      json::Field("patch", &BatchMutationItem::patch));
};

struct BatchMutationRequest {
  std::string operation_id;
  std::string action;
  std::vector<BatchMutationItem> items;
  std::string destination_folder_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("operationId", &BatchMutationRequest::operation_id),
      json::Field("action", &BatchMutationRequest::action),
      json::Field("items", &BatchMutationRequest::items),
      json::Field("destinationFolderId", &BatchMutationRequest::destination_folder_id));
};

// A copy of another catalog's asset into this project.
using ProjectCopyRequest = domain::ProjectAssetCopyRequest;

// The answer of Detail: the record, the catalog's revision and, for a ready record whose
// file passes every check, the file's absolute path.
struct AssetDetail {
  std::string content_path;
  domain::CatalogRecord asset;
  int64_t revision = 0;
};

class Service {
 public:
  // Opens the catalog below content_root (its metadata in ".quorvel-pluvo") for scope and
  // checks that it needs no recovery. projection must be set. locate_root, when given, finds
  // the content root again for each read, failing once the project maps to another scope;
  // without it the root opened here is read.
  [[nodiscard]] static Result<std::shared_ptr<Service>> Open(
      const Context& ctx, std::string_view content_root, const domain::CatalogScope& scope,
      std::shared_ptr<Projection> projection,
      std::function<Result<std::string>(const Context&)> locate_root = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const domain::CatalogScope& Scope() const { return metadata_->Scope(); }
  Metadata& MetadataStore() { return *metadata_; }

  // Closes the metadata store (after its running operations) and the content root.
  [[nodiscard]] Error Close();

  // The state, read with the readers' patience, after the recovery check.
  [[nodiscard]] Result<domain::CatalogState> State(const Context& ctx);
  // A catalog whose state names an unfinished operation or rebuild is unusable:
  // "素材库当前为只读: pending catalog operation requires recovery".
  [[nodiscard]] Error Recover(const Context& ctx);
  // The same check for callers inside the catalog lock.
  [[nodiscard]] Error RecoverLocked(const ConfinedRoot& metadata_root);

  // The links of one owner, from the projection's owner-link query.
  [[nodiscard]] Result<std::vector<domain::CatalogLink>> OwnerLinks(const Context& ctx,
                                                                    std::string_view owner_kind,
                                                                    std::string_view owner_id);

  // One record, read with the readers' patience.
  [[nodiscard]] Result<domain::CatalogRecord> Read(const Context& ctx, std::string_view id);
  // The absolute path of a ready record's file inside the project directory: "catalog
  // record not found" for a record that is not ready or has no file, "catalog conflict"
  // when the project directory was moved or replaced since the open.
  [[nodiscard]] Result<std::string> ContentPath(const Context& ctx, std::string_view id);
  // The record with the revision; the content path only where ContentPath would succeed.
  [[nodiscard]] Result<AssetDetail> Detail(const Context& ctx, std::string_view id);
  // One journalled operation; read even while the catalog needs recovery.
  [[nodiscard]] Result<domain::CatalogOperation> Operation(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<metadata::Snapshot> Snapshot(const Context& ctx);
  // Runs fn with the project directory and a snapshot without issues while the catalog
  // stays locked; fn must not call this catalog. A snapshot with issues or a pending
  // operation is "catalog conflict".
  [[nodiscard]] Error WithSnapshot(
      const Context& ctx,
      const std::function<Error(const ConfinedRoot& files, const metadata::Snapshot&)>& fn);

  // The list views, answered from the projection at the revision of the catalog's state
  // file inside one catalog lock; their cursors are bound to the scope, the request and
  // that revision.
  // A flat page of assets: at most 200, 100 by default.
  [[nodiscard]] Result<QueryPage> Query(const Context& ctx, QueryRequest request);
  // A page of a folder's child folders, then its assets, under one cursor.
  [[nodiscard]] Result<DirectoryPage> Entries(const Context& ctx, EntriesRequest request);
  // A page of 200 folders of the tree, or of a search over folder locations.
  [[nodiscard]] Result<FolderPage> Folders(const Context& ctx, FolderQuery query);
  // library-layout.json of the metadata directory, with its validation.
  [[nodiscard]] Result<assetlayout::LibraryLayout> Layout(const Context& ctx);

  // The writes of the file catalog; each one refuses as read-only.
  [[nodiscard]] Result<domain::CatalogRecord> Move(const Context& ctx, std::string_view asset_id,
                                                   const MoveRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Trash(const Context& ctx, std::string_view asset_id,
                                                    const RevisionRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Restore(const Context& ctx, std::string_view asset_id,
                                                      const RevisionRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Relink(const Context& ctx, std::string_view asset_id,
                                                     const RelinkRequest& request);
  [[nodiscard]] Error WriteLinks(const Context& ctx, std::string_view operation_id,
                                 const std::vector<domain::CatalogLink>& links);
  [[nodiscard]] Error TrashBatch(const Context& ctx, std::string_view operation_id,
                                 const std::vector<TrashItem>& items);
  [[nodiscard]] Error Execute(const Context& ctx, const domain::CatalogOperation& operation);
  [[nodiscard]] Result<domain::CatalogRecord> Update(const Context& ctx, std::string_view asset_id,
                                                     const UpdateRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Import(const Context& ctx, assetstorage::Reader& body,
                                                     const ImportRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> ImportLinked(const Context& ctx,
                                                           std::string_view source,
                                                           const ImportRequest& request);
  [[nodiscard]] Result<std::vector<LocalImportResult>> ImportLocalBatch(
      const Context& ctx, const LocalImportRequest& request, const LocalImportSource& source);
  [[nodiscard]] Result<std::vector<domain::CatalogRecord>> MutateBatch(
      const Context& ctx, const BatchMutationRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> EnsureProjectLocalAsset(
      const Context& ctx, Service& source, std::string_view asset_id,
      const ProjectCopyRequest& request);
  [[nodiscard]] Error ReplaceLinks(const Context& ctx, std::string_view operation_id,
                                   std::string_view owner_kind, std::string_view owner_id,
                                   const std::vector<domain::CatalogLink>& links);
  [[nodiscard]] Result<domain::CatalogFolder> CreateFolder(const Context& ctx,
                                                           const CreateFolderRequest& request);
  [[nodiscard]] Result<domain::CatalogFolder> CreateLibraryFolder(
      const Context& ctx, const CreateFolderRequest& request);
  [[nodiscard]] Result<domain::CatalogFolder> RenameFolder(const Context& ctx,
                                                           std::string_view folder_id,
                                                           const RenameFolderRequest& request);
  [[nodiscard]] Result<domain::CatalogFolder> UpdateLibraryFolder(const Context& ctx,
                                                                  std::string_view folder_id,
                                                                  const FolderPatch& patch);

 private:
  Service(std::unique_ptr<Metadata> metadata, ConfinedRoot files,
          std::shared_ptr<Projection> projection)
      : metadata_(std::move(metadata)),
        files_(std::make_unique<ConfinedRoot>(std::move(files))),
        projection_(std::move(projection)) {}

  // The project directory, when it is still the one the catalog was opened on.
  [[nodiscard]] Result<std::string> RootPathLocked(const Context& ctx);
  [[nodiscard]] Result<std::string> ContentPathLocked(const Context& ctx,
                                                      const domain::CatalogRecord& record);

  // One folder for the lists, inside the lock: the library root for an empty id, else the
  // folder file (id and scope checked, a removed folder not found) whose directory must
  // exist in the project. On a failure after the read *out still holds the folder.
  [[nodiscard]] Error FolderLocked(const ConfinedRoot& metadata_root, std::string_view id,
                                   domain::CatalogFolder* out);
  [[nodiscard]] Result<assetlayout::LibraryLayout> LayoutLocked(const ConfinedRoot& metadata_root);
  // The bound preset folders of the older layout that are empty on disk and in the
  // projection, except visible_id.
  [[nodiscard]] Result<std::vector<std::string>> HiddenLegacyFoldersLocked(
      const Context& ctx, const ConfinedRoot& metadata_root, const domain::CatalogState& state,
      std::string_view root, std::string_view visible_id);

  std::unique_ptr<Metadata> metadata_;
  std::unique_ptr<ConfinedRoot> files_;
  std::shared_ptr<Projection> projection_;
  std::function<Result<std::string>(const Context&)> locate_root_;
};

}  // namespace pluvo::service::assetcatalog::legacy
