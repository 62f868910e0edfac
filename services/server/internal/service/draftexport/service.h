// Service: the JianYing export of one episode. It reads the episode's saved timeline, keeps
// the ready clips of its video track in start order, leases the local file of each clip's
// video asset and hands the files as whole shots to the draft writer, which writes the
// draft folder below the configured drafts root. The leases are held until the folder is
// complete or the export has failed.
//
//   Service drafts(timelines, media, settings, std::make_shared<FFProbeReader>("", bin_dir));
//   PLUVO_ASSIGN_OR_RETURN(ExportResponse done,
//       drafts.ExportEpisode(ctx, "p1", "doc-1", "", "", /*replace=*/false, /*copy=*/false));
//
// Keeps no state between calls; any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/jianyingdraft/metadata_reader.h"
#include "services/server/internal/service/documents/episode_timeline_records.h"
#include "services/server/internal/service/draftexport/errors.h"
#include "services/server/internal/service/draftexport/records.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/settings/records.h"

namespace pluvo::service::draftexport {

// The saved timelines of episode documents (the document service's).
class TimelineStore {
 public:
  virtual ~TimelineStore() = default;
  // nullopt when nothing is saved for the document.
  [[nodiscard]] virtual Result<std::optional<documents::EpisodeTimelineStateResponse>>
  GetEpisodeTimelineState(const Context& ctx, std::string_view project_id,
                          std::string_view document_id) const = 0;
};

// The media assets behind clip URLs (the media facade's).
class MediaStore {
 public:
  virtual ~MediaStore() = default;
  [[nodiscard]] virtual Result<media::FoundMediaAsset> Get(const Context& ctx,
                                                           std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::string> ServeFilePath(const media::MediaAsset& asset) const = 0;
  // Stores that lease their files (remote ones into a local copy) answer true and give
  // AcquireFile, which the export uses instead of ServeFilePath.
  virtual bool LeasesFiles() const { return false; }
  [[nodiscard]] virtual Result<media::MediaFileLease> AcquireFile(
      const Context& ctx, const media::MediaAsset& asset) const;
  // Whether the project may use the asset: never one naming another project; one naming
  // none as the store's library decides (stores without one admit it).
  [[nodiscard]] virtual Result<bool> MayUse(const Context& ctx, std::string_view project_id,
                                            const media::MediaAsset& asset) const;
};

// The configured drafts root (the settings service's).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  [[nodiscard]] virtual Result<settings::JianyingDraftSettings> GetJianyingDraftSettings(
      const Context& ctx) const = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Service {
 public:
  // settings may be null (no root is configured then); now null is the system clock.
  Service(std::shared_ptr<const TimelineStore> timelines, std::shared_ptr<const MediaStore> media,
          std::shared_ptr<const SettingsStore> settings,
          std::shared_ptr<const jianyingdraft::MetadataReader> metadata_reader,
          WallClock now = nullptr);

  // Failures test as the errors of errors.h, the settings service's unavailable store,
  // the writer's ErrDraftExists, or are internal. A drafts_root that is not blank must
  // be the configured root or lie below it.
  [[nodiscard]] Result<ExportResponse> ExportEpisode(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view document_id,
                                                     std::string_view draft_name,
                                                     std::string_view drafts_root,
                                                     bool replace_existing, bool copy_media) const;

  // Removes from the configured drafts root the temporary folders of exports that a kill
  // cut short, last changed before cutoff; nothing without a configured root. At start,
  // before any export of this process. Gives how many went.
  int SweepInterruptedExports(const Context& ctx, Time cutoff) const;

 private:
  std::shared_ptr<const TimelineStore> timelines_;
  std::shared_ptr<const MediaStore> media_;
  std::shared_ptr<const SettingsStore> settings_;
  std::shared_ptr<const jianyingdraft::MetadataReader> metadata_reader_;
  WallClock now_;
};

[[nodiscard]] std::shared_ptr<Service> NewService(
    std::shared_ptr<const TimelineStore> timelines, std::shared_ptr<const MediaStore> media,
    std::shared_ptr<const SettingsStore> settings,
    std::shared_ptr<const jianyingdraft::MetadataReader> metadata_reader, WallClock now = nullptr);

}  // namespace pluvo::service::draftexport
