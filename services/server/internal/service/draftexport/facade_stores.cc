/*
 * Connects the export's three store interfaces to the timelines, media and settings services. The
 * adapters hold their services by shared pointer and remember nothing between calls: the timeline
 * and media ones read the account from the context on each lookup and narrow the service to it,
 * while the settings one passes the call straight on. The classes are private to this unit, so
 * callers get them through the factories at the end. Those turn a null service into a null store,
 * which is why the methods use their service without checking it.
 */
#include "services/server/internal/service/draftexport/facade_stores.h"

#include <string>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/media/clip_assets.h"

namespace pluvo::service::draftexport {
namespace {

class EpisodeTimelineStore final : public TimelineStore {
 public:
  explicit EpisodeTimelineStore(std::shared_ptr<const documents::EpisodeTimelines> timelines)
      : timelines_(std::move(timelines)) {}
  Result<std::optional<documents::EpisodeTimelineStateResponse>> GetEpisodeTimelineState(
      const Context& ctx, std::string_view project_id,
      std::string_view document_id) const override {
    const std::string account = domain::AccountID(ctx);
    // An empty account id selects the service as it was handed in; otherwise the lookup goes
    // through a view made for that account.
    if (account.empty()) return timelines_->GetEpisodeTimelineState(ctx, project_id, document_id);
    return timelines_->ForAccount(account).GetEpisodeTimelineState(ctx, project_id, document_id);
  }

 private:
  std::shared_ptr<const documents::EpisodeTimelines> timelines_;
};

class MediaAssetsStore final : public MediaStore {
 public:
  MediaAssetsStore(std::shared_ptr<const media::MediaAssets> media,
                   std::shared_ptr<const assetcatalog::Library> library)
      : media_(std::move(media)), library_(std::move(library)) {}

  Result<media::FoundMediaAsset> Get(const Context& ctx, std::string_view id) const override {
    return Scoped(ctx).Get(id);
  }
  Result<std::string> ServeFilePath(const media::MediaAsset& asset) const override {
    // There is no context here, so the account cannot narrow this call; the asset should be one
    // that Get returned. The export itself takes AcquireFile, since LeasesFiles is true.
    return media_->ServeFilePath(asset);
  }
  bool LeasesFiles() const override { return true; }
  Result<media::MediaFileLease> AcquireFile(const Context& ctx,
                                            const media::MediaAsset& asset) const override {
    return Scoped(ctx).AcquireFile(ctx, asset);
  }
  Result<bool> MayUse(const Context& ctx, std::string_view project_id,
                      const media::MediaAsset& asset) const override {
    // The library is lent for this call only and may be null.
    return media::ProjectMayUseClipAsset(ctx, library_.get(), project_id, asset.id,
                                         asset.project_id);
  }

 private:
  // A signed-in account sees only its own assets.
  media::MediaAssets Scoped(const Context& ctx) const {
    const std::string account = domain::AccountID(ctx);
    // Both branches give a value, so the unscoped case copies the facade.
    return account.empty() ? *media_ : media_->ForAccount(account);
  }

  std::shared_ptr<const media::MediaAssets> media_;
  std::shared_ptr<const assetcatalog::Library> library_;
};

class SettingsServiceStore final : public SettingsStore {
 public:
  explicit SettingsServiceStore(std::shared_ptr<const settings::Settings> settings)
      : settings_(std::move(settings)) {}
  Result<settings::JianyingDraftSettings> GetJianyingDraftSettings(
      const Context& ctx) const override {
    return settings_->GetJianyingDraftSettings(ctx);
  }

 private:
  std::shared_ptr<const settings::Settings> settings_;
};

}  // namespace

std::shared_ptr<const TimelineStore> NewEpisodeTimelineStore(
    std::shared_ptr<const documents::EpisodeTimelines> timelines) {
  // ExportEpisode recognises the null store and fails with an error instead of calling it.
  if (!timelines) return nullptr;
  return std::make_shared<EpisodeTimelineStore>(std::move(timelines));
}

std::shared_ptr<const MediaStore> NewMediaAssetsStore(
    std::shared_ptr<const media::MediaAssets> media,
    std::shared_ptr<const assetcatalog::Library> library) {
  // Only the media service is required; a null library is passed on as it is.
  if (!media) return nullptr;
  return std::make_shared<MediaAssetsStore>(std::move(media), std::move(library));
}

std::shared_ptr<const SettingsStore> NewSettingsServiceStore(
    std::shared_ptr<const settings::Settings> settings) {
  if (!settings) return nullptr;
  return std::make_shared<SettingsServiceStore>(std::move(settings));
}

}  // namespace pluvo::service::draftexport
