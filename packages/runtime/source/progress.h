// The progress of a source preparation, and the two sinks git's standard error goes to: a
// bounded tail kept for failure messages and a writer that turns git's progress lines into
// Chinese phase reports with counts, sizes and rates.
//
//   source::internal::GitProgressWriter progress(reporter);
//   git.Run(ctx, "", {"clone", "--progress", "--", url, dir}, nullptr, progress.Sink());
//   progress.Flush();
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::source {

// One report; a report that carries only a message leaves the numbers 0.
struct Progress {
  std::string message;
  int64_t completed = 0;
  int64_t total = 0;
  int64_t bytes_transferred = 0;
  int64_t bytes_per_second = 0;
};
using Reporter = std::function<void(const Progress&)>;

namespace internal {

// Keeps only the last limit bytes written to it; a limit of 0 or less keeps nothing.
class TailBuffer {
 public:
  explicit TailBuffer(int64_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  void Reset() { value_.clear(); }
  const std::string& value() const { return value_; }

 private:
  int64_t limit_;
  std::string value_;
};

// The report of one line of git's progress output, when it names a known phase.
std::optional<Progress> ParseProgress(std::string_view piece);

// Cuts what it receives at every carriage return or line feed and reports each recognised
// piece; Flush reports the unterminated rest. Safe to write from several threads.
class GitProgressWriter {
 public:
  explicit GitProgressWriter(Reporter reporter) : reporter_(std::move(reporter)) {}
  void Write(std::string_view data);
  void Flush();

 private:
  void Report(std::string_view piece);

  std::mutex mu_;
  std::string pending_;
  Reporter reporter_;
};

}  // namespace internal
}  // namespace pluvo::runtime::source
