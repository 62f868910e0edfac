/*
 * Looks up media assets and turns them into file paths, streams, URLs or base64 text. A repository
 * row passes through FromRow, where AssetFilePath makes its relative paths absolute. Serving calls
 * then ask Managed whether library_ owns the asset: if so the library supplies the content,
 * otherwise StoredFilePath resolves links and accepts the file only under an allowed root. Copies
 * made by ForAccount share state_, with its mutex and tool settings, but carry their own account
 * scope, and a failed setup is kept in init_error_ for later lookups to return.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "packages/base/base64.h"
#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::media {
namespace {

// Caps one listing in both branches of ListWithOptions; no further page is requested, so later
// entries are left out.
constexpr int kListLimit = 200;

// A local file opened for reading as a stream.
class FileReader final : public assetstorage::Reader {
 public:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // A read interrupted by a signal moved no data and is simply tried again. Zero is passed on as
    // success and means end of file, which Base64Value relies on to stop.
    for (;;) {
      ssize_t n = read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SysError("read", "media asset file", errno);
    }
  }

 private:
  UniqueFd fd_;
};

// A library stream, closed when the reader goes.
class ClosingReader final : public assetstorage::Reader {
 public:
  explicit ClosingReader(std::unique_ptr<assetstorage::ReadCloser> inner)
      : inner_(std::move(inner)) {}
  // A destructor has no way to return an error, so the result of Close is dropped. inner_ is used
  // without a null test and must therefore be set.
  ~ClosingReader() override { (void)inner_->Close(); }
  Result<size_t> Read(char* buffer, size_t size) override { return inner_->Read(buffer, size); }

 private:
  std::unique_ptr<assetstorage::ReadCloser> inner_;
};

// Whether root (resolved through its links) holds path; a root that does not exist holds
// nothing.
Result<bool> PathWithinRoot(const std::string& path, std::string_view root_text) {
  // Only the root has its links resolved here, so path must already be absolute and resolved, as
  // StoredFilePath makes it. Otherwise the two could name the same place in different ways and
  // fail to match.
  std::string root = strings::TrimSpaceCopy(root_text);
  if (root.empty()) return false;
  Result<std::string> abs = filepath::Abs(root);
  if (!abs.ok()) return Errorf("resolving media asset root: %w", abs.error());
  struct stat st;
  // lstat looks at the entry itself, so a root that is a dangling link does not count as missing.
  // It goes on to EvalSymlinks and comes back as an error.
  if (lstat(abs->c_str(), &st) != 0 && errno == ENOENT) return false;
  Result<std::string> resolved = filepath::EvalSymlinks(*abs);
  if (!resolved.ok()) return Errorf("resolving media asset root links: %w", resolved.error());
  // With root /data/lib, the path /data/lib/a.png gives a.png and is inside, while
  // /data/other/a.png gives ../other/a.png and is outside.
  Result<std::string> rel = filepath::Rel(*resolved, path);
  if (!rel.ok()) return Errorf("checking media asset path containment: %w", rel.error());
  if (*rel == ".") return true;
  // The test is for ".." alone or "../" with its slash, so a file inside the root whose name
  // merely starts with two dots, such as "..cache", is still accepted.
  return !(strings::HasPrefix(*rel, "/") || *rel == ".." || strings::HasPrefix(*rel, "../"));
}

}  // namespace

// Setup errors are not returned but stored in init_error_, so the caller receives an object either
// way. An error passed in takes precedence over those found here.
MediaAssets MediaAssets::NewMediaAssetsFromRepository(
    std::shared_ptr<const repository::media::MediaAssetRepository> repo, std::string media_dir,
    std::string workspace_root,
    std::shared_ptr<repository::projects::WorkspaceRepository> workspace_repo, Error init_error,
    MediaTools tools) {
  MediaAssets m;
  std::string root = strings::TrimSpaceCopy(workspace_root);
  // Only a truly empty media_dir selects a default: "library" under the workspace when a root is
  // given, else "assets" under the user data directory.
  if (media_dir.empty()) {
    media_dir = !root.empty() ? filepath::Join(workspacepaths::ResolveWorkspaceDir(root), "library")
                              : filepath::Join(workspacepaths::DefaultUserDataDir(), "assets");
  }
  // The shared state is created before the early returns below, because accessors such as
  // FfmpegPath dereference state_ even on an object whose setup failed.
  m.state_ = std::make_shared<SharedState>();
  m.state_->ffmpeg_path = strings::TrimSpaceCopy(tools.ffmpeg_path);
  m.state_->ffmpeg_dir = strings::TrimSpaceCopy(tools.ffmpeg_dir);
  m.state_->image_previews = std::move(tools.image_previews);
  m.repo_ = std::move(repo);
  m.workspace_repo_ = std::move(workspace_repo);
  m.dir_ = std::move(media_dir);
  m.workspace_root_ = std::move(root);
  m.init_error_ = std::move(init_error);
  if (m.init_error_) return m;
  if (!m.repo_) {
    m.init_error_ = Errorf("media asset repository is nil");
    return m;
  }
  // Mode 0700 limits a newly created directory to its owner.
  if (Error err = MkdirAll(m.dir_, 0700)) {
    m.init_error_ = Errorf("creating media asset directory: %w", err);
  }
  return m;
}

// Copies the object and narrows its repositories to one account, while state_ stays shared so that
// the copies still lock the same mutex. account_scoped_ is set even for a blank id, so a missing
// account ends in an error instead of the wider unscoped view.
MediaAssets MediaAssets::ForAccount(std::string_view account_id) const {
  MediaAssets copy = *this;
  copy.account_id_ = strings::TrimSpaceCopy(account_id);
  copy.account_scoped_ = true;
  // An earlier setup error is kept, as it tells more than the missing account does.
  if (copy.account_id_.empty() && !copy.init_error_) {
    copy.init_error_ = domain::ErrCatalogRecordNotFound;
  }
  if (repo_) {
    copy.repo_ = std::make_shared<repository::media::MediaAssetRepository>(
        repo_->ForAccount(copy.account_id_));
  }
  if (workspace_repo_) {
    copy.workspace_repo_ = std::make_shared<repository::projects::WorkspaceRepository>(
        workspace_repo_->ForAccount(copy.account_id_));
  }
  return copy;
}

// Takes no lock, and ForAccount copies the pointer as it is at that moment. Set the library before
// making account copies or sharing the object between threads.
void MediaAssets::SetLibrary(std::shared_ptr<const assetcatalog::Library> library) {
  library_ = std::move(library);
}

// The reference points into the shared state, so it stays valid as long as some copy of this
// object holds that state.
const std::string& MediaAssets::FfmpegPath() const { return state_->ffmpeg_path; }
std::shared_ptr<imagepreview::Service> MediaAssets::ImagePreviews() const {
  return state_->image_previews;
}
const std::string& MediaAssets::FfmpegDir() const { return state_->ffmpeg_dir; }

// Library calls learn the account through the context. An unscoped object hands the context on as
// it came.
Context MediaAssets::LibraryContext(const Context& ctx) const {
  return account_scoped_ ? domain::WithAccount(ctx, account_id_) : ctx;
}

// A failed Supports call counts as false, so an error here sends readers to the repository path
// and makes SaveRemoteAssetWithOptions refuse the save.
bool MediaAssets::DatabaseProject(std::string_view project_id) const {
  if (strings::TrimSpace(project_id).empty() || !library_) return false;
  Result<bool> served = library_->Supports(LibraryContext(Context::Background()), project_id);
  return served.ok() && *served;
}

// Takes no lock itself, which lets Get and the other finders call it while they hold state_->mu. A
// row without a project is treated as having an empty project id.
MediaAsset MediaAssets::FromRow(const repository::assetcatalog::AssetModel& row) const {
  std::string project = row.project_id.value_or("");
  return MediaAssetFromModel(row, AssetFilePath(project, row.rel_path),
                             AssetFilePath(project, row.poster_rel_path));
}

Result<FoundMediaAsset> MediaAssets::Get(std::string_view id) const {
  if (init_error_) return init_error_;
  std::shared_lock lock(state_->mu);
  Result<repository::assetcatalog::AssetModel> row =
      repo_->GetMediaAsset(Context::Background(), id);
  if (!row.ok()) {
    // A missing row is a successful answer with found unset. Callers have to test found as well as
    // the error.
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return FoundMediaAsset{};
    return row.error();
  }
  return FoundMediaAsset{FromRow(*row), true};
}

// Get knows nothing of projects, so membership is checked afterwards: by the library for projects
// it serves, by the row's own project id for the others.
Result<FoundMediaAsset> MediaAssets::GetForProject(std::string_view project_id,
                                                   std::string_view id) const {
  PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, Get(id));
  if (!got.found) return got;
  if (DatabaseProject(project_id)) {
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record,
                           library_->Read(LibraryContext(Context::Background()), project_id, id));
    // A record that is not ready is reported as not found, though its row was loaded just above.
    if (record.status != "ready") return domain::ErrCatalogRecordNotFound;
    // The library has confirmed the asset for the requested project, so the result names that
    // project, whatever the row itself holds.
    got.asset.project_id = std::string(project_id);
    return got;
  }
  // An asset without a project may be read from another one. A row of "p1" asked for under "p2"
  // fails, while a row with an empty project id is returned.
  if (!got.asset.project_id.empty() && got.asset.project_id != project_id) {
    return ErrAssetNotInProject;
  }
  return got;
}

Result<std::vector<MediaAsset>> MediaAssets::List(std::string_view project_id) const {
  return ListWithOptions({.project_id = std::string(project_id), .project_only = false});
}

Result<std::vector<MediaAsset>> MediaAssets::ListWithOptions(
    const MediaAssetListOptions& options) const {
  if (init_error_) return init_error_;
  std::vector<MediaAsset> out;
  if (DatabaseProject(options.project_id)) {
    assetcatalog::QueryRequest query;
    query.limit = kListLimit;
    PLUVO_ASSIGN_OR_RETURN(
        assetcatalog::QueryPage page,
        library_->Query(LibraryContext(Context::Background()), options.project_id, query));
    // The query yields records, and Get loads the matching row for each. A row that is gone by
    // then is skipped, so the list can be shorter than the page.
    for (const auto& item : page.items) {
      PLUVO_ASSIGN_OR_RETURN(FoundMediaAsset got, Get(item.record.id));
      if (!got.found) continue;
      got.asset.project_id = options.project_id;
      out.push_back(std::move(got.asset));
    }
    return out;
  }
  // Locked only from here on, because the branch above calls Get, which takes the same mutex, and
  // one thread must not lock a shared mutex twice.
  std::shared_lock lock(state_->mu);
  PLUVO_ASSIGN_OR_RETURN(auto rows,
                         repo_->ListMediaAssetsForScope(Context::Background(), kListLimit,
                                                        options.project_id, !options.project_only));
  for (const auto& row : rows) out.push_back(FromRow(row));
  return out;
}

// Finds an asset with the same content in the same scope, and reports it only if that content can
// still be reached. A blank hash is a miss and runs no query.
Result<FoundMediaAsset> MediaAssets::FindByContentHashAndScope(
    std::string_view hash, std::string_view kind, const MediaAssetSaveOptions& options) const {
  if (init_error_) return init_error_;
  std::string h = strings::TrimSpaceCopy(hash);
  if (h.empty()) return FoundMediaAsset{};
  MediaAssetSaveOptions scope = NormalizeMediaAssetSaveOptions(options);
  // The lambda confines the lock to the query, so the library read and file checks below run
  // without it.
  Result<repository::assetcatalog::AssetModel> row = [&] {
    std::shared_lock lock(state_->mu);
    return repo_->FindMediaAssetByContentHashAndScope(Context::Background(), h, kind,
                                                      scope.project_id, scope.source);
  }();
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return FoundMediaAsset{};
    return row.error();
  }
  MediaAsset asset = FromRow(*row);
  // A ready, unarchived row without a relative path has no file of its own to check, so a library
  // read in the requested project takes the place of the disk check. An error from that read is
  // returned, not turned into a miss.
  if (row->rel_path.empty() && row->storage_status == "ready" && !row->archived && library_) {
    Result<domain::CatalogRecord> record =
        library_->Read(LibraryContext(Context::Background()), scope.project_id, row->id);
    if (!record.ok()) return record.error();
    return FoundMediaAsset{std::move(asset), true};
  }
  Result<std::string> path = ServeFilePathWithContext(Context::Background(), asset);
  struct stat st;
  // A row whose file fails the path checks or is gone from disk counts as a miss, so the caller
  // does not reuse an asset it cannot open.
  if (!path.ok() || asset.file_path.empty() || stat(asset.file_path.c_str(), &st) != 0) {
    return FoundMediaAsset{};
  }
  return FoundMediaAsset{std::move(asset), true};
}

// Unlike the content hash lookup, this one does not check that the file still exists. Trimming
// serves only the blank test; the repository gets the URL as given.
Result<FoundMediaAsset> MediaAssets::FindBySourceURL(std::string_view url) const {
  if (init_error_) return init_error_;
  if (strings::TrimSpace(url).empty()) return FoundMediaAsset{};
  std::shared_lock lock(state_->mu);
  Result<repository::assetcatalog::AssetModel> row =
      repo_->FindMediaAssetBySourceURL(Context::Background(), url);
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return FoundMediaAsset{};
    return row.error();
  }
  return FoundMediaAsset{FromRow(*row), true};
}

// Works like FindBySourceURL, but a match must also agree with the normalized project and source.
Result<FoundMediaAsset> MediaAssets::FindBySourceURLAndScope(
    std::string_view url, const MediaAssetSaveOptions& options) const {
  if (init_error_) return init_error_;
  if (strings::TrimSpace(url).empty()) return FoundMediaAsset{};
  MediaAssetSaveOptions scope = NormalizeMediaAssetSaveOptions(options);
  std::shared_lock lock(state_->mu);
  Result<repository::assetcatalog::AssetModel> row = repo_->FindMediaAssetBySourceURLAndScope(
      Context::Background(), url, scope.project_id, scope.source);
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return FoundMediaAsset{};
    return row.error();
  }
  return FoundMediaAsset{FromRow(*row), true};
}

// Account copies are refused before the repository is asked.
Result<std::string> MediaAssets::ProjectReferencePhysicalID(const Context& ctx,
                                                            std::string_view project_id,
                                                            std::string_view reference_id) const {
  if (account_scoped_) return domain::ErrAssetLibraryReadOnly;
  return repo_->ProjectReferencePhysicalID(ctx, project_id, reference_id);
}

// Tries locations in a fixed order: blank and absolute paths come back as they are, then the
// project directory, the hidden workspace folder and last the shared media directory. The result
// is only a joined path; StoredFilePath does the containment check.
std::string MediaAssets::AssetFilePath(std::string_view project_id,
                                       std::string_view rel_path) const {
  std::string rel = strings::TrimSpaceCopy(rel_path);
  if (rel.empty() || strings::HasPrefix(rel, "/")) return rel;
  if (!domain::CleanProjectID(project_id).empty()) {
    // If the project directory cannot be found the error is dropped and the path is built from the
    // shared locations below.
    Result<std::string> dir = ProjectDir(project_id);
    if (dir.ok() && !dir->empty()) return filepath::Join(*dir, rel);
  }
  std::string base = strings::TrimSpaceCopy(dir_);
  if (base.empty() && !workspace_root_.empty()) {
    base = filepath::Join(workspacepaths::ResolveWorkspaceDir(workspace_root_), "library");
  }
  constexpr std::string_view kHidden = ".quorvel-pluvo/";
  // These paths already start at the workspace root. With root /w, ".quorvel-pluvo/x.png" becomes
  // /w/.quorvel-pluvo/x.png; the bare prefix with nothing after it does not match.
  if (strings::HasPrefix(rel, kHidden) && rel.size() > kHidden.size() && !workspace_root_.empty()) {
    return filepath::Join(workspace_root_, rel);
  }
  if (base.empty()) base = filepath::Join(workspacepaths::DefaultUserDataDir(), "assets");
  // The base stands for the library folder itself, so the 8 characters of "library/" are cut. With
  // base /w/library, "library/a.png" gives /w/library/a.png and not /w/library/library/a.png.
  if (strings::HasPrefix(rel, "library/")) rel.erase(0, 8);
  return filepath::Join(base, rel);
}

// The workspace repository decides when there is one, and its errors do not fall back to the
// workspace root. Without it, id "p1" maps to projects/p1 under the resolved root.
Result<std::string> MediaAssets::ProjectDir(std::string_view project_id) const {
  std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return Errorf("project id is required");
  if (workspace_repo_) {
    Result<repository::projects::WorkspaceProjectModel> project =
        workspace_repo_->GetProject(Context::Background(), id);
    if (!project.ok()) {
      // Both kinds of not-found error become a plain message with nothing wrapped, so callers
      // cannot match the result with Is.
      if (Is(project.error(), sqldb::ErrRecordNotFound()) ||
          Is(project.error(), domain::ErrCatalogRecordNotFound)) {
        return Errorf("project %s was not found", id);
      }
      return project.error();
    }
    if (strings::TrimSpace(project->project_dir).empty()) {
      return Errorf("project %s has no project directory", id);
    }
    return workspacepaths::ResolveWorkspaceDir(project->project_dir);
  }
  if (!workspace_root_.empty()) {
    return filepath::Join(workspacepaths::ResolveWorkspaceDir(workspace_root_), "projects", id);
  }
  return Errorf("workspace root is required for project media");
}

// Collects the directories a stored file may lie in, without blanks or repeats. A project
// directory that cannot be resolved is left out, which narrows the set instead of failing.
std::vector<std::string> MediaAssets::AllowedRoots(const MediaAsset& asset) const {
  std::vector<std::string> roots;
  auto add = [&](std::string_view root) {
    std::string r = strings::TrimSpaceCopy(root);
    if (!r.empty() && std::find(roots.begin(), roots.end(), r) == roots.end()) {
      roots.push_back(std::move(r));
    }
  };
  add(dir_);
  add(workspace_root_);
  if (!strings::TrimSpace(asset.project_id).empty()) {
    Result<std::string> dir = ProjectDir(asset.project_id);
    if (dir.ok()) add(*dir);
  }
  return roots;
}

// Resolves links first and compares afterwards, so a link inside a root that leads elsewhere is
// judged by its target. The resolved path is returned, and callers should open that one, not the
// path in the asset.
Result<std::string> MediaAssets::StoredFilePath(const MediaAsset& asset, bool poster) const {
  // Row files sit outside any account's scope, so accounts never get them.
  if (account_scoped_) return domain::ErrCatalogRecordNotFound;
  const std::string& file = poster ? asset.poster_path : asset.file_path;
  std::string_view what = poster ? " poster" : "";
  if (strings::TrimSpace(file).empty()) {
    // Wrapping ENOENT lets a caller treat a missing poster like a missing file.
    if (poster)
      return Errorf("%w: media asset %s has no poster path", SysError("stat", "", ENOENT),
                    asset.id);
    return Errorf("media asset %s has no file path", asset.id);
  }
  Result<std::string> abs = filepath::Abs(file);
  if (!abs.ok()) return Errorf("resolving media asset%s path: %w", what, abs.error());
  Result<std::string> resolved = filepath::EvalSymlinks(*abs);
  if (!resolved.ok()) return Errorf("resolving media asset%s file: %w", what, resolved.error());
  // The first root that holds the file settles it. An error while checking a root ends the search,
  // even if a later root would have matched.
  for (const std::string& root : AllowedRoots(asset)) {
    PLUVO_ASSIGN_OR_RETURN(bool inside, PathWithinRoot(*resolved, root));
    if (inside) return *resolved;
  }
  return Errorf("media asset %s%s path is outside allowed roots", asset.id, what);
}

Result<std::string> MediaAssets::ServePosterFilePath(const MediaAsset& asset) const {
  return StoredFilePath(asset, /*poster=*/true);
}

// Goes straight to the stored file and skips the Managed question that ServeFilePathWithContext
// asks.
Result<std::string> MediaAssets::ArchivedLibraryFile(
    const Context& ctx, bool poster, const repository::assetcatalog::AssetModel& row) const {
  if (ctx.Done()) return ctx.Err();
  return StoredFilePath(FromRow(row), poster);
}

// Without a library, assets count as unmanaged and are served from their stored file. A failed
// lookup is returned as an error, so callers do not turn to the disk when ownership is unknown.
Result<bool> MediaAssets::Managed(const Context& ctx, const MediaAsset& asset) const {
  if (!library_) return false;
  return library_->IsManaged(LibraryContext(ctx), asset.id);
}

Result<std::string> MediaAssets::ServeFilePath(const MediaAsset& asset) const {
  return ServeFilePathWithContext(Context::Background(), asset);
}

Result<std::string> MediaAssets::ServeFilePathWithContext(const Context& ctx,
                                                          const MediaAsset& asset) const {
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(bool managed, Managed(ctx, asset));
  if (managed) return library_->File(LibraryContext(ctx), "", asset.id, /*poster=*/false);
  return StoredFilePath(asset);
}

// Gives both kinds of asset the same lease shape, so the caller can run the release callback
// without knowing where the file came from.
Result<MediaFileLease> MediaAssets::AcquireFile(const Context& ctx, const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(bool managed, Managed(ctx, asset));
  if (managed) {
    PLUVO_ASSIGN_OR_RETURN(assetcatalog::LibraryFileLease lease,
                           library_->AcquireFile(LibraryContext(ctx), "", asset.id, false));
    // The callback holds a share of the lease, which keeps it alive after this method returns.
    // Moving it into a shared_ptr also lets the callback be copied.
    auto held = std::make_shared<assetcatalog::LibraryFileLease>(std::move(lease));
    return MediaFileLease{held->Path(), [held] { held->Release(); }};
  }
  PLUVO_ASSIGN_OR_RETURN(std::string path, ServeFilePathWithContext(ctx, asset));
  return MediaFileLease{std::move(path), [] {}};
}

Result<std::unique_ptr<assetstorage::Reader>> MediaAssets::OpenContent(
    const Context& ctx, const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(bool managed, Managed(ctx, asset));
  if (managed) {
    PLUVO_ASSIGN_OR_RETURN(auto stream, library_->Open(LibraryContext(ctx), "", asset.id));
    return std::unique_ptr<assetstorage::Reader>(
        std::make_unique<ClosingReader>(std::move(stream)));
  }
  PLUVO_ASSIGN_OR_RETURN(std::string path, ServeFilePathWithContext(ctx, asset));
  // The path was resolved already, so its last part should not be a link; if it has become one
  // since, O_NOFOLLOW makes open fail. O_CLOEXEC keeps the descriptor out of programs started
  // later.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysError("open", path, errno);
  return std::unique_ptr<assetstorage::Reader>(std::make_unique<FileReader>(UniqueFd(fd)));
}

// An empty string with no error means there is no URL, because the library is absent or does not
// manage the asset.
Result<std::string> MediaAssets::AccessURL(const Context& ctx, bool cover,
                                           std::string_view content_type,
                                           std::string_view content_disposition,
                                           const MediaAsset& asset) const {
  if (!library_) return std::string();
  PLUVO_ASSIGN_OR_RETURN(bool managed, Managed(ctx, asset));
  if (!managed) return std::string();
  return library_->AccessURL(LibraryContext(ctx), "", asset.id, cover, content_type,
                             content_disposition);
}

Result<std::string> MediaAssets::Base64Value(const MediaAsset& asset) const {
  if (init_error_) return init_error_;
  PLUVO_ASSIGN_OR_RETURN(auto stream, OpenContent(Context::Background(), asset));
  // Read at most one byte past the limit, so an oversized file is never held whole.
  std::string bytes;
  char buffer[64 * 1024];
  // A file of exactly the limit is accepted: the loop runs once more, asks for one byte, gets zero
  // and stops.
  while (static_cast<int64_t>(bytes.size()) <= kMaxInlineContentBytes) {
    // If the limit were 100000, the first read would ask for 65536 bytes and, once filled, the
    // next for 34465, which makes 100001 at most.
    size_t want = static_cast<size_t>(std::min<int64_t>(
        sizeof buffer, kMaxInlineContentBytes + 1 - static_cast<int64_t>(bytes.size())));
    PLUVO_ASSIGN_OR_RETURN(size_t n, stream->Read(buffer, want));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxInlineContentBytes) {
    return ErrInlineContentTooLarge;
  }
  return EncodeBase64(bytes);
}

// Takes the size limit and the setup check from Base64Value. For a canonical type of image/png the
// text starts with "data:image/png;base64,".
Result<std::string> MediaAssets::DataURIValue(const MediaAsset& asset) const {
  PLUVO_ASSIGN_OR_RETURN(std::string encoded, Base64Value(asset));
  return "data:" + platform::fsutil::CanonicalMIMEType(asset.mime_type) + ";base64," + encoded;
}

}  // namespace pluvo::service::media
