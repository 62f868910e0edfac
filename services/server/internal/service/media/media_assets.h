// MediaAssets: the one facade through which generation, documents, agents and tools save,
// find, read, lease and serve media. Records come from library_assets rows; every save
// goes through the attached asset Library's upload, and assets the library manages are
// served and leased by it. A copy made with ForAccount sees and writes only that
// account's assets.
//
//   auto media = media::MediaAssets::NewMediaAssetsFromRepository(
//       repo, "", root, projects, {}, {.ffmpeg_path = ffmpeg, .image_previews = previews});
//   media.SetLibrary(library);
//   PLUVO_ASSIGN_OR_RETURN(media::MediaAsset a,
//                          media.SaveBase64WithContext(ctx, "image", "", payload, "", opts));
//
// Copies share one state; attach the library before requests arrive, then any thread may
// call it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/platform/previewwork/previewwork.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"
#include "services/server/internal/service/assetstorage/stream.h"
#include "services/server/internal/service/media/asset_analysis.h"
#include "services/server/internal/service/media/background_jobs.h"
#include "services/server/internal/service/media/download_guard.h"
#include "services/server/internal/service/media/media_asset.h"
#include "services/server/internal/service/media/video_frames.h"

namespace pluvo::service::imagepreview {
class Service;
}  // namespace pluvo::service::imagepreview

namespace pluvo::service::media {

// The most bytes handed out inline (base64, data URIs) and accepted in one save.
inline constexpr int64_t kMaxInlineContentBytes = 200ll * 1024 * 1024;
// Four thirds of the inline limit plus a padded quantum.
inline constexpr int64_t kMaxBase64PayloadChars = 279620270;

inline const Error ErrAssetNotInProject = Sentinel("素材不属于当前项目", ErrorKind::kDenied);
inline const Error ErrInlineContentTooLarge =
    Sentinel("asset exceeds inline content limit", ErrorKind::kInvalidInput);
inline const Error ErrAssetTooLarge = Sentinel("素材超过大小限制", ErrorKind::kInvalidInput);
inline const Error ErrInvalidDataURI = Sentinel("invalid data URI", ErrorKind::kInvalidInput);
inline const Error ErrUnsupportedMediaKind =
    Sentinel("only image, video, audio, and text assets are supported", ErrorKind::kInvalidInput);
inline const Error ErrInvalidMediaURL = Sentinel("invalid media URL", ErrorKind::kInvalidInput);
inline const Error ErrMediaDownloadFailed = Sentinel("生成素材下载失败", ErrorKind::kUnavailable);
inline const Error ErrMediaDownloadStatus = Sentinel("媒体下载失败", ErrorKind::kUnavailable);

// A found asset; found false with no error means nothing matched.
struct FoundMediaAsset {
  MediaAsset asset;
  bool found = false;
};

// A local file of an asset for as long as the caller holds it.
struct MediaFileLease {
  std::string path;
  std::function<void()> release;  // never empty
};

// Where PrewarmPreviews stopped: the cursor of the next call, the rows it listed, and the
// context's error when it ended early.
struct PreviewWarmup {
  std::string last_id;
  int count = 0;
  Error err;
};

// The request of EnsureProjectLocalAsset; its fields are accepted and not used.
using ProjectCopyRequest = domain::ProjectAssetCopyRequest;

// One file part of a multipart upload.
class UploadedFilePart {
 public:
  virtual ~UploadedFilePart() = default;
  virtual std::string Filename() const = 0;
  virtual std::string ContentType() const = 0;  // the part's Content-Type header
  [[nodiscard]] virtual Result<std::unique_ptr<assetstorage::ReadCloser>> Open() = 0;
};

// The tools behind video posters, frames and facts (ffmpeg: the path, else looked up in the
// directory, else on PATH), and the image thumbnail service behind image thumbnails and
// palettes; without the service those image features are skipped.
struct MediaTools {
  std::string ffmpeg_path;
  std::string ffmpeg_dir;
  std::shared_ptr<imagepreview::Service> image_previews;
};

class MediaAssets {
 public:
  // Media directory: media_dir, else <resolved workspace root>/library, else the user data
  // directory's "assets". Without a repository the facade fails every read.
  [[nodiscard]] static MediaAssets NewMediaAssetsFromRepository(
      std::shared_ptr<const repository::media::MediaAssetRepository> repo, std::string media_dir,
      std::string workspace_root,
      std::shared_ptr<repository::projects::WorkspaceRepository> workspace_repo, Error init_error,
      MediaTools tools = {});

  // A copy that sees only the account's assets; an empty account sees nothing.
  [[nodiscard]] MediaAssets ForAccount(std::string_view account_id) const;

  // The library is made from the facade, so it is attached after construction.
  void SetLibrary(std::shared_ptr<const assetcatalog::Library> library);
  bool HasLibrary() const { return library_ != nullptr; }
  const std::string& WorkspaceRoot() const { return workspace_root_; }
  const std::string& MediaDir() const { return dir_; }
  const std::string& FfmpegPath() const;
  const std::string& FfmpegDir() const;
  std::shared_ptr<imagepreview::Service> ImagePreviews() const;

  // Reads.
  [[nodiscard]] Result<FoundMediaAsset> Get(std::string_view id) const;
  [[nodiscard]] Result<FoundMediaAsset> GetForProject(std::string_view project_id,
                                                      std::string_view id) const;
  [[nodiscard]] Result<std::vector<MediaAsset>> List(std::string_view project_id) const;
  [[nodiscard]] Result<std::vector<MediaAsset>> ListWithOptions(
      const MediaAssetListOptions& options) const;
  [[nodiscard]] Result<FoundMediaAsset> FindByContentHashAndScope(
      std::string_view hash, std::string_view kind, const MediaAssetSaveOptions& options) const;
  [[nodiscard]] Result<FoundMediaAsset> FindBySourceURL(std::string_view url) const;
  [[nodiscard]] Result<FoundMediaAsset> FindBySourceURLAndScope(
      std::string_view url, const MediaAssetSaveOptions& options) const;
  [[nodiscard]] Result<std::string> ProjectReferencePhysicalID(const Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view reference_id) const;

  // Paths and content.
  [[nodiscard]] std::string AssetFilePath(std::string_view project_id,
                                          std::string_view rel_path) const;
  [[nodiscard]] Result<std::string> ServeFilePath(const MediaAsset& asset) const;
  [[nodiscard]] Result<std::string> ServeFilePathWithContext(const Context& ctx,
                                                             const MediaAsset& asset) const;
  // The stored poster of a row-served asset; a missing one tests as ErrNotExist.
  [[nodiscard]] Result<std::string> ServePosterFilePath(const MediaAsset& asset) const;
  // The library's hook for archived rows: their content (or poster) file.
  [[nodiscard]] Result<std::string> ArchivedLibraryFile(
      const Context& ctx, bool poster, const repository::assetcatalog::AssetModel& row) const;
  [[nodiscard]] Result<MediaFileLease> AcquireFile(const Context& ctx,
                                                   const MediaAsset& asset) const;
  [[nodiscard]] Result<std::unique_ptr<assetstorage::Reader>> OpenContent(
      const Context& ctx, const MediaAsset& asset) const;
  [[nodiscard]] Result<std::string> AccessURL(const Context& ctx, bool cover,
                                              std::string_view content_type,
                                              std::string_view content_disposition,
                                              const MediaAsset& asset) const;
  [[nodiscard]] Result<std::string> Base64Value(const MediaAsset& asset) const;
  [[nodiscard]] Result<std::string> DataURIValue(const MediaAsset& asset) const;

  // Saves; each ends in one library upload.
  [[nodiscard]] Result<MediaAsset> SaveReader(const Context& ctx, assetstorage::Reader& body,
                                              std::string_view filename, std::string_view mime_type,
                                              std::string_view source_url) const;
  [[nodiscard]] Result<MediaAsset> SaveReaderWithOptions(
      const Context& ctx, assetstorage::Reader& body, std::string_view kind,
      std::string_view mime_type, std::string_view source_url,
      const MediaAssetSaveOptions& options) const;
  [[nodiscard]] Result<MediaAsset> SaveBase64(std::string_view kind, std::string_view mime_type,
                                              std::string_view payload, std::string_view source_url,
                                              std::string_view project_id) const;
  [[nodiscard]] Result<MediaAsset> SaveBase64WithOptions(
      std::string_view kind, std::string_view mime_type, std::string_view payload,
      std::string_view source_url, const MediaAssetSaveOptions& options) const;
  [[nodiscard]] Result<MediaAsset> SaveBase64WithContext(
      const Context& ctx, std::string_view kind, std::string_view mime_type,
      std::string_view payload, std::string_view source_url,
      const MediaAssetSaveOptions& options) const;
  [[nodiscard]] Result<MediaAsset> SaveTextWithOptions(std::string_view body,
                                                       std::string_view filename,
                                                       std::string_view source_url,
                                                       const MediaAssetSaveOptions& options) const;
  // Bytes of a supported kind; an empty or octet-stream type is sniffed from the bytes.
  [[nodiscard]] Result<MediaAsset> SaveBytesForProject(
      std::string_view bytes, std::string_view filename, std::string_view mime_type,
      std::string_view source_url, std::string_view project_id, std::string_view source) const;
  [[nodiscard]] Result<MediaAsset> SaveMultipartFile(UploadedFilePart& part,
                                                     std::string_view project_id) const;
  [[nodiscard]] Result<MediaAsset> SaveMultipartFileWithOptions(
      UploadedFilePart& part, std::string_view source_url,
      const MediaAssetSaveOptions& options) const;
  // A spool for an upload's bytes, staged where the library keeps its files, so that a
  // part written into it as it arrives is written once; the library's read-only failure
  // without a library.
  [[nodiscard]] Result<std::unique_ptr<assetcatalog::UploadSpool>> NewUploadSpool() const;
  // Saves what the spool received as SaveMultipartFileWithOptions saves a file part of
  // that name and Content-Type.
  [[nodiscard]] Result<MediaAsset> SaveSpooledFileWithOptions(
      assetcatalog::UploadSpool& spool, std::string_view filename, std::string_view content_type,
      std::string_view source_url, const MediaAssetSaveOptions& options) const;
  // Downloads through the guarded client, within 120 seconds, into a library-served
  // project.
  [[nodiscard]] Result<MediaAsset> SaveRemoteAsset(const Context& ctx, std::string_view kind,
                                                   std::string_view url,
                                                   std::string_view project_id) const;
  [[nodiscard]] Result<MediaAsset> SaveRemoteAssetWithOptions(
      const Context& ctx, std::string_view kind, std::string_view url,
      const MediaAssetSaveOptions& options) const;

  // Video posters, frames and warm-up. A poster is extracted once per asset at a time,
  // kept in the poster cache and extracted again only when older than the content.
  [[nodiscard]] Result<std::string> EnsurePosterFilePath(const Context& ctx,
                                                         std::string_view asset_id) const;
  [[nodiscard]] Result<MediaFileLease> AcquirePosterFile(const Context& ctx,
                                                         std::string_view asset_id) const;
  // Removes what a kill left of the poster writes in the workspace's poster cache and in
  // those of the projects in its projects directory; called once as the process starts.
  void RemoveInterruptedPosterWrites() const;
  // Keeps storage cleanup away from the workspace's poster cache until released.
  [[nodiscard]] Result<std::function<void()>> BorrowPosterCache(const Context& ctx) const;
  // The frame saved as a new PNG image of the project.
  [[nodiscard]] Result<MediaAsset> CaptureVideoFrame(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view asset_id,
                                                     const VideoFrameRequest& request) const;
  // Posters and thumbnails of up to limit library rows after after_id, as background work.
  [[nodiscard]] PreviewWarmup PrewarmPreviews(const Context& ctx, std::string_view after_id,
                                              int limit) const;
  // Ends and joins the work every copy left running after its answer (the thumbnails of new
  // posters); later such work is skipped. Called when the server stops, before the image
  // preview service and the caches go away.
  void CloseBackgroundWork() const;

  // Asset analysis. The size, duration, colours and modification time of a ready record's
  // file ("local", "s3" or "oss"), cached per asset while the file is unchanged; at most
  // two run at once in the process. A file that changes meanwhile is
  // "file changed during analysis" around ErrCatalogConflict.
  [[nodiscard]] Result<AssetAnalysis> AnalyzeCatalogAsset(
      const Context& ctx, const domain::CatalogRecord& record) const;
  // The library's cover preparation: the facts of a local source file and a JPEG cover
  // written at cover_path, which must not exist yet.
  [[nodiscard]] Result<domain::CatalogMediaInfo> PrepareLibraryCover(
      const Context& ctx, const std::string& source_path, const std::string& kind,
      const std::string& cover_path) const;

  // Makes the asset usable by the project: links a library asset, or checks a row-served
  // one.
  [[nodiscard]] Result<MediaAsset> EnsureProjectLocalAsset(const Context& ctx,
                                                           std::string_view project_id,
                                                           std::string_view asset_id,
                                                           const ProjectCopyRequest& request) const;
  [[nodiscard]] Result<FoundMediaAsset> UpdateFilename(std::string_view asset_id,
                                                       std::string_view filename) const;
  // Refused: the library keeps its assets.
  [[nodiscard]] Result<bool> Delete(std::string_view asset_id) const;
  [[nodiscard]] Result<MediaAsset> ImportReferenceURL(const Context& ctx, std::string_view a,
                                                      std::string_view b, std::string_view c) const;
  [[nodiscard]] Result<MediaAsset> SaveLinkedAssetWithOptions(
      std::string_view url, std::string_view filename, std::string_view mime_type,
      const MediaAssetSaveOptions& options) const;

 private:
  friend struct MediaAssetsTestAccess;

  struct PosterLock;
  struct SharedState {
    std::shared_mutex mu;
    // Fixed at construction.
    std::string ffmpeg_path;
    std::string ffmpeg_dir;
    std::shared_ptr<imagepreview::Service> image_previews;
    DownloadGuard download_guard;
    // A pool of its own, apart from the image thumbnails'.
    platform::previewwork::Slots poster_slots{2, 1};
    std::mutex poster_locks_mu;
    std::map<std::string, std::shared_ptr<PosterLock>, std::less<>> poster_locks;
    // The failures of content file versions the tools could not make a poster from, oldest
    // first: a broken video fails at once instead of running the tools again on every
    // request.
    std::mutex poster_failures_mu;
    std::map<std::string, Error, std::less<>> poster_failures;
    std::deque<std::string> poster_failure_order;
    // Asset analysis: two at a time, and the cache by asset id (analysis_mu guards only
    // the map, never an analysis).
    std::mutex analysis_slots_mu;
    std::condition_variable analysis_slots_cv;
    int analyses_running = 0;
    std::mutex analysis_mu;
    std::map<std::string, CachedAssetAnalysis, std::less<>> analyses;
    // The thumbnails of new posters, rendered after the poster's answer. Last, so that it
    // closes first.
    BackgroundJobs poster_thumbnails{4};
  };

  MediaAssets() = default;
  // The context a library call runs on: with this copy's account when scoped.
  Context LibraryContext(const Context& ctx) const;
  bool DatabaseProject(std::string_view project_id) const;
  MediaAsset FromRow(const repository::assetcatalog::AssetModel& row) const;
  Result<std::string> ProjectDir(std::string_view project_id) const;
  std::vector<std::string> AllowedRoots(const MediaAsset& asset) const;
  // The confined file of a row-served asset (or its poster).
  Result<std::string> StoredFilePath(const MediaAsset& asset, bool poster = false) const;
  Result<bool> Managed(const Context& ctx, const MediaAsset& asset) const;
  // Video posters (video_posters.cc).
  std::pair<std::string, std::string> ToolPaths() const;
  Result<std::string> VideoPosterCacheDir(const MediaAsset& asset) const;
  Result<std::string> ExpectedVideoPosterPath(const MediaAsset& asset) const;
  Result<std::string> VideoPosterPath(const MediaAsset& asset) const;
  // ffmpeg's poster frame at seek in a new staged file beside the poster, which the caller
  // publishes or removes; Publish renames it into place (and removes it when that fails).
  Result<std::string> StageVideoPoster(const Context& ctx, const std::string& seek,
                                       const MediaAsset& asset) const;
  Result<std::string> PublishVideoPoster(const std::string& staged, const MediaAsset& asset) const;
  Result<std::string> ExtractVideoPoster(const Context& ctx, double duration,
                                         const MediaAsset& asset) const;
  MediaAsset EnrichVideoMetadataWithContext(const Context& ctx, std::string_view now,
                                            MediaAsset asset) const;
  // The enrichment's work on asset; its error is what the asset records as failed. A caller
  // who waits for the poster has its frame extracted beside the probe (video_posters.cc).
  // With a failure version, a failure that is the file's own is remembered for it the moment
  // a tool fails, before anything else of the run ends.
  Error EnrichVideoMetadata(const Context& ctx, std::string_view now, MediaAsset& asset,
                            bool awaited = false, const std::string& failure_version = "") const;
  // EnsurePosterFilePath for a caller who waits for it, or for the warm-up.
  Result<std::string> EnsurePoster(const Context& ctx, std::string_view asset_id,
                                   bool awaited) const;
  // The remembered poster failure of the asset's content file as it is now, if any.
  Error KnownPosterFailure(const Context& ctx, const MediaAsset& asset) const;
  // Remembers the failure of a file's tools as the asset's poster failure and wakes the
  // callers who wait for the asset's poster lock; the remembered error.
  Error RememberPosterFailure(const std::string& version, const std::string& asset_id,
                              const Error& failed) const;
  Error RememberedPosterFailure(const std::string& version) const;
  // The extraction part of EnsurePoster: the poster's path, and whether this call made it.
  struct PosterFound {
    std::string path;
    bool extracted = false;
  };
  Result<PosterFound> FindOrExtractPoster(const Context& ctx, std::string_view asset_id,
                                          bool awaited) const;
  // Renders a new poster's thumbnail (the video's thumbnail) into the image thumbnail cache:
  // inline for the warm-up, which waits anyway, else on the runner after the answer.
  void WarmPosterThumbnail(const Context& ctx, const std::string& poster, bool awaited) const;
  Result<std::string> CachedVideoPoster(const Context& ctx, const MediaAsset& asset) const;
  // The asset's poster lock; a caller who waits for it ends with the failure remembered for
  // the file version meanwhile instead.
  Result<std::function<void()>> LockPoster(const Context& ctx, const std::string& asset_id,
                                           const std::string& version) const;
  // Whether path may go as an outdated poster: a regular *.poster.jpg file in one of the
  // poster cache directories. Rows name poster paths, and a row may hold any path.
  bool RemovablePoster(const std::string& path, const MediaAsset& asset) const;

  // Takes one of the two analysis slots until the release runs, or the context's error.
  Result<std::function<void()>> AcquireAnalysisSlot(const Context& ctx) const;

  Result<MediaAsset> SaveLibrary(const Context& ctx, assetstorage::Reader& body,
                                 std::string_view name, std::string_view mime_type,
                                 std::string_view source_url,
                                 const MediaAssetSaveOptions& options) const;
  // SaveLibrary with the library's upload call given: (library, context, project, request).
  using LibraryUploadFunc = std::function<Result<domain::CatalogRecord>(
      const assetcatalog::Library& library, const Context& ctx, std::string_view project_id,
      const assetcatalog::ImportRequest& request)>;
  Result<MediaAsset> SaveLibraryWith(const Context& ctx, std::string_view name,
                                     std::string_view mime_type, std::string_view source_url,
                                     const MediaAssetSaveOptions& options,
                                     const LibraryUploadFunc& upload) const;

  std::shared_ptr<SharedState> state_;
  std::string account_id_;
  bool account_scoped_ = false;
  std::shared_ptr<const assetcatalog::Library> library_;
  std::shared_ptr<const repository::media::MediaAssetRepository> repo_;
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace_repo_;
  std::string dir_;
  std::string workspace_root_;
  Error init_error_;
};

}  // namespace pluvo::service::media
