/*
 * Appends to a log file under a byte cap: Open trims a file that is too large to its tail, Write
 * fills the current file up to the cap, and Rotate makes room when more bytes arrive. The size is
 * read once in Open and then counted in memory, so the cap holds only while this Writer is the
 * file's sole appender. mu_ guards that count and the descriptor, and an empty descriptor is the
 * closed state.
 */
#include "packages/runtime/logfile/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/fsops/fsops.h"

namespace pluvo::runtime::logfile {
namespace {

constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC;

// The last max bytes of the file at path.
Result<std::string> ReadTail(const std::string& path, int64_t size, int64_t max) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", path, errno);
  std::string tail(static_cast<size_t>(max), '\0');
  size_t got = 0;
  Error read_error;
  // Needs size above max, or the offset would be negative. With size 16 and max 6 reading starts
  // at byte 10. pread may return less than asked, so it goes on from got; an early end of file
  // shortens the result.
  while (got < tail.size()) {
    ssize_t n = ::pread(in.get(), tail.data() + got, tail.size() - got,
                        static_cast<off_t>(size - max + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = SysError("read", path, errno);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  Error close_error;
  if (::close(in.release()) != 0) close_error = SysError("close", path, errno);
  if (Error err = Join(read_error, close_error)) return err;
  return tail;
}

}  // namespace

const Error& ErrClosed() {
  static const Error err = Sentinel("file already closed");
  return err;
}

Result<std::unique_ptr<Writer>> Writer::Open(std::string_view path, int64_t max_bytes) {
  // Only the directory is resolved; the last name stays as given, so that PlainPath can still see
  // and refuse a link there.
  PLUVO_ASSIGN_OR_RETURN(std::string dir, fsops::CanonicalPath(filepath::Dir(path)));
  const std::string file = filepath::Join(dir, filepath::Base(path));
  PLUVO_TRY(fsops::PlainPath(file));
  UniqueFd fd(::open(file.c_str(), kAppend | O_CREAT, 0600));
  if (!fd) return SysError("open", file, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", file, errno);
  const int64_t max = max_bytes > 0 ? max_bytes : kDefaultMaxBytes;
  int64_t size = st.st_size;
  if (size > max) {
    // The descriptor is given up before the rewrite and the path opened again, so later writes go
    // to the file the path then names.
    fd.reset();
    PLUVO_ASSIGN_OR_RETURN(std::string tail, ReadTail(file, size, max));
    PLUVO_TRY(fsops::WriteFile(file, tail, 0600));
    fd = UniqueFd(::open(file.c_str(), kAppend));
    if (!fd) return SysError("open", file, errno);
    size = max;
  }
  auto writer = std::unique_ptr<Writer>(new Writer());
  writer->path_ = file;
  writer->file_ = std::move(fd);
  writer->size_ = size;
  writer->max_ = max;
  return writer;
}

std::pair<size_t, Error> Writer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return {0, ErrClosed()};
  size_t total = 0;
  while (!data.empty()) {
    // Checked only when a byte is waiting, so a file filled to exactly the cap stays in place
    // until the next write.
    if (size_ >= max_) {
      if (Error err = Rotate()) return {total, err};
    }
    const size_t room = static_cast<size_t>(max_ - size_);
    ssize_t n = ::write(file_.get(), data.data(), std::min(room, data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {total, SysError("write", path_, errno)};
    }
    if (n == 0) return {total, Error("short write")};
    size_ += n;
    total += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {total, Error()};
}

Error Writer::Rotate() {
  // release() empties file_ first, so a failure at any later step leaves the writer closed and
  // further writes get ErrClosed.
  if (::close(file_.release()) != 0) return SysError("close", path_, errno);
  const std::string older = path_ + ".1";
  PLUVO_TRY(fsops::PlainPath(older));
  if (::unlink(older.c_str()) != 0 && errno != ENOENT) return SysError("remove", older, errno);
  if (::rename(path_.c_str(), older.c_str()) != 0) return SysError("rename", path_, errno);
  // The old file has just been moved away, so O_EXCL turns a file that appeared at the path
  // meanwhile into an error.
  UniqueFd fd(::open(path_.c_str(), kAppend | O_CREAT | O_EXCL, 0600));
  if (!fd) return SysError("open", path_, errno);
  file_ = std::move(fd);
  size_ = 0;
  return Error();
}

Error Writer::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return Error();
  if (::close(file_.release()) != 0) return SysError("close", path_, errno);
  return Error();
}

}  // namespace pluvo::runtime::logfile
