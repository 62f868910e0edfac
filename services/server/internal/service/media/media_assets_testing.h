// Test access to the facade's download guard (lets a test admit its loopback server) and
// to its video metadata enrichment and poster locks. Only tests include this; no setting reaches
// it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::media {

struct MediaAssetsTestAccess {
  // The metadata enrichment of a video record: probe, poster, removal of the old one.
  static MediaAsset EnrichVideoMetadata(const MediaAssets& media, MediaAsset asset) {
    return media.EnrichVideoMetadataWithContext(Context::Background(), "2026-01-02T03:04:05Z",
                                                std::move(asset));
  }
  // Assets with a holder or a waiter of their poster lock.
  static size_t PosterLockCount(const MediaAssets& media) {
    std::lock_guard<std::mutex> guard(media.state_->poster_locks_mu);
    return media.state_->poster_locks.size();
  }
  static void AdmitDownloadAddresses(MediaAssets& media,
                                     std::function<bool(std::string_view)> admit) {
    media.state_->download_guard.admit = std::move(admit);
  }
};

}  // namespace pluvo::service::media
