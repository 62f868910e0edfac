#include "services/server/internal/platform/logging/batch_line_writer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "packages/base/thread_start.h"

namespace pluvo::platform::logging {
namespace {

// How long queued lines may wait while the thread is awake, and how many empty looks make
// it go to sleep until woken.
constexpr std::chrono::milliseconds kNap{1};
constexpr int kNapsBeforeSleep = 5;

// Shards of the queue: more than the event loops a server runs, so that each loop usually
// has one of its own.
constexpr size_t kShards = 8;

// The stock of texts kept for later lines: enough for the lines of a busy millisecond, and
// none larger than a long line, so that all shards together hold at most 1 MiB.
constexpr size_t kMaxStockLines = 1024 / kShards;
constexpr size_t kMaxStockLineBytes = 1024;

// The queue's count of lines sits above its count of bytes in one word, so that a line
// takes its room in one step.
constexpr int kLineShift = 40;
constexpr uint64_t kByteMask = (uint64_t{1} << kLineShift) - 1;

std::atomic<uint64_t> g_fork_generation{0};
std::atomic<unsigned> g_thread_slots{0};

uint64_t ForkGeneration() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

// The calling thread's number, given on its first line: it picks the thread's shard.
unsigned ThreadSlot() {
  thread_local const unsigned slot = g_thread_slots.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

uint64_t QueuedWord(uint64_t lines, uint64_t bytes) { return (lines << kLineShift) + bytes; }

// The room a shard takes at a time: at most this much, and at most a 1/128 part of the
// bound, so that eight shards never hold more than a sixteenth of it unused.
constexpr uint64_t kMaxRoomLines = 32;
constexpr uint64_t kMaxRoomBytes = 32 * 1024;
constexpr uint64_t kRoomParts = 128;

}  // namespace

BatchLineWriter::BatchLineWriter(std::vector<Sink> sinks, LineQueueLimits limits)
    : sinks_(std::move(sinks)),
      limits_(limits),
      fork_generation_(ForkGeneration()),
      room_lines_step_(std::clamp<uint64_t>(limits.max_lines / kRoomParts, 1, kMaxRoomLines)),
      room_bytes_step_(std::min<uint64_t>(limits.max_bytes / kRoomParts, kMaxRoomBytes)),
      by_sink_(sinks_.size()),
      origin_(sinks_.size()) {
  shards_.resize(kShards);
  for (auto& shard : shards_) shard = std::make_unique<Shard>();
  Result<std::jthread> started = StartThread([this] { Run(); });
  if (started.ok()) {
    thread_ = std::make_unique<std::jthread>(std::move(*started));
  } else {
    // No writer thread: every line is written by the thread that logs it, as after Close.
    stopping_.store(true);
    closed_ = true;
  }
}

BatchLineWriter::~BatchLineWriter() { Close().Ignore(); }

bool BatchLineWriter::InForkedChild() const { return ForkGeneration() != fork_generation_; }

void BatchLineWriter::QueueLock::lock() {
  // Held for a few instructions: a sleep and the wake-up would cost far more than the wait.
  constexpr int kSpins = 64;
  for (int spins = 0; taken_.exchange(true, std::memory_order_acquire);) {
    while (taken_.load(std::memory_order_relaxed)) {
      if (spins < kSpins) {
        ++spins;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        // Its holder may have been put off its core: give the core back meanwhile.
        std::this_thread::yield();
      }
    }
  }
}

bool BatchLineWriter::QueueLock::try_lock() {
  return !taken_.load(std::memory_order_relaxed) &&
         !taken_.exchange(true, std::memory_order_acquire);
}

BatchLineWriter::Shard& BatchLineWriter::OwnShard() {
  return *shards_[ThreadSlot() % shards_.size()];
}

std::vector<std::unique_lock<BatchLineWriter::QueueLock>> BatchLineWriter::LockShards() {
  std::vector<std::unique_lock<QueueLock>> locks;
  locks.reserve(shards_.size());
  for (auto& shard : shards_) locks.emplace_back(shard->mu);
  return locks;
}

bool BatchLineWriter::Write(size_t sink, std::string line) {
  if (sink >= sinks_.size()) return false;
  if (InForkedChild()) {
    sinks_[sink].write(std::span<const std::string>(&line, 1)).Ignore();
    return true;
  }
  Shard& shard = OwnShard();
  std::unique_lock lock(shard.mu);
  if (stopping_.load()) {
    WriteNowLocked(lock, sink, line);
    return true;
  }
  return QueueLocked(shard, lock, Entry{{}, sink, std::move(line)});
}

bool BatchLineWriter::Write(size_t sink, std::string_view line) {
  if (sink >= sinks_.size()) return false;
  if (InForkedChild()) return Write(sink, std::string(line));
  Shard& shard = OwnShard();
  std::unique_lock lock(shard.mu);
  if (stopping_.load()) {
    WriteNowLocked(lock, sink, std::string(line));
    return true;
  }
  std::string text;
  if (!shard.stock.empty()) {
    text = std::move(shard.stock.back());
    shard.stock.pop_back();
  }
  // Within the text's room this copies without allocating; the lock is held only for it.
  text.assign(line);
  return QueueLocked(shard, lock, Entry{{}, sink, std::move(text)});
}

void BatchLineWriter::WriteNowLocked(std::unique_lock<QueueLock>& lock, size_t sink,
                                     const std::string& line) {
  lock.unlock();
  Error err;
  {
    std::lock_guard write_lock(write_mu_);
    err = sinks_[sink].write(std::span<const std::string>(&line, 1));
  }
  NoteFailure(std::move(err));
  lock.lock();
}

void BatchLineWriter::NoteFailure(Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!first_failure_) first_failure_ = std::move(err);
}

bool BatchLineWriter::TakeRoom(uint64_t lines, uint64_t bytes) {
  const uint64_t want = QueuedWord(lines, bytes);
  const uint64_t before = queued_.fetch_add(want);
  const uint64_t had_lines = before >> kLineShift;
  const uint64_t held = before & kByteMask;
  if (had_lines + lines <= limits_.max_lines &&
      (had_lines == 0 || held + bytes <= limits_.max_bytes)) {
    return true;
  }
  queued_.fetch_sub(want);
  return false;
}

bool BatchLineWriter::Reserve(Shard& shard, size_t bytes) {
  if (shard.room_lines == 0 || shard.room_bytes < bytes) {
    // Lines and bytes are topped up apart, each only when short, so that what a shard
    // holds unused stays within a step of each: a step, or near the bound exactly what the
    // line lacks.
    const uint64_t short_lines = shard.room_lines == 0 ? 1 : 0;
    const uint64_t short_bytes = shard.room_bytes < bytes ? bytes - shard.room_bytes : 0;
    uint64_t lines = short_lines == 0 ? 0 : room_lines_step_;
    uint64_t more = short_bytes == 0 ? 0 : std::max(short_bytes, room_bytes_step_);
    if (!TakeRoom(lines, more)) {
      lines = short_lines;
      more = short_bytes;
      if (!TakeRoom(lines, more)) return false;
    }
    shard.room_lines += lines;
    shard.room_bytes += more;
  }
  shard.room_lines -= 1;
  shard.room_bytes -= bytes;
  return true;
}

bool BatchLineWriter::QueueLocked(Shard& shard, std::unique_lock<QueueLock>& lock, Entry entry) {
  const bool fits = Reserve(shard, entry.line.size());
  if (fits) {
    // Taken under the shard's lock, the times of one shard's lines rise in queue order.
    entry.queued = QueueClock::now();
    shard.queue.push_back(std::move(entry));
  } else {
    dropped_.fetch_add(1);
    dropped_total_.fetch_add(1);
    // Its text goes back to the stock rather than being freed under the lock.
    if (shard.stock.size() < kMaxStockLines && entry.line.capacity() <= kMaxStockLineBytes) {
      entry.line.clear();
      shard.stock.push_back(std::move(entry.line));
    }
  }
  lock.unlock();
  // A busy thread takes the line with its next batch; only a sleeping one needs the call.
  if (sleeping_.load()) {
    std::lock_guard wake_lock(mu_);
    if (sleeping_.load()) {
      sleeping_.store(false);
      woken_ = true;
      wake_.notify_one();
    }
  }
  return fits;
}

LineWriter QueuedLineWriter(std::shared_ptr<BatchLineWriter> writer, size_t sink) {
  return [writer = std::move(writer), sink](std::string_view line) {
    writer->Write(sink, line);
    return Error();
  };
}

void BatchLineWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = ++flush_asked_;
  // A napping or sleeping thread takes the lines at once.
  woken_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return flush_done_ >= ticket || closed_; });
}

void BatchLineWriter::MarkFlushed(uint64_t asked) {
  std::lock_guard lock(mu_);
  if (asked <= flush_done_) return;
  flush_done_ = asked;
  written_.notify_all();
}

void BatchLineWriter::Run() {
  Batch batch(shards_.size());
  std::vector<Entry> taken;
  int idle_naps = 0;
  for (;;) {
    uint64_t asked = 0;
    {
      std::lock_guard lock(mu_);
      asked = flush_asked_;
    }
    const bool stopping = stopping_.load();
    // Every line queued up to the cut is in a shard by the time its shard is taken below,
    // one shard after the other: lines up to the cut are written now, later ones (which
    // may follow a line of a shard taken before they came) with the next batch.
    const auto cut = QueueClock::now();
    bool any = false;
    for (size_t i = 0; i < shards_.size(); ++i) {
      {
        std::lock_guard lock(shards_[i]->mu);
        taken.swap(shards_[i]->queue);
      }
      if (!taken.empty()) {
        uint64_t bytes = 0;
        for (Entry& entry : taken) {
          bytes += entry.line.size();
          batch[i].push_back(std::move(entry));
        }
        queued_.fetch_sub(QueuedWord(taken.size(), bytes));
        taken.clear();
      }
      any = any || !batch[i].empty();
    }
    if (any || dropped_.load() > 0) {
      idle_naps = 0;
      WriteBatch(batch, cut, dropped_.exchange(0));
      MarkFlushed(asked);
      // The next batch gathers for a nap too, unless the queue fills: looking again at once
      // would write a handful of lines per system call, on the cores the requests need.
      if (!stopping && (queued_.load() >> kLineShift) < limits_.max_lines / 4) {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, kNap, [&] { return woken_; });
        woken_ = false;
      }
      continue;
    }
    MarkFlushed(asked);
    // Once Close has begun no line enters a shard: all of them are written.
    if (stopping) return;
    std::unique_lock lock(mu_);
    if (idle_naps >= kNapsBeforeSleep) {
      // Idle: sleep until a line arrives, so an idle process never wakes up. The flag is
      // up before the last look at the shards, so a line queued after that look wakes us.
      sleeping_.store(true);
      bool empty = true;
      for (auto& shard : shards_) {
        std::lock_guard shard_lock(shard->mu);
        empty = empty && shard->queue.empty();
      }
      if (empty) wake_.wait(lock, [&] { return woken_; });
      woken_ = false;
      sleeping_.store(false);
      continue;
    }
    // While lines keep coming, the thread looks again after a short nap instead of being
    // woken for each line: no request pays for a wake-up.
    if (!wake_.wait_for(lock, kNap, [&] { return woken_; })) ++idle_naps;
    woken_ = false;
  }
}

void BatchLineWriter::WriteBatch(Batch& batch, QueueClock::time_point cut, uint64_t dropped) {
  std::vector<std::vector<std::string>> spent(shards_.size());
  {
    std::lock_guard write_lock(write_mu_);
    Error first;
    auto note = [&first](Error err) {
      if (err && !first) first = std::move(err);
    };
    // The shards' lines up to the cut in the order they were queued; each shard's are in
    // order already. Every line of one sink then goes in one call: the console's and the
    // file's lines of each record alternate, so taking only consecutive lines together
    // would make one call, and one system call, per line.
    std::vector<size_t> at(batch.size(), 0);
    for (;;) {
      size_t next = batch.size();
      for (size_t i = 0; i < batch.size(); ++i) {
        if (at[i] == batch[i].size() || batch[i][at[i]].queued > cut) continue;
        if (next == batch.size() || batch[i][at[i]].queued < batch[next][at[next]].queued) {
          next = i;
        }
      }
      if (next == batch.size()) break;
      Entry& entry = batch[next][at[next]++];
      by_sink_[entry.sink].push_back(std::move(entry.line));
      origin_[entry.sink].push_back(static_cast<uint32_t>(next));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].erase(batch[i].begin(), batch[i].begin() + static_cast<ptrdiff_t>(at[i]));
    }
    for (size_t sink = 0; sink < sinks_.size(); ++sink) {
      if (by_sink_[sink].empty()) continue;
      note(sinks_[sink].write(by_sink_[sink]));
      for (size_t i = 0; i < by_sink_[sink].size(); ++i) {
        std::string& line = by_sink_[sink][i];
        if (line.capacity() > kMaxStockLineBytes) continue;
        line.clear();
        spent[origin_[sink][i]].push_back(std::move(line));
      }
      by_sink_[sink].clear();
      origin_[sink].clear();
    }
    if (dropped > 0) {
      for (const Sink& sink : sinks_) {
        if (!sink.dropped_notice) continue;
        std::string notice = sink.dropped_notice(dropped);
        note(sink.write(std::span<const std::string>(&notice, 1)));
      }
    }
    NoteFailure(std::move(first));
  }
  // The written texts return to the stocks of the shards they came from; those there is
  // no room for are freed here, outside the locks.
  for (size_t i = 0; i < spent.size(); ++i) {
    if (spent[i].empty()) continue;
    std::lock_guard lock(shards_[i]->mu);
    std::vector<std::string>& stock = shards_[i]->stock;
    while (!spent[i].empty() && stock.size() < kMaxStockLines) {
      stock.push_back(std::move(spent[i].back()));
      spent[i].pop_back();
    }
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
      // Under every shard's lock: a line queued from here on is written by its caller, and
      // every one queued before is in a shard the thread still empties.
      auto locks = LockShards();
      stopping_.store(true);
    }
    {
      std::lock_guard lock(mu_);
      woken_ = true;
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

uint64_t BatchLineWriter::DroppedTotal() const { return dropped_total_.load(); }

}  // namespace pluvo::platform::logging
