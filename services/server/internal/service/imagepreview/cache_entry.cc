/*
 * Names, reads and writes the files of a cache entry. CacheKey hashes what a thumbnail depends on,
 * ThumbnailPath turns the key into a path, and PalettePath derives the sidecar's path from that
 * one. Both writers take the same course: a temporary file in the target's own directory, mode
 * 0600, write, fsync, close, rename, then a sync of the directory. TempFile removes the file on a
 * return before Keep. The thumbnail has to be published before its palette, since PublishThumbnail
 * creates the shard directory and WriteCachedPalette does not.
 */
#include "services/server/internal/service/imagepreview/cache_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"

namespace pluvo::service::imagepreview::internal {
namespace {

// TempFile::Create and IsCacheTempName share these four constants, so a changed prefix or suffix
// is recognised at once, but files left under the former names no longer are.
constexpr std::string_view kThumbnailTempPrefix = ".thumbnail-";
constexpr std::string_view kThumbnailTempSuffix = ".jpg";
constexpr std::string_view kPaletteTempPrefix = ".palette-";
constexpr std::string_view kPaletteTempSuffix = ".json";

// A temporary file made by mkstemps in dir, removed unless Keep was called.
class TempFile {
 public:
  // mkostemps replaces the six X in place, so it needs a writable buffer and the length of what
  // follows them: 4 for ".jpg", 5 for ".json". Using the target's directory keeps the later rename
  // within one filesystem, where it is atomic.
  static pluvo::Result<TempFile> Create(const std::string& dir, std::string_view prefix,
                                        std::string_view suffix) {
    TempFile temp;
    temp.path_ = filepath::Join(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
    int fd = ::mkostemps(temp.path_.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      // No file was made, so the destructor must find an empty path and unlink nothing.
      temp.path_.clear();
      return SysError("create", dir, code);
    }
    temp.fd_.reset(fd);
    return temp;
  }
  TempFile() = default;
  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = default;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // path_ stays set, so after a failed close the destructor still unlinks the file.
  Error Close() {
    if (fd_.Close() != 0) return SysError("close", path_, errno);
    return Error();
  }
  // Call it once the rename has succeeded: the temporary name is gone by then, and the empty path
  // tells the destructor to leave it alone.
  void Keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

std::string CacheKey(std::string_view source_path, int64_t size, int64_t mtime_ns,
                     int max_dimension, int jpeg_quality) {
  // A path that contains a newline stays unambiguous: the recipe before it is constant and the
  // four numbers after it hold no newline.
  return crypto::Sha256Hex(Sprintf("%s\n%s\n%d\n%d\n%d\n%d", kCacheRecipe, source_path, size,
                                   mtime_ns, max_dimension, jpeg_quality));
}

std::string ThumbnailPath(const std::string& cache_dir, const std::string& key) {
  // The first two hex digits pick one of 256 subdirectories, which keeps each directory small. The
  // key "3fa9..." lands in "3f/3fa9....jpg".
  return filepath::Join(cache_dir, key.substr(0, 2), key + ".jpg");
}

std::string PalettePath(const std::string& thumbnail_path) {
  return thumbnail_path + ".palette.json";
}

bool CachedFileValid(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<Palette> ReadCachedPalette(const std::string& thumbnail_path) {
  std::string path = PalettePath(thumbnail_path);
  // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps a FIFO there from
  // stalling the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // A sidecar is one short line; anything longer is not one of ours.
  char buffer[512];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  // A full buffer counts as too long, so 511 bytes is the longest sidecar accepted. Empty files
  // and read errors end here as well.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buffer) return std::nullopt;
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object and fails the next test.
  nlohmann::json doc = nlohmann::json::parse(buffer, buffer + n, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto color = doc.find("color");
  auto version = doc.find("version");
  auto width = doc.find("width");
  auto height = doc.find("height");
  if (color == doc.end() || !color->is_string() || version == doc.end() ||
      !version->is_number_integer() || width == doc.end() || !width->is_number_integer() ||
      height == doc.end() || !height->is_number_integer()) {
    return std::nullopt;
  }
  Palette palette;
  palette.color = color->get<std::string>();
  // Taken as 64 bits and checked before narrowing; a width of 4294967297 would otherwise turn into
  // 1.
  int64_t v = version->get<int64_t>();
  int64_t w = width->get<int64_t>();
  int64_t h = height->get<int64_t>();
  if (v != kPaletteVersion || !ValidPaletteColor(palette.color) || w <= 0 || h <= 0 ||
      w > INT32_MAX || h > INT32_MAX) {
    return std::nullopt;
  }
  palette.version = static_cast<int>(v);
  palette.width = static_cast<int>(w);
  palette.height = static_cast<int>(h);
  return palette;
}

Error WriteCachedPalette(const std::string& thumbnail_path, const Palette& palette) {
  // The colour goes into the JSON without escaping, so it has to pass this check first.
  if (palette.version != kPaletteVersion || !ValidPaletteColor(palette.color) ||
      palette.width <= 0 || palette.height <= 0) {
    return Error("invalid image palette");
  }
  // Compact, keys in this order: readers and tests compare the bytes.
  std::string body = Sprintf(R"({"color":"%s","version":%d,"width":%d,"height":%d})", palette.color,
                             palette.version, palette.width, palette.height);
  pluvo::Result<TempFile> temp =
      TempFile::Create(filepath::Dir(thumbnail_path), kPaletteTempPrefix, kPaletteTempSuffix);
  if (!temp.ok()) return Errorf("creating image palette cache: %w", temp.error());
  if (::fchmod(temp->fd(), 0600) != 0) {
    return Errorf("securing image palette cache: %w", SysError("chmod", temp->path(), errno));
  }
  if (int code = WriteAll(temp->fd(), body)) {
    return Errorf("writing image palette cache: %w", SysError("write", temp->path(), code));
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file.
  if (::fsync(temp->fd()) != 0) {
    return Errorf("syncing image palette cache: %w", SysError("fsync", temp->path(), errno));
  }
  if (Error err = temp->Close()) return Errorf("closing image palette cache: %w", err);
  std::string target = PalettePath(thumbnail_path);
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return Errorf("publishing image palette cache: %w", SysError("rename", target, errno));
  }
  temp->Keep();
  // The sidecar is already in place, so nothing from here on turns into an error.
  platform::fsutil::SyncDirAfterChange(filepath::Dir(target));
  return Error();
}

Error PublishThumbnail(const std::string& thumbnail_path, std::string_view jpeg,
                       int64_t source_mtime_ns) {
  std::string dir = filepath::Dir(thumbnail_path);
  if (Error err = MkdirAll(dir, 0700)) return Errorf("creating image preview cache: %w", err);
  pluvo::Result<TempFile> temp = TempFile::Create(dir, kThumbnailTempPrefix, kThumbnailTempSuffix);
  if (!temp.ok()) return Errorf("creating image preview temporary file: %w", temp.error());
  if (::fchmod(temp->fd(), 0600) != 0) {
    return Errorf("securing image preview temporary file: %w",
                  SysError("chmod", temp->path(), errno));
  }
  if (int code = WriteAll(temp->fd(), jpeg)) {
    return Errorf("encoding image preview: %w", SysError("write", temp->path(), code));
  }
  if (::fsync(temp->fd()) != 0) {
    return Errorf("syncing image preview: %w", SysError("fsync", temp->path(), errno));
  }
  // The thumbnail carries the source's time, so a file answer's date is the source's.
  struct timespec times[2];
  // The access time becomes now; the modification time comes from the source. Both are set after
  // the write, which would itself stamp the file with the current time.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(source_mtime_ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(source_mtime_ns % 1000000000);
  // Division truncates towards zero, but tv_nsec must lie in 0 to 999999999. For -1500000000 ns
  // the quotient is -1 and the remainder -500000000; the correction gives -2 s and 500000000 ns,
  // the same instant.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  if (::futimens(temp->fd(), times) != 0) {
    return Errorf("dating image preview: %w", SysError("utimes", temp->path(), errno));
  }
  if (Error err = temp->Close()) return Errorf("closing image preview: %w", err);
  if (::rename(temp->path().c_str(), thumbnail_path.c_str()) != 0) {
    // Saved because the stat in CachedFileValid may overwrite errno.
    int code = errno;
    // Keep is not called on this way out, so our temporary file is removed and the file already
    // there stays.
    if (CachedFileValid(thumbnail_path)) return Error();
    return Errorf("publishing image preview: %w", SysError("rename", thumbnail_path, code));
  }
  temp->Keep();
  platform::fsutil::SyncDirAfterChange(dir);
  return Error();
}

bool IsCacheTempName(std::string_view name) {
  return IsMkstempName(name, kThumbnailTempPrefix, kThumbnailTempSuffix) ||
         IsMkstempName(name, kPaletteTempPrefix, kPaletteTempSuffix);
}

}  // namespace pluvo::service::imagepreview::internal
