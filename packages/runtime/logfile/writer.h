// Writer: a log file capped in size, with one rotation. The log is the current file (at
// most the cap) and at most one older file, the path followed by ".1". A write is split at
// the cap: the current file is filled to exactly the cap, then moved to ".1" and a new one
// takes the rest, so a line may be cut in two. Safe to share between threads.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<logfile::Writer> log,
//                          logfile::Writer::Open(dir + "/stdout.log", 0));  // 8 MiB
//   auto [n, err] = log->Write(chunk);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::runtime::logfile {

inline constexpr int64_t kDefaultMaxBytes = 8 * 1024 * 1024;

// "file already closed": the writer was closed or a rotation failed.
const Error& ErrClosed();

class Writer {
 public:
  // max_bytes of 0 or less means kDefaultMaxBytes. The directory must exist; the file is
  // created with mode 0600 and may not be a symbolic link. A file above the cap keeps its
  // last max_bytes bytes.
  [[nodiscard]] static Result<std::unique_ptr<Writer>> Open(std::string_view path,
                                                            int64_t max_bytes);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The bytes written, and the error that stopped the write early.
  [[nodiscard]] std::pair<size_t, Error> Write(std::string_view data);
  // Closes the file; a second call does nothing.
  [[nodiscard]] Error Close();

 private:
  Writer() = default;
  Error Rotate();  // under mu_

  std::mutex mu_;
  std::string path_;
  UniqueFd file_;  // empty once closed or after a failed rotation
  int64_t size_ = 0;
  int64_t max_ = 0;
};

}  // namespace pluvo::runtime::logfile
