/*
 * Wires the library, the media facade, documents, generation tasks and lists into one module,
 * mostly by handing out closures that own shared pointers to the services they call. NewLibrary
 * builds a library over local storage; NewModule takes a given library or builds one, installs the
 * hooks on the facade, tasks and lists, and then assembles the creation service and the candidate
 * list from them. Absent services leave their hooks empty, and the order in NewModule matters
 * because the list service is copied and then moved.
 */
#include "services/server/internal/app/assets/module.h"

#include <string_view>
#include <utility>

#include "packages/base/format.h"
#include "services/server/internal/app/assets/creation_targets.h"
#include "services/server/internal/app/assets/task_media.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_lifecycle.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"
#include "services/server/internal/service/assetstorage/local_storage.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"

namespace pluvo::app::assets {
namespace {

namespace assetcatalog = service::assetcatalog;
namespace gtasks = service::generation::tasks;
namespace lists = service::generation::lists;

assetcatalog::ProjectLookup WorkspaceProjects(
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace) {
  // The closure shares ownership of the repository, and a null one is reported when a lookup runs,
  // not when the lookup is built.
  return [workspace = std::move(workspace)](
             const Context& ctx,
             std::string_view id) -> Result<repository::projects::WorkspaceProjectModel> {
    if (!workspace) return Error("workspace repository is not configured");
    return workspace->GetProject(ctx, id);
  };
}

// The section lists of the generation service as the browser imports' attacher.
class SectionCandidates final : public service::browserdownload::CreationCandidateList {
 public:
  SectionCandidates(std::shared_ptr<const service::documents::Service> documents,
                    lists::GenerationListAssetService lists)
      : documents_(std::move(documents)), lists_(std::move(lists)) {}

  Error AppendCreationCandidate(const Context& ctx, std::string_view project_id,
                                std::string_view document_id, std::string_view section_id,
                                const service::media::MediaAsset& asset) override {
    // The namespace qualifier is needed: inside this class the plain name finds the member
    // function, which hides the free function.
    return assets::AppendCreationCandidate(ctx, documents_.get(), lists_, project_id, document_id,
                                           section_id, asset.id, asset.kind);
  }

 private:
  std::shared_ptr<const service::documents::Service> documents_;
  lists::GenerationListAssetService lists_;
};

// The facade as the context's account sees it.
service::media::MediaAssets MediaFor(const Context& ctx, const service::media::MediaAssets& media) {
  // An empty account means the facade is used as it is; either way the caller gets its own object
  // by value.
  const std::string account = domain::AccountID(ctx);
  return account.empty() ? media : media.ForAccount(account);
}

// Fills only the hooks its inputs allow: materialize needs both media and library, append needs
// the list service, and validate is set in every case.
assetcatalog::assetuse::Service CreationService(
    assetcatalog::ProjectLookup project, std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const assetcatalog::Library> library,
    std::shared_ptr<const service::documents::Service> documents,
    std::optional<lists::GenerationListAssetService> list_assets) {
  assetcatalog::assetuse::Service use;
  if (media && library) {
    // Makes the asset local to the project under the caller's operation id, then reads the record
    // by the id of that local asset, which need not be the id passed in. The account is resolved
    // per call, from the context of the request.
    use.materialize =
        [media, library](const Context& ctx, std::string_view project_id, std::string_view asset_id,
                         std::string_view operation_id) -> Result<domain::CatalogRecord> {
      PLUVO_ASSIGN_OR_RETURN(
          service::media::MediaAsset local,
          MediaFor(ctx, *media)
              .EnsureProjectLocalAsset(ctx, project_id, asset_id,
                                       {.operation_id = std::string(operation_id)}));
      return library->Read(ctx, project_id, local.id);
    };
  }
  use.validate = [project, documents](
                     const Context& ctx, std::string_view project_id,
                     const std::optional<assetcatalog::assetuse::Target>& target) -> Error {
    PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel row,
                           project(ctx, project_id));
    // The project is checked before the target, so an inactive project gives a conflict even when
    // the section is also gone.
    if (row.status != "active") {
      return Errorf("%w: project is not active", domain::ErrCatalogConflict);
    }
    // Without a target an active project is enough, and the document service is not consulted.
    if (!target) return Error();
    return ValidateCreationTarget(ctx, documents.get(), project_id, target->document_id,
                                  target->section_id);
  };
  if (list_assets) {
    // The list service is moved into the closure, which keeps its own object after this function
    // returns.
    use.append = [documents, lists = std::move(*list_assets)](
                     const Context& ctx, std::string_view project_id,
                     const assetcatalog::assetuse::Target& target,
                     const domain::CatalogRecord& record) -> Error {
      return AppendCreationCandidate(ctx, documents.get(), lists, project_id, target.document_id,
                                     target.section_id, record.id, record.kind);
    };
  }
  return use;
}

}  // namespace

assetcatalog::CoverPreparation MediaCoverPreparation(
    std::shared_ptr<const service::media::MediaAssets> media) {
  // An empty hook tells the library there is no cover preparation; a closure over a null facade
  // would instead dereference it on the first call.
  if (!media) return nullptr;
  return [media = std::move(media)](const Context& ctx, const std::string& source,
                                    const std::string& kind, const std::string& cover) {
    return media->PrepareLibraryCover(ctx, source, kind, cover);
  };
}

std::shared_ptr<assetcatalog::Library> NewLibrary(const LibraryInputs& in) {
  assetcatalog::ProjectLookup project = WorkspaceProjects(in.workspace);
  assetcatalog::ArchivedFileLookup archived;
  // Left empty without a facade, for the same reason as the cover hook.
  if (in.media) {
    archived = [media = in.media](const Context& ctx, bool poster,
                                  const repository::assetcatalog::AssetModel& row) {
      return media->ArchivedLibraryFile(ctx, poster, row);
    };
  }
  auto library = std::make_shared<assetcatalog::Library>(assetcatalog::LibraryOptions{
      .root = in.root,
      .db = in.db,
      .locate = assetcatalog::WorkspaceScopeLocation(in.root, in.media_dir, project),
      .project = project,
      .archived_file = std::move(archived),
      .cover = MediaCoverPreparation(in.media),
      .cover_scratch_dir = in.cover_scratch_dir,
  });
  // The library and its processor get the same storage object, so both work on the same root.
  auto local = std::make_shared<const service::assetstorage::Local>(in.root);
  library->ConfigureStorage(
      local, std::make_shared<assetcatalog::LocalProcessor>(local, MediaCoverPreparation(in.media),
                                                            in.cover_scratch_dir));
  return library;
}

Module NewModule(ModuleInputs in) {
  Module m;
  assetcatalog::ProjectLookup project = WorkspaceProjects(in.workspace);
  m.manager =
      assetcatalog::legacy::NewWorkspaceManager(in.workspace_dir, in.media_dir, project, in.db);
  // A library passed in is used as it stands; the other inputs named here matter only when one is
  // built.
  m.library = in.library ? std::move(in.library)
                         : NewLibrary({.root = in.workspace_dir,
                                       .media_dir = in.media_dir,
                                       .db = in.db,
                                       .workspace = in.workspace,
                                       .media = in.media,
                                       .cover_scratch_dir = in.cover_scratch_dir});

  // The facade gets its library before TaskMedia is built from it below.
  if (in.media) in.media->SetLibrary(m.library);
  // Has to come before the list service is copied into SectionCandidates and moved into the
  // creation service, so that both carry the resolver.
  if (in.list_assets) in.list_assets->SetCatalogResolver(gtasks::NoCatalogResolver());
  if (in.tasks) {
    if (in.media) {
      in.tasks->SetCatalogServices(gtasks::NoCatalogResolver(),
                                   std::make_shared<TaskMedia>(*in.media));
    }
    // Installed even without a media facade, unlike the catalog services above.
    in.tasks->SetDatabaseProjectResolver(gtasks::DatabaseProjectResolver(in.workspace));
  }
  if (in.list_assets) {
    // Copies the list service, which is why this precedes the next statement: that one moves it
    // out of the inputs.
    m.candidates = std::make_shared<SectionCandidates>(in.documents, *in.list_assets);
  }
  m.use = std::make_shared<const assetcatalog::assetuse::Service>(
      CreationService(project, in.media, m.library, in.documents, std::move(in.list_assets)));
  // Only carried through to the module; nothing above hands this storage to the library.
  m.storage = std::move(in.storage);
  return m;
}

}  // namespace pluvo::app::assets
