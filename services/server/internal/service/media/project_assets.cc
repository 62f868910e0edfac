/*
 * Gives read access to the reference assets of a project: rows come from the repository, are
 * mapped to records with a URL and a file path, and can be served as a file or as a data URI.
 * Relative paths are resolved through the project's directory, which the registry supplies. Before
 * a file is served, its links are resolved and it must lie in the media directory or in that
 * project directory; the data URI takes the same route. A setup failure is kept in the object and
 * returned by List and Get. Updates and deletions are refused.
 */
#include "services/server/internal/service/media/project_assets.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <utility>

#include "packages/base/base64.h"
#include "packages/base/error.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::media {
namespace {

// Go's path-segment escaping: what is not unreserved or one of "$&+:=@" is %XX.
std::string EscapeProjectAssetSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up shift to an index of 0 to 15; a negative char would index
  // outside kHex.
  for (const unsigned char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F and becomes "%2F", so an id containing a slash still fills a
      // single path segment. Text in UTF-8 is escaped byte by byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string StringFromTime(const Time& t) {
  // An unset time becomes an empty string, so clients do not see a made-up date.
  return t.IsZero() ? std::string() : platform::timestamp::FormatRFC3339Nano(t);
}

// Whether the resolved file lies inside root, itself resolved; a root that does not exist
// holds nothing.
Result<bool> ProjectAssetWithinRoot(const std::string& file, const std::string& root) {
  Result<std::string> abs = filepath::Abs(root);
  if (!abs.ok()) return Errorf("resolving project asset root: %w", abs.error());
  struct stat st {};
  // lstat looks at the entry itself, so a root that is a dangling link is not taken as absent and
  // fails in the next step instead. Errors other than ENOENT also go on to that step.
  if (::lstat(abs->c_str(), &st) != 0 && errno == ENOENT) return false;
  // The file's links are already resolved, so the root's must be too; otherwise a root reached
  // through a link would seem not to contain its own files.
  Result<std::string> resolved = filepath::EvalSymlinks(*abs);
  if (!resolved.ok()) return Errorf("resolving project asset root links: %w", resolved.error());
  Result<std::string> rel = filepath::Rel(*resolved, file);
  if (!rel.ok()) return Errorf("checking project asset path containment: %w", rel.error());
  if (*rel == ".") return true;
  // With root /d/p, /d/p/a.png gives "a.png" and is inside, while /d/pq/a.png gives "../pq/a.png"
  // and is outside, which a plain prefix test on the paths would miss. Testing for "../" with its
  // slash keeps a file named "..x" inside.
  return !(*rel == ".." || strings::HasPrefix(*rel, "../") || strings::HasPrefix(*rel, "/"));
}

}  // namespace

// The result is never null: whatever goes wrong is stored in init_error_, so the caller gets an
// object whose List and Get report the problem.
std::shared_ptr<ProjectAssets> ProjectAssets::NewProjectAssetsFromRepository(
    std::shared_ptr<const repository::media::ProjectAssetRepository> repo, std::string media_dir,
    std::shared_ptr<const repository::projects::WorkspaceRepository> registry, Error init_error) {
  std::shared_ptr<ProjectAssets> s(new ProjectAssets());
  std::string dir = strings::TrimSpaceCopy(media_dir);
  if (dir.empty()) dir = filepath::Join(workspacepaths::DefaultUserDataDir(), "assets");
  s->repo_ = std::move(repo);
  s->registry_ = std::move(registry);
  s->media_dir_ = std::move(dir);
  s->init_error_ = std::move(init_error);
  // An error handed in by the caller takes precedence, and no directory is created in that case.
  if (s->init_error_) return s;
  if (!s->repo_) {
    s->init_error_ = Error("project asset repository is nil");
    return s;
  }
  // Creates missing parents as well; mode 0700 limits the new directories to the owning user.
  if (Error err = MkdirAll(s->media_dir_, 0700)) {
    s->init_error_ = Errorf("creating project asset directory: %w", err);
  }
  return s;
}

// Returns an empty string when the directory cannot be determined: a blank id, no registry, a
// failed lookup or a blank stored directory. Lookup errors are not passed on, so callers must
// treat empty as "no project directory".
std::string ProjectAssets::ProjectDir(const Context& ctx, std::string_view project_id) const {
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty() || !registry_) return "";
  Result<repository::projects::WorkspaceProjectModel> row = registry_->GetProject(ctx, id);
  if (!row.ok() || strings::TrimSpace(row->project_dir).empty()) return "";
  return workspacepaths::ResolveWorkspaceDir(row->project_dir);
}

ProjectAssetRecord ProjectAssets::FromRow(
    const Context& ctx, const repository::media::ProjectReferenceAssetModel& row) const {
  ProjectAssetRecord r;
  r.id = row.id;
  r.project_id = row.project_id;
  r.kind = row.asset.kind;
  r.filename = row.asset.filename;
  r.mime_type = platform::fsutil::CanonicalMIMEType(row.asset.mime_type);
  r.size_bytes = row.asset.size_bytes;
  r.storage_status = row.asset.storage_status;
  // Both ids are escaped separately, so neither can add a segment or a query to the URL.
  r.url = "/api/v1/projects/" + EscapeProjectAssetSegment(row.project_id) + "/assets/" +
          EscapeProjectAssetSegment(row.id) + "/content";
  r.parent_id = strings::TrimSpaceCopy(row.parent_id.value_or(""));
  r.folder_id = strings::TrimSpaceCopy(row.folder_id.value_or(""));
  r.sort_order = row.sort_order;
  r.width = row.asset.width;
  r.height = row.asset.height;
  r.palette_color = row.asset.palette_color;
  r.palette_version = row.asset.palette_version;
  r.created_at = StringFromTime(row.created_at);
  r.updated_at = StringFromTime(row.updated_at);
  std::string path = strings::TrimSpaceCopy(row.asset.rel_path);
  // An absolute path is kept. A relative one is joined to the project directory, so "refs/a.png"
  // under /w/p becomes /w/p/refs/a.png; if that directory is unknown, the path stays relative.
  if (!path.empty() && !strings::HasPrefix(path, "/")) {
    const std::string dir = ProjectDir(ctx, row.project_id);
    if (!dir.empty()) path = filepath::Join(dir, path);
  }
  r.file_path = path;
  r.download_path = path;
  return r;
}

Result<std::vector<ProjectAssetRecord>> ProjectAssets::List(const Context& ctx,
                                                            std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return Error("project id is required");
  Result<std::vector<repository::media::ProjectReferenceAssetModel>> rows = [&] {
    std::unique_lock lock(mu_);
    return repo_->ListProjectAssets(ctx, id);
  }();
  if (!rows.ok()) return rows.error();
  std::vector<ProjectAssetRecord> out;
  out.reserve(rows->size());
  // Mapping runs after the lock is released, since each relative path costs a registry lookup.
  for (const auto& row : *rows) out.push_back(FromRow(ctx, row));
  return out;
}

Result<FoundProjectAsset> ProjectAssets::Get(const Context& ctx, std::string_view project_id,
                                             std::string_view asset_id) const {
  if (init_error_) return init_error_;
  const std::string id = domain::CleanProjectID(project_id);
  if (id.empty()) return Error("project id is required");
  const std::string asset = strings::TrimSpaceCopy(asset_id);
  if (asset.empty()) return Error("asset id is required");
  Result<repository::media::ProjectReferenceAssetModel> row = [&] {
    std::shared_lock lock(mu_);
    return repo_->GetProjectAsset(ctx, id, asset);
  }();
  if (!row.ok()) {
    // A missing row is a successful result with nothing found; other database errors are returned
    // as errors.
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return FoundProjectAsset{};
    return row.error();
  }
  return FoundProjectAsset{FromRow(ctx, *row), true};
}

Result<std::string> ProjectAssets::ServeFilePath(const ProjectAssetRecord& record) const {
  const std::string path = strings::TrimSpaceCopy(record.file_path);
  if (path.empty()) return Errorf("project asset %s has no file path", record.id);
  Result<std::string> abs = filepath::Abs(path);
  if (!abs.ok()) return Errorf("resolving project asset path: %w", abs.error());
  // The file must exist for this to succeed, and the checks below then compare its real location
  // instead of a link's.
  Result<std::string> resolved = filepath::EvalSymlinks(*abs);
  if (!resolved.ok()) return Errorf("resolving project asset file: %w", resolved.error());
  std::vector<std::string> roots;
  // The project directory is looked up again from the record's project id, without a caller's
  // deadline, because this method takes no context.
  for (std::string root :
       {strings::TrimSpaceCopy(media_dir_),
        strings::TrimSpaceCopy(ProjectDir(Context::Background(), record.project_id))}) {
    // Blank roots are dropped, so an unknown project directory leaves just the media directory,
    // and two equal roots are checked once.
    if (!root.empty() && (roots.empty() || roots.front() != root)) roots.push_back(root);
  }
  for (const std::string& root : roots) {
    // A root that does not exist just counts as not containing the file, but any other failure
    // ends the search, even if a later root would match.
    PLUVO_ASSIGN_OR_RETURN(bool inside, ProjectAssetWithinRoot(*resolved, root));
    // Returns the resolved path that was checked, not the one in the record, so callers open that
    // same location.
    if (inside) return *resolved;
  }
  return Errorf("project asset %s path is outside allowed roots", record.id);
}

Result<std::string> ProjectAssets::DataURIValue(const ProjectAssetRecord& record) const {
  PLUVO_ASSIGN_OR_RETURN(std::string path, ServeFilePath(record));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("reading project asset file: %w", SysError("open", path, errno));
  // Read at most one byte past the limit, so an oversized file is never held whole.
  std::string bytes;
  char buffer[64 * 1024];
  // With "<=", a file of exactly the limit gets one more read, which tells its end apart from a
  // further byte.
  while (static_cast<int64_t>(bytes.size()) <= kMaxInlineContentBytes) {
    in.read(buffer, sizeof buffer);
    if (in.bad()) return Errorf("reading project asset file: %w", SysError("read", path, EIO));
    // The last read is usually short and sets the end flag, so its bytes are appended before that
    // flag is tested.
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxInlineContentBytes) return ErrInlineContentTooLarge;
  std::string type = platform::fsutil::CanonicalMIMEType(record.mime_type);
  // A data URI without a type would be read as text/plain, so unknown content is labelled as
  // generic binary.
  if (type.empty()) type = "application/octet-stream";
  return "data:" + type + ";base64," + EncodeBase64(bytes);
}

Result<FoundProjectAsset> ProjectAssets::Update(std::string_view, std::string_view,
                                                const ProjectAssetUpdateRequest&) const {
  // Refused whatever the arguments are, and without consulting init_error_ or the repository.
  return domain::ErrAssetLibraryReadOnly;
}

Result<bool> ProjectAssets::Delete(std::string_view, std::string_view) const {
  return domain::ErrAssetLibraryReadOnly;
}

}  // namespace pluvo::service::media
