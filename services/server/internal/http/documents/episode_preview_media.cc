// The episode preview's media store over the media facade: video assets found by id, the
// library's own ones admitted by their project links, and their local files leased until
// the preview has been sent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/documents/episode_preview.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/media/clip_assets.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::http::documents {
namespace {

// Callers hold a MediaAsset with only id, kind and project id, so the methods that need a file
// look the full record up again through Find instead of relying on an earlier Get.
class MediaAssetsPreviewStore final : public EpisodePreviewMediaStore {
 public:
  MediaAssetsPreviewStore(std::shared_ptr<const service::media::MediaAssets> media,
                          std::shared_ptr<const service::assetcatalog::Library> library)
      : media_(std::move(media)), library_(std::move(library)) {}

  Result<std::optional<MediaAsset>> Get(const Context& ctx, std::string_view id) const override {
    PLUVO_ASSIGN_OR_RETURN(service::media::FoundMediaAsset got, Find(ctx, id));
    if (!got.found) return std::nullopt;
    return MediaAsset{got.asset.id, got.asset.kind, got.asset.project_id};
  }

  // No request context reaches this method, so the lookup runs under a background context and does
  // not carry the request's account. AcquireFile is the variant that does.
  Result<std::string> ServeFilePath(const MediaAsset& asset) const override {
    PLUVO_ASSIGN_OR_RETURN(service::media::FoundMediaAsset got,
                           Find(Context::Background(), asset.id));
    if (!got.found) return Errorf("media asset %q was not found", asset.id);
    return media_->ServeFilePath(got.asset);
  }

  bool LeasesFiles() const override { return true; }

  // The asset may have gone since Get returned it, which is an error here, while Get reports the
  // same case as an empty optional. Lookup and lease both go through Scoped(ctx), so they see the
  // same account.
  Result<LeasedFile> AcquireFile(const Context& ctx, const MediaAsset& asset) const override {
    PLUVO_ASSIGN_OR_RETURN(service::media::FoundMediaAsset got, Find(ctx, asset.id));
    if (!got.found) return Errorf("media asset %q was not found", asset.id);
    PLUVO_ASSIGN_OR_RETURN(service::media::MediaFileLease lease,
                           Scoped(ctx).AcquireFile(ctx, got.asset));
    // Ownership of the lease passes to the caller, who has to call release once the file is no
    // longer read.
    return LeasedFile{std::move(lease.path), std::move(lease.release)};
  }

  // The raw library pointer can be null, because the factory below checks only the media facade.
  Result<bool> MayUse(const Context& ctx, std::string_view project_id,
                      const MediaAsset& asset) const override {
    return service::media::ProjectMayUseClipAsset(ctx, library_.get(), project_id, asset.id,
                                                  asset.project_id);
  }

 private:
  // A signed-in account sees only its own assets.
  service::media::MediaAssets Scoped(const Context& ctx) const {
    // The facade is returned by value: a copy of the shared one when the context names no account,
    // otherwise one bound to that account. The shared instance stays unchanged, so concurrent
    // requests cannot alter each other's scope.
    const std::string account = domain::AccountID(ctx);
    return account.empty() ? *media_ : media_->ForAccount(account);
  }
  Result<service::media::FoundMediaAsset> Find(const Context& ctx, std::string_view id) const {
    return Scoped(ctx).Get(id);
  }

  std::shared_ptr<const service::media::MediaAssets> media_;
  std::shared_ptr<const service::assetcatalog::Library> library_;
};

}  // namespace

std::shared_ptr<const EpisodePreviewMediaStore> NewMediaAssetsEpisodePreviewStore(
    std::shared_ptr<const service::media::MediaAssets> media,
    std::shared_ptr<const service::assetcatalog::Library> library) {
  // Without a facade there is no store at all, and callers must test the result for null before
  // using it.
  if (!media) return nullptr;
  return std::make_shared<MediaAssetsPreviewStore>(std::move(media), std::move(library));
}

}  // namespace pluvo::http::documents
