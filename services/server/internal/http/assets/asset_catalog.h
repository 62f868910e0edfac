// AssetCatalog: the handlers of the asset library under /api/v1/asset-catalog and of
// POST /api/v1/projects/reopen. Every library route works on the database library; the
// older per-project file catalogs are never opened here. Without a library, reads answer
// "catalog record not found" and writes the library's read-only failure. Every failure
// goes through CatalogError.
//
//   AssetCatalog group = NewAssetCatalog({.library = library, .media = media, ...});
//   api.Get("/asset-catalog/assets", [group](auto& req, auto& w) { group.List(req, w); });
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/projects/reopen.h"

namespace pluvo::http::assets {

// The largest import body: the file's 200 MiB and room for the form around it.
inline constexpr size_t kMaxImportBodyBytes = 210763776;
inline constexpr char kFileTooLargeMessage[] = "文件超过大小限制";
inline constexpr char kLibraryUnavailableMessage[] = "素材库不可用";
inline constexpr char kAssetUseUnavailableMessage[] = "素材创作入口不可用";
inline constexpr char kDocumentMediaClosedMessage[] = "文档媒体写入暂未开放";

// (context, absolute directory) -> the project registered again from that directory.
using ReopenProjectFunc = std::function<Result<service::projects::ProjectReopenResult>(
    const Context& ctx, std::string_view directory)>;

// Each member may be absent; the routes then give their answers for a missing service.
struct AssetCatalogServices {
  std::shared_ptr<const service::assetcatalog::Library> library;
  // Only its presence matters: the library links assets to projects itself.
  std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use;
  std::shared_ptr<const service::media::MediaAssets> media;  // copy to a project
  ReopenProjectFunc reopen;
};

class AssetCatalog {
 public:
  explicit AssetCatalog(AssetCatalogServices services) : services_(std::move(services)) {}

  void ReopenProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Capabilities(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void List(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Selectable(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Entries(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Use(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Detail(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Analysis(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void LibraryContent(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void LibraryCover(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Update(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void RemoveLibraryProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Trash(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Move(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Restore(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Relink(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void CopyToProject(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Folders(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Layout(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void CreateFolder(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void RenameFolder(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void DeleteLibraryFolder(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Import(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Operation(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  enum class Access { kRead, kWrite };
  // Runs call when the library serves the request's view; otherwise answers the missing
  // library's refusal for the access, or the view's error. call answers itself.
  void LibraryRun(httpserver::Request& req, httpserver::ResponseWriter& w, Access access,
                  const std::function<void(const service::assetcatalog::Library& library,
                                           const std::string& project_id)>& call) const;
  void LibraryFile(httpserver::Request& req, httpserver::ResponseWriter& w, bool cover) const;
  void SetTrashed(httpserver::Request& req, httpserver::ResponseWriter& w, bool trashed) const;

  AssetCatalogServices services_;
};

[[nodiscard]] AssetCatalog NewAssetCatalog(AssetCatalogServices services);

// The project id a library route reads: the query parameter projectId, trimmed.
[[nodiscard]] std::string CatalogProjectID(const httpserver::Request& req);

}  // namespace pluvo::http::assets
