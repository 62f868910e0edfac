#include "packages/httpserver/worker_pool.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "packages/base/blocking_wait.h"
#include "packages/base/thread_start.h"

namespace pluvo::httpserver::internal {
namespace {

// The pool whose job the current thread runs, and whether that job was released.
thread_local WorkerPool* t_pool = nullptr;
thread_local bool t_released = false;
thread_local bool t_parked = false;
// The worker of the current thread, for its QueueWait marks.
thread_local std::atomic<int>* t_in_line = nullptr;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long an idle worker looks for its next job before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);

size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  return cores;
}

size_t RunningThreads(size_t configured, size_t max_threads) {
  size_t want = configured;
  if (want == 0) want = std::max<size_t>(4, 2 * Processors());
  return std::clamp<size_t>(want, 1, max_threads);
}

// The processor time of the whole process so far; zero when it cannot be read.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

bool ThreadRunnable(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The state follows the name, which is in parentheses and may itself hold any.
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

WorkerPool::WorkerPool(Options options)
    : max_threads_(std::max<size_t>(1, options.max_threads)),
      running_threads_(RunningThreads(options.running_threads, max_threads_)),
      stall_(options.stall),
      idle_timeout_(options.idle_timeout),
      extra_idle_(options.extra_idle),
      keep_idle_(options.keep_idle),
      processors_(options.processors > 0 ? options.processors : Processors()),
      runnable_(options.runnable ? std::move(options.runnable) : ThreadRunnable),
      bound_(running_threads_) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Wake(Worker* worker) {
  std::lock_guard lock(worker->wake_mu);
  worker->woken = true;
  worker->woken_now.store(true, std::memory_order_release);
  worker->wake_cv.notify_one();
}

bool WorkerPool::WaitWoken(Worker* worker, std::optional<std::chrono::milliseconds> timeout) {
  // Under load the next job comes within microseconds: a worker that looks for it a moment
  // before it sleeps is handed it without the system calls of a sleep and a wake-up.
  const auto spin_until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1; !worker->woken_now.load(std::memory_order_acquire); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
    CpuRelax();
  }
  std::unique_lock lock(worker->wake_mu);
  worker->woken_now.store(false, std::memory_order_relaxed);
  if (!timeout) {
    worker->wake_cv.wait(lock, [&] { return worker->woken; });
  } else if (!worker->wake_cv.wait_for(lock, *timeout, [&] { return worker->woken; })) {
    return false;
  }
  worker->woken = false;
  return true;
}

bool WorkerPool::Submit(std::function<void()> job) { return Offer(job, false); }

void WorkerPool::Post(std::function<void()> job) {
  if (!Offer(job, true)) job();
}

bool WorkerPool::Offer(std::function<void()>& job, bool wait_for_running) {
  std::unique_lock lock(mu_);
  if (shutdown_) {
    lock.unlock();
    job();
    return true;
  }
  if (exited_ > 0) ReapLocked();
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->idle = false;
    worker->job = std::move(job);
    ++running_;
    ++moved_;
    lock.unlock();
    Wake(worker);
    return true;
  }
  if (counted_ < bound_) {
    if (SpawnLocked(job)) return true;
    // No new thread: a running one takes the job when it is done, if the caller may wait.
    if (!wait_for_running || running_ == 0) return false;
  }
  QueueLocked(std::move(job));
  return true;
}

void WorkerPool::QueueLocked(std::function<void()> job) {
  jobs_.push_back(std::move(job));
  pressured_.store(true, std::memory_order_relaxed);
  WatchLocked();
}

void WorkerPool::WatchLocked() {
  if (watch_asleep_) {
    watch_asleep_ = false;
    watch_cv_.notify_one();
    return;
  }
  if (watch_started_ || shutdown_ || bound_ >= max_threads_) return;
  watch_started_ = true;
  Result<std::jthread> thread = StartThread([this] { Watch(); });
  // Without a watch the pool keeps its running threads: jobs wait for those.
  if (thread.ok()) watch_ = std::move(*thread);
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!shutdown_) {
    if (!WaitingLocked()) {
      watch_asleep_ = true;
      watch_cv_.wait(lock, [&] { return shutdown_ || !watch_asleep_; });
      watch_asleep_ = false;
      continue;
    }
    const uint64_t seen = moved_;
    const auto wall_from = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cpu_from = ProcessCpuTime();
    watch_cv_.wait_for(lock, stall_, [&] { return shutdown_; });
    if (shutdown_) break;
    if (!WaitingLocked() || moved_ != seen || bound_ >= max_threads_) continue;
    // Every place is held and nothing moved. Jobs that keep the processors busy are only
    // slow (a burst of them, or a machine busy with other work), and so are jobs that wait
    // in turn for a lock while the process keeps the processors busy: another thread would
    // take turns with them and stay, one per stall.
    if (ProcessBusy(wall_from, cpu_from) || ProcessorsBusy(lock)) continue;
    if (shutdown_ || !WaitingLocked() || moved_ != seen || bound_ >= max_threads_) continue;
    // The running jobs wait on something else than a processor.
    ++bound_;
    HandOnLocked();
  }
}

bool WorkerPool::ProcessBusy(std::chrono::steady_clock::time_point wall_from,
                             std::chrono::nanoseconds cpu_from) const {
  const auto wall = std::chrono::steady_clock::now() - wall_from;
  const auto cpu = ProcessCpuTime() - cpu_from;
  // Half of every processor's time: the rest goes to other processes and to waits.
  return cpu.count() > 0 && cpu * 2 >= wall * static_cast<int64_t>(processors_);
}

bool WorkerPool::ProcessorsBusy(std::unique_lock<std::mutex>& lock) {
  std::vector<pid_t> running;
  std::vector<bool> in_line;
  // A thread started but not yet run waits for a processor: on a busy machine that can take
  // longer than a stall, and it is no sign of blocked work.
  size_t runnable = 0;
  for (const std::unique_ptr<Worker>& worker : workers_) {
    if (worker->idle || worker->exited) continue;
    if (pid_t tid = worker->tid.load(std::memory_order_relaxed)) {
      running.push_back(tid);
      in_line.push_back(worker->in_line.load(std::memory_order_relaxed) > 0);
    } else {
      ++runnable;
    }
  }
  if (running.size() + runnable < processors_) return false;
  if (runnable >= processors_) return true;
  lock.unlock();
  // A job in line for a slot that other jobs hold waits on their work, as one waiting for a
  // processor does: more threads would only join the line.
  for (size_t i = 0; i < running.size(); ++i) {
    if ((in_line[i] || runnable_(running[i])) && ++runnable >= processors_) break;
  }
  lock.lock();
  return runnable >= processors_;
}

bool WorkerPool::PopLocked(std::function<void()>* job) {
  if (jobs_.empty()) return false;
  *job = std::move(jobs_.front());
  jobs_.pop_front();
  ++moved_;
  if (jobs_.empty()) pressured_.store(false, std::memory_order_relaxed);
  return true;
}

bool WorkerPool::SpawnLocked(std::function<void()>& job) {
  workers_.push_back(std::make_unique<Worker>());
  Worker* worker = workers_.back().get();
  worker->job = std::move(job);
  // Counted first: the new thread counts itself off when it ends.
  ++counted_;
  ++running_;
  Result<std::jthread> thread = StartThread([this, worker] { WorkerLoop(worker); });
  if (!thread.ok()) {
    // The thread never ran: the job is still the caller's.
    job = std::move(worker->job);
    workers_.pop_back();
    --counted_;
    --running_;
    return false;
  }
  worker->thread = std::move(*thread);
  return true;
}

void WorkerPool::EnterLine() {
  if (t_in_line != nullptr) t_in_line->fetch_add(1, std::memory_order_relaxed);
}

void WorkerPool::LeaveLine() {
  if (t_in_line != nullptr) t_in_line->fetch_sub(1, std::memory_order_relaxed);
}

void WorkerPool::ReleaseCurrent() {
  if (t_pool == nullptr || t_released) return;
  if (t_parked) {
    // Its place is given up already.
    t_parked = false;
    t_released = true;
    return;
  }
  t_pool->Release();
}

void WorkerPool::Park() {
  if (t_pool == nullptr || t_released || t_parked) return;
  t_pool->ParkCurrent();
}

void WorkerPool::Unpark() {
  if (t_pool == nullptr || !t_parked) return;
  t_pool->UnparkCurrent();
}

bool WorkerPool::MayLinger() {
  return t_pool != nullptr && !t_released && !t_parked &&
         !t_pool->pressured_.load(std::memory_order_relaxed);
}

void WorkerPool::Release() {
  std::lock_guard lock(mu_);
  t_released = true;
  --counted_;
  HandOnLocked();
}

void WorkerPool::HandOnLocked() {
  if (unparking_ > 0) {
    unpark_cv_.notify_one();
    return;
  }
  std::function<void()> job;
  if (counted_ < bound_ && !shutdown_ && PopLocked(&job) && !SpawnLocked(job)) {
    // No thread to be had: the job waits for one of the running ones.
    jobs_.push_front(std::move(job));
    --moved_;
  }
}

void WorkerPool::ParkCurrent() {
  std::lock_guard lock(mu_);
  t_parked = true;
  --counted_;
  HandOnLocked();
}

void WorkerPool::UnparkCurrent() {
  std::unique_lock lock(mu_);
  t_parked = false;
  ++unparking_;
  if (counted_ >= bound_) WatchLocked();
  while (!shutdown_ && counted_ >= bound_) {
    if (!idle_.empty()) {
      // An idle thread holds a place nobody uses: it ends and this job takes the place.
      Worker* worker = idle_.front();
      idle_.erase(idle_.begin());
      worker->idle = false;
      worker->retired = true;
      --counted_;
      Wake(worker);
      continue;
    }
    unpark_cv_.wait(lock);
  }
  --unparking_;
  ++counted_;
  ++moved_;
}

bool WorkerPool::NextJobLocked(Worker* self, std::function<void()>* job) {
  (void)self;
  if (!PopLocked(job)) return false;
  ++running_;
  return true;
}

void WorkerPool::WorkerLoop(Worker* self) {
  self->tid.store(::gettid(), std::memory_order_relaxed);
  // A job that waits for a slot others hold gives its place up as one waiting on its client.
  BlockingWait::SetThreadHooks({.enter = &WorkerPool::Park,
                                .leave = &WorkerPool::Unpark,
                                .queue_enter = &WorkerPool::EnterLine,
                                .queue_leave = &WorkerPool::LeaveLine});
  t_in_line = &self->in_line;
  std::function<void()> job = std::move(self->job);
  bool counted = true;
  for (;;) {
    t_pool = this;
    t_released = false;
    t_parked = false;
    job();
    job = nullptr;
    t_pool = nullptr;
    if (t_parked) {
      // A job that ended parked gave up its place like a released one.
      t_parked = false;
      t_released = true;
    }
    std::unique_lock lock(mu_);
    --running_;
    if (t_released) {
      // A released thread comes back only when the bound has room for it.
      if (counted_ >= bound_ || unparking_ > 0) {
        counted = false;
        if (running_ == 0 && jobs_.empty()) done_cv_.notify_all();
        break;
      }
      ++counted_;
    }
    if (unparking_ > 0) {
      // A parked job waits for a place: it gets this one before any queued job.
      --counted_;
      counted = false;
      unpark_cv_.notify_one();
      if (running_ == 0 && jobs_.empty()) done_cv_.notify_all();
      break;
    }
    if (NextJobLocked(self, &job)) continue;
    if (running_ == 0) done_cv_.notify_all();
    if (shutdown_) break;
    self->idle = true;
    idle_.push_back(self);
    // A thread beyond the running threads (the watch added it for blocked jobs) is not kept
    // long once they moved on.
    const auto shorter = std::min(extra_idle_, idle_timeout_);
    bool extra = counted_ > running_threads_;
    lock.unlock();
    bool woken = WaitWoken(self, extra ? shorter : idle_timeout_);
    lock.lock();
    if (!woken && self->idle && extra && counted_ <= running_threads_) {
      // The others beyond the running threads ended meanwhile: this one stays as those do.
      extra = false;
      lock.unlock();
      woken = WaitWoken(self, idle_timeout_ - shorter);
      lock.lock();
    }
    if (!woken && self->idle) {
      // Idle for the whole timeout: end unless too few threads would stay ready.
      if (shutdown_ || extra || idle_.size() > keep_idle_) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), self));
        self->idle = false;
        // Its place goes now, so that the next idle thread counts without it.
        --counted_;
        counted = false;
        if (bound_ > running_threads_) --bound_;
        break;
      }
      lock.unlock();
      WaitWoken(self, std::nullopt);
      lock.lock();
    } else if (!woken) {
      // Handed a job just as the wait ran out: its wake-up is on the way.
      lock.unlock();
      WaitWoken(self, std::nullopt);
      lock.lock();
    }
    if (self->retired) {
      counted = false;  // its place was counted off when it was handed on
      break;
    }
    if (self->job == nullptr) break;  // woken by Shutdown
    job = std::move(self->job);
    self->job = nullptr;
  }
  std::lock_guard lock(mu_);
  if (counted) --counted_;
  self->exited = true;
  ++exited_;
}

void WorkerPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end() && exited_ > 0;) {
    if ((*it)->exited) {
      // An exited worker has left its loop; joining only waits for its return.
      (*it)->thread.join();
      it = workers_.erase(it);
      --exited_;
    } else {
      ++it;
    }
  }
}

void WorkerPool::Shutdown() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::unique_lock lock(mu_);
    if (joined_) return;
    shutdown_ = true;
    unpark_cv_.notify_all();
    watch_cv_.notify_all();
    // Queued jobs still run: each ends a request the server already accepted.
    done_cv_.wait(lock, [&] { return running_ == 0 && jobs_.empty(); });
    for (Worker* worker : idle_) {
      worker->idle = false;
      Wake(worker);
    }
    idle_.clear();
    workers = std::move(workers_);
    exited_ = 0;
    joined_ = true;
  }
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  if (watch_.joinable()) watch_.join();
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  if (exited_ > 0 && !joined_) ReapLocked();
  return workers_.size();
}

size_t WorkerPool::Bound() {
  std::lock_guard lock(mu_);
  return bound_;
}

}  // namespace pluvo::httpserver::internal
