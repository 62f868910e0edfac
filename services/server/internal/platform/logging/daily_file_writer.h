// A log file per calendar day, continued in numbered parts when a file would pass its
// size limit. "logs/server.log" becomes logs/server-2025-01-31.log, then
// logs/server-2025-01-31-000001.log, and the next day logs/server-2025-02-01.log.
//
//   PLUVO_ASSIGN_OR_RETURN(auto writer, NewDailyFileWriter("/var/log/pluvo/server.log"));
//   PLUVO_ASSIGN_OR_RETURN(size_t n, writer->Write("one line\n"));
//   Error err = writer->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::platform::logging {

inline constexpr int64_t kDefaultMaxLogFileBytes = 20 * 1024 * 1024;

// What a write to a closed writer returns.
extern const Error kErrClosedPipe;

using Clock = std::function<Time()>;

// The first part's path for a date (YYYY-MM-DD); part numbers above 0 are inserted as six
// digits before the extension. A stem-less name is read as "server".
std::string DatedLogPath(std::string_view base_path, std::string_view date, int part = 0);

class DailyFileWriter {
 public:
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Writes all of bytes into the day's current file, moving to the next part first when
  // a non-empty file would pass the limit (one write larger than the limit goes whole
  // into an empty file). A failure to open a new file fails this write and keeps the old
  // file open.
  Result<size_t> Write(std::string_view bytes);
  // Writes each line as Write would, in order, gathering the lines that go into one file
  // into as few writev calls as possible. A line that fails does not stop the ones after
  // it; the first failure is the result.
  Error WriteLines(std::span<const std::string> lines);
  Error Close();
  std::string CurrentPath() const;

  void SetMaxBytes(int64_t max_bytes);
  // Called with the path of each newly opened file, on the writing thread with the
  // writer's lock held: it must not write to this writer.
  void SetAfterRotate(std::function<void(const std::string& path)> after_rotate);

 private:
  friend Result<std::shared_ptr<DailyFileWriter>> NewDailyFileWriter(std::string_view, Clock);
  DailyFileWriter(std::string base_path, Clock now);

  // Opens today's file unless it is open already; incoming is the size of the write that
  // follows, so that full parts left by an earlier process are skipped.
  Error RotateLocked(size_t incoming);
  // Moves to the next part when a non-empty file would pass the limit with incoming more
  // bytes, then opens today's file as RotateLocked does.
  Error PrepareLocked(size_t incoming);

  mutable std::mutex mu_;
  std::string base_path_;
  Clock now_;
  int fd_ = -1;
  std::string date_;
  int64_t checked_second_ = INT64_MIN;  // the clock second whose date was last checked
  std::string current_path_;
  int64_t size_ = 0;
  int part_ = 0;
  int64_t max_bytes_ = kDefaultMaxLogFileBytes;
  bool closed_ = false;
  std::function<void(const std::string&)> after_rotate_;
};

// Opens the first file at once. A blank base path means DefaultLogPath(); no clock means
// the system clock. Dates are local calendar days.
Result<std::shared_ptr<DailyFileWriter>> NewDailyFileWriter(std::string_view base_path,
                                                            Clock now = nullptr);

}  // namespace pluvo::platform::logging
