#include "services/server/internal/platform/logging/batch_line_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::logging {
namespace {

// What one destination received, batch by batch, with the thread that wrote each batch.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<size_t> batch_sizes;
  std::vector<std::thread::id> threads;

  BatchLineWriter::Sink Sink(std::string notice_prefix = "dropped ") {
    return BatchLineWriter::Sink{
        .write =
            [this](std::span<const std::string> batch) {
              std::lock_guard lock(mu);
              lines.insert(lines.end(), batch.begin(), batch.end());
              batch_sizes.push_back(batch.size());
              threads.push_back(std::this_thread::get_id());
              return Error();
            },
        .dropped_notice =
            [notice_prefix](uint64_t n) { return notice_prefix + std::to_string(n) + "\n"; }};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A destination whose first batch waits until released: the writer thread stays in it,
// so the queue fills behind it.
struct HeldFirstBatch {
  explicit HeldFirstBatch(Recorded& to) : sink(to.Sink()) {
    sink.write = [this, record = sink.write](std::span<const std::string> batch) {
      if (std::exchange(first, false)) {
        entered.release();
        release.acquire();
      }
      return record(batch);
    };
  }
  BatchLineWriter::Sink sink;
  std::binary_semaphore entered{0};
  std::binary_semaphore release{0};
  bool first = true;
};

TEST(BatchLineWriterTest, ConcurrentWritersLoseNothingAndKeepTheirOrderPerSink) {
  Recorded a, b;
  auto writer = std::make_shared<BatchLineWriter>(std::vector{a.Sink(), b.Sink()});
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        LineWriter to_a = QueuedLineWriter(writer, 0);
        for (int i = 0; i < kLines; ++i) {
          std::string line = std::to_string(t) + " " + std::to_string(i) + "\n";
          if (i % 2 == 0) {
            PLUVO_EXPECT_OK(to_a(line));
          } else {
            EXPECT_TRUE(writer->Write(1, line));
          }
        }
      });
    }
  }
  PLUVO_ASSERT_OK(writer->Close());
  EXPECT_EQ(writer->DroppedTotal(), 0u);
  for (Recorded* r : {&a, &b}) {
    std::vector<std::string> lines = r->Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines / 2));
    // Each thread's lines arrive in the order it wrote them.
    std::map<int, int> last;
    for (const std::string& line : lines) {
      int t = std::stoi(line);
      int i = std::stoi(line.substr(line.find(' ') + 1));
      auto [it, fresh] = last.try_emplace(t, i);
      if (!fresh) {
        EXPECT_GT(i, it->second) << line;
        it->second = i;
      }
    }
  }
}

// A connection's requests may be logged by different threads in turn (event loops, workers):
// each chain's lines pass from thread to thread, and still arrive in the order they were
// queued, every one of them, with Close as the only wait.
TEST(BatchLineWriterTest, LinesHandedFromThreadToThreadKeepTheirOrder) {
  Recorded a;
  auto writer = std::make_shared<BatchLineWriter>(std::vector{a.Sink()});
  constexpr int kThreads = 4;
  constexpr int kChains = 6;
  constexpr int kLines = 3000;
  std::vector<std::atomic<int>> next(kChains);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int left = kChains; left > 0;) {
          left = kChains;
          for (int c = 0; c < kChains; ++c) {
            int i = next[c].load(std::memory_order_acquire);
            if (i == kLines) {
              --left;
              continue;
            }
            // Line i of chain c is this thread's turn; the next one is another thread's.
            if ((c + i) % kThreads != t) continue;
            EXPECT_TRUE(writer->Write(0, std::to_string(c) + " " + std::to_string(i) + "\n"));
            next[c].store(i + 1, std::memory_order_release);
          }
          std::this_thread::yield();
        }
      });
    }
  }
  PLUVO_ASSERT_OK(writer->Close());
  std::vector<std::string> lines = a.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kChains * kLines));
  std::vector<int> seen(kChains, 0);
  for (const std::string& line : lines) {
    int c = std::stoi(line);
    int i = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_EQ(i, seen[c]) << "chain " << c;
    ++seen[c];
  }
}

TEST(BatchLineWriterTest, FullQueueDropsCountsAndReportsOnceThereIsRoom) {
  Recorded a, b;
  HeldFirstBatch held(a);
  BatchLineWriter writer({held.sink, b.Sink("console dropped ")}, LineQueueLimits{.max_lines = 3});
  ASSERT_TRUE(writer.Write(0, "held\n"));
  held.entered.acquire();
  std::vector<bool> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(writer.Write(0, "line " + std::to_string(i) + "\n"));
  EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(writer.DroppedTotal(), 2u);
  held.release.release();
  writer.Flush();
  EXPECT_EQ(a.Lines(), (std::vector<std::string>{"held\n", "line 0\n", "line 1\n", "line 2\n",
                                                 "dropped 2\n"}));
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"console dropped 2\n"}));
  // Reported once: later batches carry no notice.
  ASSERT_TRUE(writer.Write(0, "after\n"));
  PLUVO_ASSERT_OK(writer.Close());
  EXPECT_EQ(a.Lines().back(), "after\n");
  EXPECT_EQ(a.Lines().size(), 6u);
}

// Records write a console line and a file line each, so the two sinks' lines alternate in
// the queue: each sink still gets all of its lines of a batch in one call, in order.
TEST(BatchLineWriterTest, AlternatingSinksGetTheirLinesOfABatchInOneCall) {
  Recorded a, b;
  HeldFirstBatch held(a);
  BatchLineWriter writer({held.sink, b.Sink()});
  ASSERT_TRUE(writer.Write(0, "held\n"));
  held.entered.acquire();
  std::vector<std::string> want_a = {"held\n"}, want_b;
  for (int i = 0; i < 4; ++i) {
    want_a.push_back("a" + std::to_string(i) + "\n");
    want_b.push_back("b" + std::to_string(i) + "\n");
    ASSERT_TRUE(writer.Write(0, want_a.back()));
    ASSERT_TRUE(writer.Write(1, want_b.back()));
  }
  held.release.release();
  PLUVO_ASSERT_OK(writer.Close());
  EXPECT_EQ(a.Lines(), want_a);
  EXPECT_EQ(b.Lines(), want_b);
  EXPECT_EQ(a.batch_sizes, (std::vector<size_t>{1, 4}));
  EXPECT_EQ(b.batch_sizes, (std::vector<size_t>{4}));
}

TEST(BatchLineWriterTest, ByteLimitDropsButAnEmptyQueueTakesAnyLine) {
  Recorded a;
  HeldFirstBatch held(a);
  BatchLineWriter writer({held.sink}, LineQueueLimits{.max_lines = 100, .max_bytes = 10});
  ASSERT_TRUE(writer.Write(0, "x\n"));
  held.entered.acquire();
  EXPECT_TRUE(writer.Write(0, std::string(40, 'y') + "\n"));  // alone in the queue
  EXPECT_FALSE(writer.Write(0, "z\n"));
  held.release.release();
  PLUVO_ASSERT_OK(writer.Close());
  EXPECT_EQ(a.Lines().size(), 3u);
  EXPECT_EQ(a.Lines().back(), "dropped 1\n");
}

// Shards take room in steps: lines logged from several threads while the queue is full
// still stop at the bound, and every one past it is counted as dropped.
TEST(BatchLineWriterTest, LinesFromSeveralThreadsStopAtTheBound) {
  Recorded a;
  HeldFirstBatch held(a);
  BatchLineWriter writer({held.sink}, LineQueueLimits{.max_lines = 4096, .max_bytes = 1 << 20});
  ASSERT_TRUE(writer.Write(0, "held\n"));
  held.entered.acquire();
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) kept += writer.Write(0, "line\n") ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Never past the bound; short of it by at most the room other shards took unused (the
  // first line's shard took a step of 32 lines).
  EXPECT_LE(kept.load(), 4096 - 1);
  EXPECT_GE(kept.load(), 4096 - 1 - 31 * 8);
  const uint64_t dropped = 6000 - static_cast<uint64_t>(kept.load());
  EXPECT_EQ(writer.DroppedTotal(), dropped);
  held.release.release();
  PLUVO_ASSERT_OK(writer.Close());
  // Every kept line, then the notice.
  EXPECT_EQ(a.Lines().size(), 1u + static_cast<size_t>(kept.load()) + 1u);
  EXPECT_EQ(a.Lines().back(), "dropped " + std::to_string(dropped) + "\n");
}

TEST(BatchLineWriterTest, CloseDrainsThenLaterLinesAreWrittenOnTheCallersThread) {
  Recorded a;
  BatchLineWriter writer({a.Sink()});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.Write(0, std::to_string(i) + "\n"));
  PLUVO_ASSERT_OK(writer.Close());
  ASSERT_EQ(a.Lines().size(), 1000u);
  EXPECT_EQ(a.Lines().back(), "999\n");
  // Written by the writer thread, not by the one that queued them.
  {
    std::lock_guard lock(a.mu);
    EXPECT_NE(a.threads.back(), std::this_thread::get_id());
  }
  ASSERT_TRUE(writer.Write(0, "late\n"));
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.lines.back(), "late\n");
  EXPECT_EQ(a.threads.back(), std::this_thread::get_id());
}

TEST(BatchLineWriterTest, CloseReportsTheFirstSinkFailure) {
  int calls = 0;
  BatchLineWriter writer({BatchLineWriter::Sink{.write = [&](std::span<const std::string>) {
    ++calls;
    return calls == 1 ? Error("disk full") : Error("later");
  }}});
  ASSERT_TRUE(writer.Write(0, "a\n"));
  writer.Flush();
  ASSERT_TRUE(writer.Write(0, "b\n"));
  Error err = writer.Close();
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(writer.Close().Message(), "disk full");
}

}  // namespace
}  // namespace pluvo::platform::logging
