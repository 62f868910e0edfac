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
// The queue is split into shards, a logging thread always using the same one: event loops
// that each log a line a request would otherwise pass one lock between their cores. The
// thread empties the shards one after the other and writes the lines queued before it
// began, in the order they were queued (later ones wait for the next batch), so that a line
// queued after another (the next request of a connection, answered on another thread) is
// never written before it.
//
//   auto writer = std::make_shared<BatchLineWriter>(std::vector<BatchLineWriter::Sink>{
//       {[file](std::span<const std::string> lines) { return file->WriteLines(lines); },
//        [](uint64_t dropped) { return DroppedNotice(dropped); }}});
//   LineWriter line = QueuedLineWriter(writer, 0);   // safe from any thread
//   Error err = writer->Close();
#pragma once

#include <atomic>
#include <chrono>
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
  using QueueClock = std::chrono::steady_clock;
  struct Entry {
    QueueClock::time_point queued;  // the order of lines across shards
    size_t sink;
    std::string line;
  };
  // A shard's lock, held only to move a line in or a queue out. Taking it is one atomic
  // exchange and releasing it a plain store, where a mutex pays an exchange for each: a
  // logging thread that finds it taken spins a little, then yields until it is free.
  class QueueLock {
   public:
    void lock();
    bool try_lock();
    void unlock() { taken_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> taken_{false};
  };
  struct alignas(64) Shard {
    QueueLock mu;
    std::vector<Entry> queue;
    std::vector<std::string> stock;  // texts of written lines, emptied, to be used again
    // Room this shard took in the queue's bound and has not yet used: lines take it here,
    // under the shard's lock, and only a shard out of room touches the shared count.
    uint64_t room_lines = 0;
    uint64_t room_bytes = 0;
  };
  // A batch: the lines taken from each shard, in the order of the shard's queue.
  using Batch = std::vector<std::vector<Entry>>;

  // True in a child forked after the thread started: the child has no such thread, and the
  // locks may have been held by it at the fork.
  bool InForkedChild() const;
  Shard& OwnShard();
  std::vector<std::unique_lock<QueueLock>> LockShards();
  void Run();
  // Every Flush call up to asked has its lines written.
  void MarkFlushed(uint64_t asked);
  // Takes room for a line in the queue's bound, from the shard's own room when it has
  // enough, else from the shared count; false when it does not fit. The shard's lock is held.
  bool Reserve(Shard& shard, size_t bytes);
  // Takes lines and bytes of room from the shared count; false when they do not fit.
  bool TakeRoom(uint64_t lines, uint64_t bytes);
  // Queues an entry in the shard, whose lock is held on entry and released on return.
  bool QueueLocked(Shard& shard, std::unique_lock<QueueLock>& lock, Entry entry);
  // Writes a line at once after Close; the shard's lock is held on entry and on return.
  void WriteNowLocked(std::unique_lock<QueueLock>& lock, size_t sink, const std::string& line);
  // Hands the lines of a batch queued up to cut to the sinks in queue order (the later ones
  // stay in the batch), then the dropped count when there is one; the written texts go back
  // to the stocks of their shards.
  void WriteBatch(Batch& batch, QueueClock::time_point cut, uint64_t dropped);
  void NoteFailure(Error err);

  const std::vector<Sink> sinks_;
  const LineQueueLimits limits_;
  const uint64_t fork_generation_;  // of the process that started the thread

  std::vector<std::unique_ptr<Shard>> shards_;
  // Lines (the bits from kLineShift up) and bytes queued in all shards together, with the
  // room shards took and have not used yet.
  std::atomic<uint64_t> queued_{0};
  // How much room a shard takes at a time: a small part of the bound, so that what the
  // shards hold unused is a sliver of it; a single line for a bound a few lines long.
  const uint64_t room_lines_step_;
  const uint64_t room_bytes_step_;
  std::atomic<uint64_t> dropped_{0};  // not yet reported
  std::atomic<uint64_t> dropped_total_{0};
  // Set under every shard's lock: every line queued before it is written by the thread.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sleeping_{false};  // the thread waits for wake_, not napping

  mutable std::mutex mu_;            // the thread's waits, Flush and the first failure
  std::condition_variable wake_;     // the thread waits here for lines, Flush or the stop
  std::condition_variable written_;  // Flush waits here
  bool woken_ = false;
  uint64_t flush_asked_ = 0;  // Flush calls so far
  uint64_t flush_done_ = 0;   // of those, calls whose lines are written
  bool closed_ = false;
  Error first_failure_;

  std::mutex write_mu_;  // held around every sink call, so sinks never run concurrently
  // A batch's lines of each sink, with the shard each came from; under write_mu_, kept to
  // reuse their room.
  std::vector<std::vector<std::string>> by_sink_;
  std::vector<std::vector<uint32_t>> origin_;
  std::once_flag close_once_;
  // Owned through a pointer so that a forked child, where the thread does not exist, can
  // leave it unjoined.
  std::unique_ptr<std::jthread> thread_;
};

// A writer for one sink that may be called from any thread and never fails; it keeps the
// batch writer alive.
LineWriter QueuedLineWriter(std::shared_ptr<BatchLineWriter> writer, size_t sink);

}  // namespace pluvo::platform::logging
