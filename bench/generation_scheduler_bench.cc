// Queue tickets per grant against a bare counting semaphore, in the same run: 16 threads
// push 100,000 tickets through one plug-in wide group of limit 4 (enqueue, wait, release);
// the baseline is a mutex and a condition variable counting the same 4 slots.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja generation_scheduler_bench
//   bin/generation_scheduler_bench [--tickets=100000] [--threads=16] [--rounds=5]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/generationengine/runtime/registry.h"

namespace {

using namespace pluvo;
using namespace generationengine;
using Seconds = std::chrono::duration<double>;

constexpr int kLimit = 4;

class CountingSemaphore {
 public:
  explicit CountingSemaphore(int slots) : free_(slots) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The least a strict first-in-first-out hand-off needs: a free slot goes to the longest
// waiter, who looks for it a while before it sleeps. Whatever the queue tickets cost beyond
// this is theirs; what this costs beyond the bare semaphore is the order itself.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int slots) : free_(slots) {}
  void Acquire() {
    // Shared with the line, so the releaser can still wake it after the waiter has gone.
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (free_ > 0 && line_.empty()) {
        --free_;
        return;
      }
      line_.push_back(waiter);
    }
    for (int i = 1; i <= 100000; ++i) {
      if (waiter->ready.load(std::memory_order_acquire)) return;
      // A granted thread that shares this processor must run to give its slot back.
      if (i % 64 == 0) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (!waiter->ready.load(std::memory_order_acquire)) {
      waiter->ready.wait(false, std::memory_order_acquire);
    }
  }
  void Release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (line_.empty()) {
        ++free_;
        return;
      }
      next = std::move(line_.front());
      line_.pop_front();
    }
    next->ready.store(true, std::memory_order_release);
    next->ready.notify_one();
  }

 private:
  struct Waiter {
    std::atomic<bool> ready{false};
  };
  std::mutex mu_;
  int free_;
  std::deque<std::shared_ptr<Waiter>> line_;
};

Plugin BenchPlugin() {
  Plugin plugin;
  plugin.id = "bench";
  plugin.catalog.families.push_back({.id = "f", .label = "F", .kind = "image"});
  plugin.catalog.versions.push_back({.id = "v", .family_id = "f", .label = "V", .kind = "image"});
  plugin.catalog.providers.push_back({.id = "p", .label = "P"});
  ModelRoute route;
  route.id = "route";
  route.family_id = "f";
  route.version_id = "v";
  route.provider = "p";
  route.kind = "image";
  route.adapter = "bench";
  plugin.catalog.routes.push_back(route);
  plugin.concurrency_kinds = {"image"};
  plugin.queue_policy = QueuePolicy{.scope = "plugin", .max_concurrent = kLimit};
  plugin.create = [](const Context&, const ModelRoute&) -> Result<std::shared_ptr<Provider>> {
    return Error("not run");
  };
  return plugin;
}

// Seconds for threads x per_thread rounds of body.
double Run(int threads, int per_thread, const std::function<void()>& body) {
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) body();
    });
  }
  for (std::thread& worker : workers) worker.join();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int tickets = Flag(argc, argv, "tickets", 100000);
  const int threads = Flag(argc, argv, "threads", 16);
  const int rounds = Flag(argc, argv, "rounds", 5);
  const int per_thread = tickets / threads;
  const double grants = static_cast<double>(per_thread) * threads;

  Result<std::unique_ptr<generationengine::runtime::Registry>> registry =
      generationengine::runtime::NewRegistry({BenchPlugin()});
  if (!registry.ok()) {
    std::fprintf(stderr, "registry: %s\n", registry.error().Message().c_str());
    return 1;
  }
  generationengine::runtime::Registry& reg = **registry;
  TaskRef ref;
  ref.plugin_id = "bench";
  ref.route_id = "route";
  const QueueSpec spec = reg.QueueFor(ref);
  const Context background = Context::Background();

  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> fifo;
  for (int round = 0; round < rounds; ++round) {
    CountingSemaphore semaphore(kLimit);
    bare.push_back(Run(threads, per_thread, [&] {
      semaphore.Acquire();
      semaphore.Release();
    }));
    FifoSemaphore line(kLimit);
    fifo.push_back(Run(threads, per_thread, [&] {
      line.Acquire();
      line.Release();
    }));
    ours.push_back(Run(threads, per_thread, [&] {
      generationengine::runtime::QueueTicket ticket = reg.Enqueue(spec, false);
      if (!ticket.Wait(background).ok()) std::abort();
      ticket.Release();
    }));
  }
  const double ours_ns = Median(ours) / grants * 1e9;
  const double bare_ns = Median(bare) / grants * 1e9;
  const double fifo_ns = Median(fifo) / grants * 1e9;
  // Strict first-in-first-out hand-off needs the next waiter's thread to run, which a busy
  // machine delays far more than it delays a semaphore that lets any running thread take a
  // free slot: the load and the spread of the rounds say how far to trust one figure.
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) ratios.push_back(ours[round] / bare[round]);
  double load[1] = {0};
  (void)getloadavg(load, 1);
  std::printf("%d grants from %d threads through limit %d, median of %d rounds\n",
              static_cast<int>(grants), threads, kLimit, rounds);
  std::printf("bare semaphore : %8.1f ns per grant\n", bare_ns);
  std::printf("fifo semaphore : %8.1f ns per grant (%.2f x the bare one)\n", fifo_ns,
              fifo_ns / bare_ns);
  std::printf("queue tickets  : %8.1f ns per grant\n", ours_ns);
  std::printf("rounds         : %8.2f x to %.2f x, load average %.1f on %u processors\n",
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), load[0],
              std::thread::hardware_concurrency());
  std::printf("ratio          : %8.2f x (target at most 3)\n", ours_ns / bare_ns);
  (void)reg.Close(background);
  return 0;
}
