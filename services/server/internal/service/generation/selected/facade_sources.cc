/*
 * Adapts the media facade and the document service to the two interfaces the selected-asset
 * operations read through. Each adapter holds its backing object and forwards calls to it. Media
 * records are rebuilt field by field as this package's own MediaAsset, while document answers pass
 * through unchanged. ForAccount asks the backing object for its account view and wraps that in a
 * new adapter, so account scoping is decided by the backing object and not here.
 */
#include "services/server/internal/service/generation/selected/facade_sources.h"

#include <string>
#include <utility>

namespace pluvo::service::generation::selected {
namespace {

// The record comes by value so that its strings can be moved out. A field added to both structs
// must be copied here too, or selections see its default.
MediaAsset SelectionAsset(media::MediaAsset a) {
  return MediaAsset{
      .id = std::move(a.id),
      .kind = std::move(a.kind),
      .filename = std::move(a.filename),
      .mime_type = std::move(a.mime_type),
      .size_bytes = a.size_bytes,
      .url = std::move(a.url),
      .source_url = std::move(a.source_url),
      .project_id = std::move(a.project_id),
      .storage_kind = std::move(a.storage_kind),
      .file_path = std::move(a.file_path),
      .duration_seconds = a.duration_seconds,
      .width = a.width,
      .height = a.height,
  };
}

// Keeps three outcomes apart: a failed read stays an error, a read without a match becomes a
// default value with found false, and only a found asset is converted.
Result<FoundMediaAsset> SelectionFound(Result<media::FoundMediaAsset> read) {
  if (!read.ok()) return read.error();
  if (!read->found) return FoundMediaAsset{};
  return FoundMediaAsset{.asset = SelectionAsset(std::move(read->asset)), .found = true};
}

class FacadeSelectionMedia : public SelectionMediaAssets {
 public:
  explicit FacadeSelectionMedia(media::MediaAssets media) : media_(std::move(media)) {}

  std::shared_ptr<SelectionMediaAssets> ForAccount(std::string_view account_id) const override {
    // The new adapter owns the facade view, so it may outlive the one it was made from.
    return std::make_shared<FacadeSelectionMedia>(media_.ForAccount(account_id));
  }
  Result<FoundMediaAsset> Get(std::string_view asset_id) const override {
    return SelectionFound(media_.Get(asset_id));
  }
  Result<FoundMediaAsset> GetForProject(std::string_view project_id,
                                        std::string_view asset_id) const override {
    return SelectionFound(media_.GetForProject(project_id, asset_id));
  }
  Result<MediaAsset> ImportReferenceURL(const Context& ctx, std::string_view project_id,
                                        std::string_view url,
                                        std::string_view title) const override {
    PLUVO_ASSIGN_OR_RETURN(media::MediaAsset imported,
                           media_.ImportReferenceURL(ctx, project_id, url, title));
    return SelectionAsset(std::move(imported));
  }

 private:
  media::MediaAssets media_;
};

class ServiceDocumentResources : public DocumentResourceSource {
 public:
  explicit ServiceDocumentResources(std::shared_ptr<const documents::Service> documents)
      : documents_(std::move(documents)) {}

  std::shared_ptr<DocumentResourceSource> ForAccount(std::string_view account_id) const override {
    return std::make_shared<ServiceDocumentResources>(documents_->ForAccount(account_id));
  }
  Result<documentrecords::WorkspaceDocumentResourcesResponse> ListWorkspaceDocumentResources(
      const Context& ctx, std::string_view project_id) const override {
    return documents_->ListWorkspaceDocumentResources(ctx, project_id);
  }

 private:
  std::shared_ptr<const documents::Service> documents_;
};

}  // namespace

std::shared_ptr<SelectionMediaAssets> MediaAssetsSelectionMedia(media::MediaAssets media) {
  return std::make_shared<FacadeSelectionMedia>(std::move(media));
}

std::shared_ptr<DocumentResourceSource> DocumentServiceResources(
    std::shared_ptr<const documents::Service> documents) {
  // ServiceDocumentResources dereferences its service without checking, so null is answered here
  // and callers test the returned pointer instead.
  if (!documents) return nullptr;
  return std::make_shared<ServiceDocumentResources>(std::move(documents));
}

}  // namespace pluvo::service::generation::selected
