#include "services/server/internal/app/workspace_library.h"

#include <string_view>
#include <utility>

#include "services/server/internal/service/assetcatalog/scope_location.h"

namespace pluvo::app {

service::assetcatalog::CoverPreparation MediaCoverPreparation(
    std::shared_ptr<const service::media::MediaAssets> media) {
  return [media = std::move(media)](const Context& ctx, const std::string& source,
                                    const std::string& kind, const std::string& cover) {
    return media->PrepareLibraryCover(ctx, source, kind, cover);
  };
}

std::shared_ptr<service::assetcatalog::Library> NewWorkspaceLibrary(
    const ApplicationAssembly& assembly, std::shared_ptr<const service::media::MediaAssets> media) {
  std::shared_ptr<repository::projects::WorkspaceRepository> projects =
      assembly.workspace_repos.workspace;
  service::assetcatalog::ProjectLookup project =
      [projects](const Context& ctx, std::string_view id) { return projects->GetProject(ctx, id); };
  const std::string& root = assembly.workspace_paths.root;
  return std::make_shared<service::assetcatalog::Library>(service::assetcatalog::LibraryOptions{
      .root = root,
      .db = assembly.databases ? assembly.databases->workspace_db : nullptr,
      .locate = service::assetcatalog::WorkspaceScopeLocation(root, assembly.media_dir, project),
      .project = project,
      .archived_file =
          [media](const Context& ctx, bool poster,
                  const repository::assetcatalog::AssetModel& row) {
            return media->ArchivedLibraryFile(ctx, poster, row);
          },
      .cover = MediaCoverPreparation(media),
      .cover_scratch_dir = assembly.workspace_paths.CoverScratchDir(),
  });
}

}  // namespace pluvo::app
