// The local media processor: the preparation hook runs on a local file of the source and
// writes the cover into a private temporary directory, from which it is stored.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetstorage/acquire.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetcatalog {
namespace {

// A "pluvo-cover-" directory of the scratch directory (or of the system temporary
// directory), removed whole with its owner.
class CoverDir {
 public:
  static Result<CoverDir> Make(const std::string& scratch_dir) {
    std::filesystem::path base = scratch_dir;
    if (base.empty()) {
      std::error_code ec;
      base = std::filesystem::temp_directory_path(ec);
      if (ec) base = "/tmp";
    } else {
      PLUVO_TRY(MkdirAll(scratch_dir, 0700));
      // The start-up sweep removes what is left here: a link would lead both elsewhere.
      struct stat st {};
      if (::lstat(scratch_dir.c_str(), &st) != 0) return SysError("lstat", scratch_dir, errno);
      if (!S_ISDIR(st.st_mode)) return SysError("mkdtemp", scratch_dir, ENOTDIR);
    }
    std::string pattern = (base / (std::string(kCoverScratchPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
    return CoverDir(std::move(pattern));
  }
  CoverDir(CoverDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  CoverDir& operator=(CoverDir&&) = delete;
  ~CoverDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit CoverDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Result<Processed> LocalProcessor::Process(const Context& ctx, const ProcessSource& source,
                                          const domain::AssetObject& cover) const {
  if (!prepare_ || !store_) return ErrLocalProcessorUnavailable;
  PLUVO_ASSIGN_OR_RETURN(assetstorage::AssetLease lease,
                         assetstorage::Acquire(ctx, *store_, source.file));
  PLUVO_ASSIGN_OR_RETURN(CoverDir dir, CoverDir::Make(scratch_dir_));
  const std::string cover_path = dir.path() + "/cover.jpg";
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogMediaInfo info,
                         prepare_(ctx, lease.Path(), source.kind, cover_path));

  UniqueFd fd(::open(cover_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return SysError("open", cover_path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", cover_path, errno);
  assetstorage::FileReader body(std::move(fd));
  PLUVO_TRY(store_->Put(ctx, cover, body, st.st_size, "image/jpeg"));
  return Processed{std::move(info), cover};
}

}  // namespace pluvo::service::assetcatalog
