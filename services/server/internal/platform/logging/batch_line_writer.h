// The process log's one writer thread: log handlers queue whole lines and return at once;
// the thread takes everything queued and hands it to each destination as one batch, so no
// request thread ever waits on a disk or a slow console. While lines keep coming the thread
// looks for more every millisecond rather than being woken for each; after a crash at most
// the lines of the last few milliseconds are missing. The queue is bounded: a line that
// does not fit is dropped and counted, and the count is written to every destination once
// the queue has room again. Close writes everything queued before it returns. The texts
// of written lines go back to a bounded stock that later lines are copied into, so that a
// line is neither allocated on the logging thread nor freed on the writer thread (which
// would make both queue on the allocator's lock).
//
//   auto writer = std::make_shared<BatchLineWriter>(std::vector<BatchLineWriter::Sink>{
//       {[file](std::span<const std::string> lines) { return file->WriteLines(lines); },
//        [](uint64_t dropped) { return DroppedNotice(dropped); }}});
//   LineWriter line = QueuedLineWriter(writer, 0);   // safe from any thread
//   Error err = writer->Close();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/error.h"
#include "services/server/internal/platform/logging/json_file_handler.h"

namespace pluvo::platform::logging {

// How much the queue holds before lines are dropped.
struct LineQueueLimits {
  size_t max_lines = 64 * 1024;
  size_t max_bytes = 16 * 1024 * 1024;
};

class BatchLineWriter {
 public:
  struct Sink {
    // Writes lines in order, each carrying its own line break.
    std::function<Error(std::span<const std::string> lines)> write;
    // The line that tells this destination how many lines were dropped; none when empty.
    std::function<std::string(uint64_t dropped)> dropped_notice;
  };

  explicit BatchLineWriter(std::vector<Sink> sinks, LineQueueLimits limits = {});
  ~BatchLineWriter();
  BatchLineWriter(const BatchLineWriter&) = delete;
  BatchLineWriter& operator=(const BatchLineWriter&) = delete;

  // Queues one line for sink; false when the queue was full and the line was dropped. After
  // Close the line is written at once, on the calling thread.
  bool Write(size_t sink, std::string line);
  // The same for a line the caller keeps: it is copied into a text of the stock.
  bool Write(size_t sink, std::string_view line);
  bool Write(size_t sink, const char* line) { return Write(sink, std::string_view(line)); }

  // Waits until every line queued before the call has been handed to its sink.
  void Flush();

  // Writes whatever is queued, stops the thread and returns the first failure any sink
  // reported since the start. Later calls return the same.
  Error Close();

  uint64_t DroppedTotal() const;

 private:
  struct Entry {
    size_t sink;
    std::string line;
  };

  // True in a child forked after the thread started: the child has no such thread, and the
  // locks may have been held by it at the fork.
  bool InForkedChild() const;
  void Run();
  // Queues an entry; the lock is held.
  bool QueueLocked(std::unique_lock<std::mutex>& lock, Entry entry);
  // Writes a line at once after Close; the lock is held on entry and on return.
  void WriteNowLocked(std::unique_lock<std::mutex>& lock, size_t sink, const std::string& line);
  // Hands a batch to the sinks in queue order, then the dropped count when there is one;
  // the written texts are left in spent.
  void WriteBatch(std::vector<Entry>& batch, uint64_t dropped, std::vector<std::string>& spent);

  const std::vector<Sink> sinks_;
  const LineQueueLimits limits_;
  const uint64_t fork_generation_;  // of the process that started the thread

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the thread waits here for lines or the stop
  std::condition_variable written_;  // Flush waits here
  std::vector<Entry> queue_;
  std::vector<std::string> stock_;  // texts of written lines, emptied, to be used again
  size_t queued_bytes_ = 0;
  uint64_t queued_seq_ = 0;   // lines ever queued
  uint64_t written_seq_ = 0;  // of those, lines handed to their sinks
  uint64_t dropped_ = 0;      // not yet reported
  uint64_t dropped_total_ = 0;
  bool waiting_ = false;  // asleep until woken, not napping
  bool stopping_ = false;
  bool closed_ = false;
  Error first_failure_;

  std::mutex write_mu_;  // held around every sink call, so sinks never run concurrently
  // A batch's lines of each sink; under write_mu_, kept to reuse their room.
  std::vector<std::vector<std::string>> by_sink_;
  std::once_flag close_once_;
  // Owned through a pointer so that a forked child, where the thread does not exist, can
  // leave it unjoined.
  std::unique_ptr<std::jthread> thread_;
};

// A writer for one sink that may be called from any thread and never fails; it keeps the
// batch writer alive.
LineWriter QueuedLineWriter(std::shared_ptr<BatchLineWriter> writer, size_t sink);

}  // namespace pluvo::platform::logging
