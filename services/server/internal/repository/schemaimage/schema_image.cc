#include "services/server/internal/repository/schemaimage/schema_image.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/temp_names.h"
#include "packages/base/thread_start.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/repository/schemaimage/codec.h"
#include "services/server/internal/repository/schemaimage/images.h"

namespace pluvo::repository::schemaimage {

namespace {

bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A leftover journal or log belongs to a file that was there; SQLite must see it as is.
bool Unclaimed(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-journal"}) {
    if (!Absent(path + suffix)) return false;
  }
  return true;
}

// Writes the pages of a packed image from where they lie: the kept bytes of each page and
// the zeros after them, many pages to a call.
bool WritePages(int fd, std::string_view packed) {
  uint32_t page_size = 0;
  std::vector<std::string_view> pages;
  if (!UnpackPages(packed, &page_size, &pages)) return false;
  const std::string zeros(page_size, '\0');
  std::vector<iovec> parts;
  parts.reserve(pages.size() * 2);
  for (std::string_view page : pages) {
    if (!page.empty()) parts.push_back({const_cast<char*>(page.data()), page.size()});
    if (page.size() < page_size) {
      parts.push_back({const_cast<char*>(zeros.data()), page_size - page.size()});
    }
  }
  size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, &parts[next], count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short write leaves part of a piece: step over what went and go on from there.
    auto left = static_cast<size_t>(n);
    while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    if (left > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> ImageFor(std::string_view role, int64_t version,
                                         const std::vector<SchemaObject>& objects) {
  const std::string text = ObjectsText(objects);
  for (const Image& image : BuiltImages()) {
    if (image.role == role && image.version == version && image.objects == text) {
      return image.packed;
    }
  }
  return std::nullopt;
}

bool PlaceSchemaImage(const std::string& path, std::string_view role, int64_t version,
                      const ObjectsSource& objects) {
  std::unique_ptr<StagedImage> staged = StagedImage::Begin(path, role, version, objects);
  if (!staged || !staged->Place()) return false;
  // The name must last as well as the bytes; the file is there either way, so a failed
  // flush is only logged.
  platform::fsutil::SyncDirAfterChange(filepath::Dir(path));
  return true;
}

bool PlaceSchemaImage(const std::string& path, std::string_view role, int64_t version,
                      const std::vector<SchemaObject>& objects) {
  return PlaceSchemaImage(path, role, version,
                          [&objects] { return std::optional<std::vector<SchemaObject>>(objects); });
}

std::unique_ptr<StagedImage> StagedImage::Begin(const std::string& path, std::string_view role,
                                                int64_t version, ObjectsSource objects) {
  if (!Unclaimed(path)) return nullptr;
  const Image* image = nullptr;
  for (const Image& built : BuiltImages()) {
    if (built.role == role && built.version == version) {
      image = &built;
      break;
    }
  }
  if (image == nullptr) return nullptr;
  const std::string dir = filepath::Dir(path);
  if (MkdirAll(dir, 0700)) return nullptr;
  // Named as the atomic writer names its own, so that the start-up sweep removes what a
  // killed start leaves.
  std::string temp = filepath::Join(dir, std::string(kAtomicWriteTempPrefix).append("XXXXXX"));
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return nullptr;
  return std::unique_ptr<StagedImage>(
      new StagedImage(path, std::move(temp), std::move(fd), *image, std::move(objects)));
}

StagedImage::StagedImage(std::string path, std::string temp, UniqueFd fd, const Image& image,
                         ObjectsSource objects)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {
  thread_ = StartThreadOrRun([this, &image, objects = std::move(objects)] {
    // The sync of the bytes takes as long as working out the objects they must hold, so the
    // two go side by side; the file may be moved into place only when they agree.
    bool written = false;
    std::jthread writer = StartThreadOrRun(
        [&] { written = WritePages(fd_.get(), image.packed) && ::fsync(fd_.get()) == 0; });
    std::optional<std::vector<SchemaObject>> wanted = objects ? objects() : std::nullopt;
    if (writer.joinable()) writer.join();
    fd_.reset();
    ready_ = written && wanted && ObjectsText(*wanted) == image.objects;
  });
}

StagedImage::~StagedImage() {
  if (thread_.joinable()) thread_.join();
  Discard();
}

bool StagedImage::Place() {
  if (thread_.joinable()) thread_.join();
  if (temp_.empty()) return false;
  if (!ready_ || !Unclaimed(path_) ||
      ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    Discard();
    return false;
  }
  temp_.clear();
  return true;
}

void StagedImage::Discard() {
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace pluvo::repository::schemaimage
