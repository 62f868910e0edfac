// The export's stores over the real services: the document service's saved timelines,
// the media facade (files leased, each account seeing only its own assets, the library's
// own ones usable where linked) and the
// settings service's drafts root. Each gives null without its service.
//
//   auto drafts = NewService(NewEpisodeTimelineStore(timelines), NewMediaAssetsStore(media),
//                            NewSettingsServiceStore(settings), reader);
#pragma once

#include <memory>

#include "services/server/internal/service/documents/episode_timelines.h"
#include "services/server/internal/service/draftexport/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::draftexport {

[[nodiscard]] std::shared_ptr<const TimelineStore> NewEpisodeTimelineStore(
    std::shared_ptr<const documents::EpisodeTimelines> timelines);
// The library's own assets are usable where linked to the project or by their account;
// without a library they are usable by any project.
[[nodiscard]] std::shared_ptr<const MediaStore> NewMediaAssetsStore(
    std::shared_ptr<const media::MediaAssets> media,
    std::shared_ptr<const assetcatalog::Library> library = nullptr);
[[nodiscard]] std::shared_ptr<const SettingsStore> NewSettingsServiceStore(
    std::shared_ptr<const settings::Settings> settings);

}  // namespace pluvo::service::draftexport
