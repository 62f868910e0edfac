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
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_operation.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/domain/catalog_state.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata.h"

namespace pluvo::service::assetcatalog::legacy {

// The database projection of file catalogs; implemented by the asset catalog repository.
class Projection {
 public:
  virtual ~Projection() = default;
};

// The optional owner-link query of a projection.
class OwnerLinkProjection : public Projection {
 public:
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

struct CreateFolderRequest {
  std::string operation_id;
  std::string parent_id;
  std::string name;
};

struct RenameFolderRequest {
  std::string operation_id;
  int64_t expected_revision = 0;
  std::string name;
  std::optional<std::string> parent_id;
};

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
  // checks that it needs no recovery. projection must be set.
  [[nodiscard]] static Result<std::shared_ptr<Service>> Open(
      const Context& ctx, std::string_view content_root, const domain::CatalogScope& scope,
      std::shared_ptr<Projection> projection);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const domain::CatalogScope& Scope() const { return metadata_->Scope(); }
  Metadata& MetadataStore() { return *metadata_; }

  // The content root again, as long as the project still maps to this catalog's scope;
  // set by the manager.
  void SetLocateRoot(std::function<Result<std::string>(const Context&)> locate) {
    locate_root_ = std::move(locate);
  }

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

  // The writes of the file catalog; each one refuses as read-only.
  [[nodiscard]] Result<domain::CatalogRecord> Move(const Context& ctx, std::string_view asset_id,
                                                   const MoveRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Trash(const Context& ctx, std::string_view asset_id,
                                                    const RevisionRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Restore(const Context& ctx, std::string_view asset_id,
                                                      const RevisionRequest& request);
  [[nodiscard]] Result<domain::CatalogRecord> Relink(const Context& ctx, std::string_view asset_id,
                                                     const RelinkRequest& request);
  [[nodiscard]] Error SetLink(const Context& ctx, std::string_view operation_id,
                              int64_t expected_revision, const domain::CatalogLink& link);
  [[nodiscard]] Error WriteLinks(const Context& ctx, std::string_view operation_id,
                                 const std::vector<domain::CatalogLink>& links);
  [[nodiscard]] Error TrashBatch(const Context& ctx, std::string_view operation_id,
                                 const std::vector<TrashItem>& items);
  [[nodiscard]] Error Execute(const Context& ctx, const domain::CatalogOperation& operation);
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

  std::unique_ptr<Metadata> metadata_;
  std::unique_ptr<ConfinedRoot> files_;
  std::shared_ptr<Projection> projection_;
  std::function<Result<std::string>(const Context&)> locate_root_;
};

}  // namespace pluvo::service::assetcatalog::legacy
