#include "services/server/internal/platform/logging/batch_line_writer.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "packages/base/thread_start.h"

namespace pluvo::platform::logging {
namespace {

// How long queued lines may wait while the thread is awake, and how many empty looks make
// it go to sleep until woken.
constexpr std::chrono::milliseconds kNap{1};
constexpr int kNapsBeforeSleep = 5;

// The stock of texts kept for later lines: enough for the lines of a busy millisecond, and
// none larger than a long line, so that it holds at most 1 MiB.
constexpr size_t kMaxStockLines = 1024;
constexpr size_t kMaxStockLineBytes = 1024;

std::atomic<uint64_t> g_fork_generation{0};

// The queue's lock is held only to move a line in or a batch out: a logging thread that
// finds it taken tries again a little before it sleeps on it, since a sleep and the wake-up
// cost far more than the wait.
std::unique_lock<std::mutex> LockQueue(std::mutex& mu) {
  for (int i = 0; i < 64; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

uint64_t ForkGeneration() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

BatchLineWriter::BatchLineWriter(std::vector<Sink> sinks, LineQueueLimits limits)
    : sinks_(std::move(sinks)),
      limits_(limits),
      fork_generation_(ForkGeneration()),
      by_sink_(sinks_.size()) {
  Result<std::jthread> started = StartThread([this] { Run(); });
  if (started.ok()) {
    thread_ = std::make_unique<std::jthread>(std::move(*started));
  } else {
    // No writer thread: every line is written by the thread that logs it, as after Close.
    stopping_ = true;
  }
}

BatchLineWriter::~BatchLineWriter() { Close().Ignore(); }

bool BatchLineWriter::InForkedChild() const { return ForkGeneration() != fork_generation_; }

bool BatchLineWriter::Write(size_t sink, std::string line) {
  if (sink >= sinks_.size()) return false;
  if (InForkedChild()) {
    sinks_[sink].write(std::span<const std::string>(&line, 1)).Ignore();
    return true;
  }
  std::unique_lock lock = LockQueue(mu_);
  if (stopping_) {
    WriteNowLocked(lock, sink, line);
    return true;
  }
  return QueueLocked(lock, Entry{sink, std::move(line)});
}

bool BatchLineWriter::Write(size_t sink, std::string_view line) {
  if (sink >= sinks_.size()) return false;
  if (InForkedChild()) return Write(sink, std::string(line));
  std::unique_lock lock = LockQueue(mu_);
  if (stopping_) {
    WriteNowLocked(lock, sink, std::string(line));
    return true;
  }
  std::string text;
  if (!stock_.empty()) {
    text = std::move(stock_.back());
    stock_.pop_back();
  }
  // Within the text's room this copies without allocating; the lock is held only for it.
  text.assign(line);
  return QueueLocked(lock, Entry{sink, std::move(text)});
}

void BatchLineWriter::WriteNowLocked(std::unique_lock<std::mutex>& lock, size_t sink,
                                     const std::string& line) {
  lock.unlock();
  Error err;
  {
    std::lock_guard write_lock(write_mu_);
    err = sinks_[sink].write(std::span<const std::string>(&line, 1));
  }
  lock.lock();
  if (err && !first_failure_) first_failure_ = err;
}

bool BatchLineWriter::QueueLocked(std::unique_lock<std::mutex>& lock, Entry entry) {
  if (queue_.size() >= limits_.max_lines ||
      (!queue_.empty() && queued_bytes_ + entry.line.size() > limits_.max_bytes)) {
    ++dropped_;
    ++dropped_total_;
    // Its text goes back to the stock rather than being freed under the lock.
    if (stock_.size() < kMaxStockLines && entry.line.capacity() <= kMaxStockLineBytes) {
      entry.line.clear();
      stock_.push_back(std::move(entry.line));
    }
    return false;
  }
  queued_bytes_ += entry.line.size();
  queue_.push_back(std::move(entry));
  ++queued_seq_;
  // A busy thread takes the line with its next batch; only a waiting one needs the call.
  if (waiting_) {
    waiting_ = false;
    lock.unlock();
    wake_.notify_one();
  }
  return true;
}

LineWriter QueuedLineWriter(std::shared_ptr<BatchLineWriter> writer, size_t sink) {
  return [writer = std::move(writer), sink](std::string_view line) {
    writer->Write(sink, line);
    return Error();
  };
}

void BatchLineWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_seq_;
  // A napping thread takes the lines at once rather than at the end of its nap.
  wake_.notify_one();
  written_.wait(lock, [&] { return written_seq_ >= target || closed_; });
}

void BatchLineWriter::Run() {
  std::vector<Entry> batch;
  std::vector<std::string> spent;
  int idle_naps = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && dropped_ == 0) {
      if (stopping_) return;
      auto ready = [&] { return !queue_.empty() || dropped_ > 0 || stopping_; };
      if (idle_naps < kNapsBeforeSleep) {
        // While lines keep coming, the thread looks again after a short nap instead of
        // being woken for each line: no request pays for a wake-up.
        if (!wake_.wait_for(lock, kNap, ready)) ++idle_naps;
        continue;
      }
      // Idle: sleep until a line arrives, so an idle process never wakes up.
      waiting_ = true;
      wake_.wait(lock, ready);
      waiting_ = false;
      continue;
    }
    idle_naps = 0;
    batch.swap(queue_);
    queued_bytes_ = 0;
    const uint64_t dropped = std::exchange(dropped_, 0);
    const uint64_t seq = queued_seq_;
    lock.unlock();
    WriteBatch(batch, dropped, spent);
    batch.clear();
    lock.lock();
    written_seq_ = seq;
    // The written texts return to the stock; those it has no room for are freed here,
    // outside the lock.
    while (!spent.empty() && stock_.size() < kMaxStockLines) {
      stock_.push_back(std::move(spent.back()));
      spent.pop_back();
    }
    written_.notify_all();
    if (!spent.empty()) {
      lock.unlock();
      spent.clear();
      lock.lock();
    }
  }
}

void BatchLineWriter::WriteBatch(std::vector<Entry>& batch, uint64_t dropped,
                                 std::vector<std::string>& spent) {
  std::lock_guard write_lock(write_mu_);
  Error first;
  auto note = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  // Every line of one sink goes in one call, in queue order. The console's and the file's
  // lines of each record alternate in the queue, so taking only consecutive lines together
  // would make one call, and one system call, per line.
  for (Entry& entry : batch) by_sink_[entry.sink].push_back(std::move(entry.line));
  for (size_t sink = 0; sink < sinks_.size(); ++sink) {
    if (by_sink_[sink].empty()) continue;
    note(sinks_[sink].write(by_sink_[sink]));
    for (std::string& line : by_sink_[sink]) {
      if (line.capacity() > kMaxStockLineBytes) continue;
      line.clear();
      spent.push_back(std::move(line));
    }
    by_sink_[sink].clear();
  }
  if (dropped > 0) {
    for (const Sink& sink : sinks_) {
      if (!sink.dropped_notice) continue;
      std::string notice = sink.dropped_notice(dropped);
      note(sink.write(std::span<const std::string>(&notice, 1)));
    }
  }
  if (first) {
    std::lock_guard lock(mu_);
    if (!first_failure_) first_failure_ = std::move(first);
  }
}

Error BatchLineWriter::Close() {
  if (InForkedChild()) {
    // Neither joined nor destroyed: the thread object names a thread of the parent.
    (void)thread_.release();  // NOLINT: deliberate
    return Error();
  }
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_) thread_->join();
    thread_.reset();
    std::lock_guard lock(mu_);
    closed_ = true;
    written_.notify_all();
  });
  std::lock_guard lock(mu_);
  return first_failure_;
}

uint64_t BatchLineWriter::DroppedTotal() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

}  // namespace pluvo::platform::logging
