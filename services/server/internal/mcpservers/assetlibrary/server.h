// The asset library MCP server "quorvel_pluvo_asset_library": an agent run searches,
// browses, reads and previews the unified asset library in project or global scope, links
// library assets to its project for generation, and imports files from its own working
// directories. Folder and asset changes reach a library that refuses them as read-only.
//
// The server keeps no state between calls: every tool re-checks the run (Authorize),
// resolves the scope and works on the library bound to that scope. Failures leave a tool
// as one fixed agent-facing text; the library's own texts, paths and ids never do.
//
//   assetlibrary::Options options{.library = library, .project_id = "p1", .session_id = "s1",
//                                 .authorize = run_check};
//   PLUVO_ASSIGN_OR_RETURN(auto server, assetlibrary::NewServer(std::move(options), "http"));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/assetlibrary/tools.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::assetcatalog::assetuse {
struct Service;
}  // namespace pluvo::service::assetcatalog::assetuse
namespace pluvo::service::media {
class MediaAssets;
}  // namespace pluvo::service::media
namespace pluvo::service::imagepreview {
class Service;
}  // namespace pluvo::service::imagepreview

namespace pluvo::mcpservers::assetlibrary {

// The largest preview handed to the model, in bytes and in pixels on either side.
inline constexpr int64_t kMaxPreviewBytes = 2 * 1024 * 1024;
inline constexpr int kMaxPreviewDimension = 1280;

struct Options {
  // The unified library; absent: the catalog is unavailable.
  std::shared_ptr<const service::assetcatalog::Library> library;
  // The write check of the documents, called with the server's project before each write;
  // absent skips it.
  std::function<Error(const Context& ctx, std::string_view project_id)> require_write;
  std::string project_id;  // empty on a global server
  std::string session_id;
  // Must be present for use_assets, which works through the media facade.
  std::shared_ptr<const service::assetcatalog::assetuse::Service> use;
  std::shared_ptr<const service::media::MediaAssets> media;
  std::shared_ptr<service::imagepreview::Service> previews;
  // Proves that the run the server was built for is still the session's active run; absent
  // means no run.
  std::function<Error(const Context& ctx)> authorize;
  // The directories an import may read.
  std::function<Result<service::assetcatalog::LocalImportSource>(const Context& ctx)> import_source;
};

// The tools' operations over the options.
class Server final : public AssetLibraryServices {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}

  Result<AssetBrowseOutput> BrowseAssetLibrary(const Context& ctx,
                                               AssetBrowseInput in) const override;
  Result<AssetFolderOutput> CreateAssetFolder(const Context& ctx,
                                              AssetFolderCreateInput in) const override;
  Result<AssetGetOutput> GetAsset(const Context& ctx, AssetGetInput in) const override;
  Result<AssetImportOutput> ImportAssets(const Context& ctx, AssetImportInput in) const override;
  Result<AssetMutationOutput> MoveAssets(const Context& ctx, AssetMoveInput in) const override;
  Result<AssetPreview> PreviewAsset(const Context& ctx, AssetPreviewInput in) const override;
  Result<AssetSearchOutput> SearchAssets(const Context& ctx, AssetSearchInput in) const override;
  Result<AssetFolderOutput> UpdateAssetFolder(const Context& ctx,
                                              AssetFolderUpdateInput in) const override;
  Result<AssetMutationOutput> UpdateAssets(const Context& ctx, AssetUpdateInput in) const override;
  Result<AssetUseOutput> UseAssets(const Context& ctx, AssetUseInput in) const override;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The derived id under which a write reaches the library: "mcp-asset-" and the SHA-256 of
// session, project, scope, kind and the caller's operation id joined by "/".
[[nodiscard]] Result<std::string> DeriveOperationID(std::string_view session_id,
                                                    std::string_view project_id,
                                                    std::string_view scope, std::string_view kind,
                                                    std::string_view operation_id);

// The one agent-facing text of a failure of the library, the media facade or the context.
[[nodiscard]] std::string ToolErrorText(const Error& err);

// The server over the options, announced with the project and transport label.
[[nodiscard]] Result<std::shared_ptr<pluvo::mcp::sdk::Server>> NewServer(
    Options options, std::string_view transport);

}  // namespace pluvo::mcpservers::assetlibrary
