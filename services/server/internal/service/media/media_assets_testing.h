// Test access to the facade's download guard: lets a test admit its loopback server. Only
// tests include this; no setting reaches it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::media {

struct MediaAssetsTestAccess {
  static void AdmitDownloadAddresses(MediaAssets& media,
                                     std::function<bool(std::string_view)> admit) {
    media.state_->download_guard.admit = std::move(admit);
  }
};

}  // namespace pluvo::service::media
