/*
 * Turns an episode's saved timeline into a draft folder on disk. ExportEpisode loads and decodes
 * the timeline, picks the clips, settles the root and the name, and only then has ShotsForClips
 * resolve each clip to a local file. Files may be leased, so their release functions gather in one
 * LeaseReleases object that outlives the writer's work. Facts stored with an asset travel beside
 * the shots, to the metadata reader given to the draft. SweepInterruptedExports works apart from
 * this and clears leftover temporary folders from the configured root.
 */
#include "services/server/internal/service/draftexport/service.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/jianyingdraft/draft.h"
#include "services/server/internal/service/draftexport/asset_metadata_reader.h"
#include "services/server/internal/service/draftexport/draft_names.h"
#include "services/server/internal/service/draftexport/drafts_root.h"
#include "services/server/internal/service/draftexport/episode_clips.h"

namespace pluvo::service::draftexport {
namespace {

namespace writer = ::pluvo::jianyingdraft;

// Every draft gets this rate, whatever the rate of its clips.
constexpr int kDraftFPS = 30;

struct Canvas {
  int width;
  int height;
};

// Only the trimmed text is compared: " 9:16 " gives 1080 by 1920, while an empty or unlisted ratio
// such as "4:3" falls through to 1920 by 1080.
Canvas CanvasSizeForAspectRatio(std::string_view aspect_ratio) {
  const std::string_view ratio = strings::TrimSpace(aspect_ratio);
  if (ratio == "1:1") return {1080, 1080};
  if (ratio == "9:16") return {1080, 1920};
  return {1920, 1080};
}

// The release functions of the file leases, run in the order taken once the export has
// ended, whichever way it ended.
class LeaseReleases {
 public:
  LeaseReleases() = default;
  // A copy would run every release a second time.
  LeaseReleases(const LeaseReleases&) = delete;
  LeaseReleases& operator=(const LeaseReleases&) = delete;
  ~LeaseReleases() {
    for (const std::function<void()>& release : releases_) {
      // Calling an empty function throws, and an exception leaving a destructor ends the process.
      if (release) release();
    }
  }
  void Add(std::function<void()> release) { releases_.push_back(std::move(release)); }

 private:
  std::vector<std::function<void()>> releases_;
};

// What the clips resolve to: one shot for each clip, in clip order. The metadata has entries only
// for assets with stored facts, and a file used by several clips has one entry.
struct ClipShots {
  std::vector<writer::Shot> shots;
  std::map<std::string, writer::VideoMetadata> stored_metadata;  // by file path
  bool remote = false;  // a leased file belongs to an asset in object storage
};

// An unknown asset, one the project may not use and one whose file cannot be had all give this
// same answer, so a caller cannot learn which it was.
Error AssetNotFound(const std::string& id) { return Errorf("%w: %s", ErrMediaAssetNotFound, id); }

// The local file of an asset; the cause of a failure stays in the log, the caller sees
// only that the asset cannot be found.
Result<std::string> LocalFile(const Context& ctx, const MediaStore& media,
                              const media::MediaAsset& asset, LeaseReleases& releases,
                              bool& remote) {
  // A placeholder error; both branches below replace it.
  Result<std::string> path = Error();
  if (media.LeasesFiles()) {
    Result<media::MediaFileLease> lease = media.AcquireFile(ctx, asset);
    if (lease.ok()) {
      // Handed over as soon as the lease exists, so that no later failure can leave it unreleased.
      releases.Add(std::move(lease->release));
      // Set but never cleared: one remote clip is enough to make the whole draft keep copies of
      // its media.
      if (asset.storage_kind == "s3" || asset.storage_kind == "oss") remote = true;
      path = std::move(lease->path);
    } else {
      path = lease.error();
    }
  } else {
    path = media.ServeFilePath(asset);
  }
  if (!path.ok()) {
    Log().Warn("jianying draft: media file unavailable",
               {{"asset_id", asset.id}, {"error", path.error()}});
    return AssetNotFound(asset.id);
  }
  return path;
}

// Takes each clip from URL to asset id, asset, permission, kind and at last file, so a clip
// refused by an earlier check takes no lease. The first failure ends the loop; leases of the clips
// before it stay in releases, which the caller owns.
Result<ClipShots> ShotsForClips(const Context& ctx, const MediaStore& media,
                                const std::string& project_id,
                                const std::vector<EpisodeClip>& clips, LeaseReleases& releases) {
  ClipShots out;
  for (const EpisodeClip& clip : clips) {
    // Cancellation is noticed between clips, before the next file is fetched.
    if (ctx.Done()) return ctx.Err();
    std::optional<std::string> id = MediaAssetIDFromURL(clip.video_url);
    if (!id) return Errorf("%w: %s", ErrUnsupportedMediaAssetURL, clip.video_url);
    PLUVO_ASSIGN_OR_RETURN(media::FoundMediaAsset got, media.Get(ctx, *id));
    if (!got.found) return AssetNotFound(*id);
    PLUVO_ASSIGN_OR_RETURN(bool usable, media.MayUse(ctx, project_id, got.asset));
    if (!usable) return AssetNotFound(*id);
    if (got.asset.kind != "video") {
      return Errorf("%w: media asset %s is not a video", ErrMediaAssetInvalid, *id);
    }
    PLUVO_ASSIGN_OR_RETURN(std::string path,
                           LocalFile(ctx, media, got.asset, releases, out.remote));
    if (std::optional<writer::VideoMetadata> stored = MetadataFromAsset(got.asset)) {
      // Keyed as the writer will ask: the absolute, cleaned path.
      Result<std::string> key = filepath::Abs(path);
      // If the path cannot be made absolute, it serves as the key unchanged.
      out.stored_metadata[key.ok() ? *key : path] = *stored;
    }
    // Zero for both means the whole file: a one second clip adds 1000000 microseconds. The path is
    // moved away here, so the metadata key has to be made first.
    out.shots.push_back({.path = std::move(path), .in = 0, .duration = 0});
  }
  return out;
}

}  // namespace

Result<media::MediaFileLease> MediaStore::AcquireFile(const Context&,
                                                      const media::MediaAsset& asset) const {
  // For stores that do not lease: the served path with a release that does nothing, so callers can
  // treat both kinds alike.
  PLUVO_ASSIGN_OR_RETURN(std::string path, ServeFilePath(asset));
  return media::MediaFileLease{std::move(path), [] {}};
}

Result<bool> MediaStore::MayUse(const Context& ctx, std::string_view project_id,
                                const media::MediaAsset& asset) const {
  // The null library stands for a store without one.
  return media::ProjectMayUseClipAsset(ctx, nullptr, project_id, asset.id, asset.project_id);
}

Service::Service(std::shared_ptr<const TimelineStore> timelines,
                 std::shared_ptr<const MediaStore> media,
                 std::shared_ptr<const SettingsStore> settings,
                 std::shared_ptr<const writer::MetadataReader> metadata_reader, WallClock now)
    : timelines_(std::move(timelines)),
      media_(std::move(media)),
      settings_(std::move(settings)),
      metadata_reader_(std::move(metadata_reader)),
      now_(std::move(now)) {
  // An empty function passed as the clock is replaced here, so now_ can be called without a check.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Service> NewService(std::shared_ptr<const TimelineStore> timelines,
                                    std::shared_ptr<const MediaStore> media,
                                    std::shared_ptr<const SettingsStore> settings,
                                    std::shared_ptr<const writer::MetadataReader> metadata_reader,
                                    WallClock now) {
  return std::make_shared<Service>(std::move(timelines), std::move(media), std::move(settings),
                                   std::move(metadata_reader), std::move(now));
}

int Service::SweepInterruptedExports(const Context& ctx, Time cutoff) const {
  Result<std::string> root = ResolveDraftsRoot(ctx, settings_.get(), "");
  if (!root.ok()) return 0;  // no root, or none that can be read: nothing was exported there
  // Both the name and the kind must match: a regular file with a temporary folder's name stays.
  const int removed = RemoveInterruptedWritesIn(*root, cutoff, &writer::IsTempDraftFolderName,
                                                TempEntryKind::kDirectories);
  if (removed > 0) {
    Log().Info("interrupted draft exports removed", {{"path", *root}, {"count", removed}});
  }
  return removed;
}

Result<ExportResponse> Service::ExportEpisode(const Context& ctx, std::string_view project_id,
                                              std::string_view document_id,
                                              std::string_view draft_name,
                                              std::string_view drafts_root, bool replace_existing,
                                              bool copy_media) const {
  // The trimmed ids are used from here on, for the timeline lookup and for the project check of
  // each asset.
  const std::string project = strings::TrimSpaceCopy(project_id);
  const std::string document = strings::TrimSpaceCopy(document_id);
  if (project.empty()) return Errorf("%w: projectId is required", ErrMediaAssetInvalid);
  if (document.empty()) return Errorf("%w: documentId is required", ErrTimelineNotFound);
  // Settings are not checked here, because ResolveDraftsRoot takes a null store and answers that
  // no root is configured.
  if (!timelines_) return Error("episode timeline store is unavailable");
  if (!media_) return Error("media asset store is unavailable");

  PLUVO_ASSIGN_OR_RETURN(std::optional<documents::EpisodeTimelineStateResponse> saved,
                         timelines_->GetEpisodeTimelineState(ctx, project, document));
  if (!saved) return ErrTimelineNotFound;
  PLUVO_ASSIGN_OR_RETURN(EpisodeForExport episode, DecodeEpisodeForExport(saved->episode.text()));
  const ClipSelection selection = ExportableVideoClips(episode);
  // This check and the root's come before any lease, so a request that fails on them fetches no
  // media.
  if (selection.clips.empty()) return ErrNothingToExport;
  PLUVO_ASSIGN_OR_RETURN(std::string root, ResolveDraftsRoot(ctx, settings_.get(), drafts_root));
  // Blank means made from the title and the clock. A given name is only cleaned: " a/b:c wide"
  // becomes "a b c wide", while " .. " becomes ".." and is left for the writer to refuse.
  const std::string name = strings::TrimSpace(draft_name).empty()
                               ? DefaultDraftName(episode.title, now_())
                               : SanitizeDraftName(draft_name);

  // Declared before the leases are taken: they are released on every way out below.
  LeaseReleases releases;
  PLUVO_ASSIGN_OR_RETURN(ClipShots shots,
                         ShotsForClips(ctx, *media_, project, selection.clips, releases));
  const Canvas canvas = CanvasSizeForAspectRatio(episode.aspect_ratio);
  // Only the metadata is moved out of shots; the shot list and the remote flag are still read
  // below.
  writer::Draft draft = writer::NewDraft({.name = name,
                                          .width = canvas.width,
                                          .height = canvas.height,
                                          .fps = kDraftFPS,
                                          .metadata_reader = std::make_shared<AssetMetadataReader>(
                                              metadata_reader_, std::move(shots.stored_metadata))});
  // The length of each shot is settled here, so a file whose metadata cannot be had fails before
  // the draft folder is written.
  PLUVO_TRY(draft.AddShotsContext(ctx, shots.shots));
  // A remote asset's lease is a local copy that ends with the export: the draft keeps its
  // own copy.
  PLUVO_ASSIGN_OR_RETURN(
      writer::ExportResult exported,
      draft.ExportContext(ctx, root, replace_existing, copy_media || shots.remote));
  // The name is the cleaned or generated one, not the request's text, and matches the last part of
  // the path.
  return ExportResponse{.draft_name = name,
                        .draft_path = exported.draft_path,
                        .duration_micros = exported.duration,
                        .shot_count = exported.shot_count,
                        .skipped_count = selection.skipped};
}

}  // namespace pluvo::service::draftexport
