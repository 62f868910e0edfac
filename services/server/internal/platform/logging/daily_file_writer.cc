/*
 * Appends log bytes to one file per local day and moves on to numbered parts by size. Writes take
 * mu_, then PrepareLocked retires a file that would overflow, and RotateLocked makes sure that
 * today's file is open before any byte goes out. The state they share is the descriptor, date,
 * part number and counted size, which change together under that lock. The hook set with
 * SetAfterRotate runs inside it as well.
 */
#include "services/server/internal/platform/logging/daily_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/logging/default_log_path.h"
#include "services/server/internal/platform/logging/local_time.h"
#include "services/server/internal/platform/logging/writev_all.h"

namespace pluvo::platform::logging {

const Error kErrClosedPipe = Sentinel("io: read/write on closed pipe");

std::string DatedLogPath(std::string_view base_path, std::string_view date, int part) {
  auto [dir, stem] = filepath::Split(base_path);
  std::string ext;
  // Only the last dot counts: app.json.log gives the stem app.json and the extension .log, while a
  // bare .log leaves the stem empty.
  if (size_t dot = stem.rfind('.'); dot != std::string::npos) {
    ext = stem.substr(dot);
    stem.resize(dot);
  }
  if (stem.empty()) stem = "server";
  std::string name = stem + "-" + std::string(date);
  if (part > 0) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "-%06d", part);
    name += digits;
  }
  name += ext;
  return filepath::Join(dir, name);
}

DailyFileWriter::DailyFileWriter(std::string base_path, Clock now)
    : base_path_(std::move(base_path)), now_(std::move(now)) {}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<DailyFileWriter>> NewDailyFileWriter(std::string_view base_path, Clock now) {
  std::string path(strings::TrimSpace(base_path));
  if (path.empty()) path = DefaultLogPath();
  if (!now) now = [] { return Time::Now(); };
  std::shared_ptr<DailyFileWriter> writer(new DailyFileWriter(std::move(path), std::move(now)));
  std::lock_guard lock(writer->mu_);
  // With 0 incoming bytes the skipping of full parts is off, so this opens part 0 even when that
  // file is already full; the first write then moves on.
  PLUVO_TRY(writer->RotateLocked(0));
  return writer;
}

Error DailyFileWriter::RotateLocked(size_t incoming) {
  // Dates change only at whole seconds, so the calendar is consulted once a second.
  int64_t second = now_().Unix();
  // The descriptor is tested too, because PrepareLocked may have closed the file within this same
  // second.
  if (fd_ >= 0 && second == checked_second_) return Error();
  std::string today = LocalDate(ToLocalTime(Time::FromUnix(second)));
  if (fd_ >= 0 && today == date_) {
    checked_second_ = second;
    return Error();
  }
  if (today != date_) part_ = 0;
  for (;;) {
    std::string path = DatedLogPath(base_path_, today, part_);
    PLUVO_TRY(MkdirAll(filepath::Dir(path), 0700));
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // close may overwrite errno, so the code is saved first.
      int code = errno;
      ::close(fd);
      return SysError("stat", path, code);
    }
    // After a restart the day's earlier parts may already be full: skip them rather than
    // push each past its limit.
    if (incoming > 0 && st.st_size > 0 &&
        st.st_size + static_cast<int64_t>(incoming) > max_bytes_) {
      ::close(fd);
      ++part_;
      continue;
    }
    // The old descriptor is given up only once the new file is open and measured. An error return
    // above therefore leaves the old file, its date and its path in place, and since
    // checked_second_ is not updated either, the next write tries again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = today;
    current_path_ = path;
    size_ = st.st_size;
    checked_second_ = second;
    break;
  }
  if (after_rotate_) after_rotate_(current_path_);
  return Error();
}

Error DailyFileWriter::PrepareLocked(size_t incoming) {
  // The size_ > 0 test lets an oversized write into an empty file instead of skipping parts
  // forever. With a limit of 10 and 10 bytes written, 1 more gives 11 and starts the next part.
  if (fd_ >= 0 && size_ > 0 && size_ + static_cast<int64_t>(incoming) > max_bytes_) {
    int rc = ::close(fd_);
    int code = errno;
    // The descriptor is gone either way; the next part follows.
    fd_ = -1;
    ++part_;
    // A failed close fails this write only: fd_ and part_ have already moved on, so the next write
    // opens the new part.
    if (rc != 0) return SysError("close", current_path_, code);
  }
  return RotateLocked(incoming);
}

Result<size_t> DailyFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return kErrClosedPipe;
  PLUVO_TRY(PrepareLocked(bytes.size()));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      // Bytes written before the failure are in the file and must count towards its limit.
      size_ += static_cast<int64_t>(written);
      return SysError("write", current_path_, code);
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

Error DailyFileWriter::WriteLines(std::span<const std::string> lines) {
  std::lock_guard lock(mu_);
  if (closed_) return kErrClosedPipe;
  Error first;
  size_t i = 0;
  while (i < lines.size()) {
    if (Error err = PrepareLocked(lines[i].size())) {
      if (!first) first = err;
      ++i;
      continue;
    }
    // The first line goes whole into this file (as one Write would); the following ones
    // while the file stays within its limit.
    size_t end = i + 1;
    // With a limit of 12, an empty file and lines of 5, 5 and 3 bytes, the batch grows to 10 and
    // stops, as 13 would pass the limit. The third line starts the next round.
    int64_t batch = static_cast<int64_t>(lines[i].size());
    while (end < lines.size() &&
           size_ + batch + static_cast<int64_t>(lines[end].size()) <= max_bytes_) {
      batch += static_cast<int64_t>(lines[end++].size());
    }
    std::vector<struct iovec> iov = LineBuffers(lines.subspan(i, end - i));
    // Moving on before the write means that a failed batch is not tried again.
    i = end;
    size_t written = 0;
    int code = WritevAll(fd_, iov, &written);
    size_ += static_cast<int64_t>(written);
    if (code != 0 && !first) first = SysError("write", current_path_, code);
  }
  return first;
}

Error DailyFileWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Closing a second time, or with no file open, succeeds.
  if (fd_ < 0) return Error();
  int rc = ::close(fd_);
  int code = errno;
  fd_ = -1;
  if (rc != 0) return SysError("close", current_path_, code);
  return Error();
}

std::string DailyFileWriter::CurrentPath() const {
  std::lock_guard lock(mu_);
  return current_path_;
}

void DailyFileWriter::SetMaxBytes(int64_t max_bytes) {
  std::lock_guard lock(mu_);
  max_bytes_ = max_bytes;
}

void DailyFileWriter::SetAfterRotate(std::function<void(const std::string& path)> after_rotate) {
  std::lock_guard lock(mu_);
  after_rotate_ = std::move(after_rotate);
}

}  // namespace pluvo::platform::logging
