// The asset library tool family: the ten tools of the asset library server, registered
// from one table over the operations of AssetLibraryServices. use_assets is registered only
// on a project server; preview_asset shapes its own result (the output as text, then the
// preview as an image item).
//
//   auto family = std::make_shared<assetlibrary::Family>(services);
//   mcp::server::NewAssetLibraryServer(family, {.project_id = "p1", .transport = "http"});
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/mcpservers/assetlibrary/tool_records.h"

namespace pluvo::mcpservers::assetlibrary {

// The operations the tools call; each fails with the agent-facing text of its failure.
class AssetLibraryServices {
 public:
  virtual ~AssetLibraryServices() = default;
  virtual Result<AssetBrowseOutput> BrowseAssetLibrary(const Context& ctx,
                                                       AssetBrowseInput in) const = 0;
  virtual Result<AssetFolderOutput> CreateAssetFolder(const Context& ctx,
                                                      AssetFolderCreateInput in) const = 0;
  virtual Result<AssetGetOutput> GetAsset(const Context& ctx, AssetGetInput in) const = 0;
  virtual Result<AssetImportOutput> ImportAssets(const Context& ctx, AssetImportInput in) const = 0;
  virtual Result<AssetMutationOutput> MoveAssets(const Context& ctx, AssetMoveInput in) const = 0;
  virtual Result<AssetPreview> PreviewAsset(const Context& ctx, AssetPreviewInput in) const = 0;
  virtual Result<AssetSearchOutput> SearchAssets(const Context& ctx, AssetSearchInput in) const = 0;
  virtual Result<AssetFolderOutput> UpdateAssetFolder(const Context& ctx,
                                                      AssetFolderUpdateInput in) const = 0;
  virtual Result<AssetMutationOutput> UpdateAssets(const Context& ctx,
                                                   AssetUpdateInput in) const = 0;
  virtual Result<AssetUseOutput> UseAssets(const Context& ctx, AssetUseInput in) const = 0;
};

// The table's rows, in registration order.
extern const mcp::ToolDefinition kImportAssets;
extern const mcp::ToolDefinition kSearchAssets;
extern const mcp::ToolDefinition kBrowseAssetLibrary;
extern const mcp::ToolDefinition kGetAsset;
extern const mcp::ToolDefinition kPreviewAsset;
extern const mcp::ToolDefinition kUseAssets;
extern const mcp::ToolDefinition kCreateAssetFolder;
extern const mcp::ToolDefinition kUpdateAssetFolder;
extern const mcp::ToolDefinition kUpdateAssets;
extern const mcp::ToolDefinition kMoveAssets;

// Adds the tools to server in table order; use_assets only when with_use is true. registered
// is told each name.
void Register(mcp::sdk::Server& server, std::shared_ptr<const AssetLibraryServices> services,
              bool with_use, const mcp::ToolRegistered& registered);

// The family the server constructor registers: its flag says the server has a project.
class Family : public mcp::server::ToolFamily {
 public:
  explicit Family(std::shared_ptr<const AssetLibraryServices> services)
      : services_(std::move(services)) {}
  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override;

 private:
  std::shared_ptr<const AssetLibraryServices> services_;
};

}  // namespace pluvo::mcpservers::assetlibrary
