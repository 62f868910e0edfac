// WorkerPool: the threads that run request handlers. Jobs run on threads started as
// needed, a small multiple of the processors at most while they keep moving: more threads
// than processors would only take turns at the same work. Later jobs wait in order, so
// Submit never blocks the event loop that calls it. When the waiting jobs stop moving
// because the running ones are blocked (on a database, a remote service, a lock), a watch
// adds a thread every few milliseconds, up to max_threads; threads beyond the small
// multiple end soon after they turn idle, the others after idle_timeout. A job that turns into a
// long stream calls ReleaseCurrent: from then on it no longer counts against the bound, so open
// streams never starve ordinary requests. A job that waits on its client (a request body arriving
// slowly) parks meanwhile: it leaves the bound while it waits and takes a place again,
// ahead of queued jobs, before it goes on. A job may go on with more work of its own (the
// next request a connection already holds) while no other job waits for a place. Internal
// to the server.
//
//   WorkerPool pool(256);   // or WorkerPool({.max_threads = 256, .running_threads = 8})
//   pool.Submit([conn] { Serve(conn); });
//   pool.Shutdown();   // waits for every job, then joins the threads
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pluvo::httpserver::internal {

// The thread tid of this process is on a processor or waiting for one (state R in the
// kernel's account); false when that cannot be read.
[[nodiscard]] bool ThreadRunnable(pid_t tid);

class WorkerPool {
 public:
  struct Options {
    size_t max_threads = 256;
    // Threads that count before the pool grows only for blocked ones; 0 takes twice the
    // processors this process may run on, at least 4.
    size_t running_threads = 0;
    // How long waiting jobs may go without one of them getting a place before the watch
    // takes the running ones for blocked and adds a thread.
    std::chrono::milliseconds stall{3};
    std::chrono::milliseconds idle_timeout{30000};
    // The idle time after which a thread beyond the running threads ends.
    std::chrono::milliseconds extra_idle{1000};
    // Threads that stay past idle_timeout.
    size_t keep_idle = 8;
    // The processors the running jobs may keep busy; 0 takes those this process may run
    // on. A stall while at least this many running jobs are on a processor or waiting for
    // one is slow work, not blocked work, and adds no thread.
    size_t processors = 0;
    // Whether a thread of the process is on a processor or waiting for one; empty reads the
    // kernel's account (ThreadRunnable). A test gives its own to stay apart from the load.
    std::function<bool(pid_t)> runnable;
  };
  explicit WorkerPool(size_t max_threads) : WorkerPool(Options{.max_threads = max_threads}) {}
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker thread; after Shutdown, on the calling thread. False, with job
  // dropped, when it needed a new thread and none could be started: the caller refuses
  // the request instead.
  [[nodiscard]] bool Submit(std::function<void()> job);
  // Runs job on a worker thread; without a new thread it waits for a running one, and only
  // when not one runs does the calling thread run it.
  void Post(std::function<void()> job);
  // From inside a job: this job stops counting against the bound, and a queued job may
  // start on another thread. Does nothing outside a job or when called again.
  static void ReleaseCurrent();
  // From inside a job about to wait for its client: the job stops counting against the
  // bound until Unpark, and a queued job may start meanwhile. Does nothing outside a job,
  // after ReleaseCurrent, or when already parked.
  static void Park();
  // Waits until the bound has room (parked jobs come before queued ones) and counts the
  // job again.
  static void Unpark();
  // QueueWait's hooks for the current job.
  static void EnterLine();
  static void LeaveLine();
  // From inside a job: the job still counts against the bound and no job waits for a place,
  // so it may keep its thread a moment longer.
  static bool MayLinger();
  // Runs the queued jobs, waits until every job has returned and joins the threads.
  void Shutdown();
  // Worker threads alive, busy or idle.
  size_t Threads();
  // The threads that count now before another one waits for a stall.
  size_t Bound();

 private:
  struct Worker {
    std::jthread thread;
    bool exited = false;
    // An idle worker sleeps on its own condition and is handed its next job directly, so
    // that a submit wakes exactly one thread and no thread waits on the pool's lock.
    std::mutex wake_mu;
    std::condition_variable wake_cv;
    bool woken = false;
    // woken, readable without the lock by the worker that spins before it sleeps.
    std::atomic<bool> woken_now{false};
    std::function<void()> job;
    bool idle = false;
    // Its place was given to a job coming back from Park: it ends when woken.
    bool retired = false;
    // The thread's id in the kernel, once it runs.
    std::atomic<pid_t> tid{0};
    // The job waits in line for a slot others hold (QueueWait): working, not blocked.
    std::atomic<int> in_line{0};
  };

  // Submit's work; job is left with the caller when it gives false.
  bool Offer(std::function<void()>& job, bool wait_for_running);
  static void Wake(Worker* worker);
  // False when the timeout (none: no limit) ran out first.
  static bool WaitWoken(Worker* worker, std::optional<std::chrono::milliseconds> timeout);

  void WorkerLoop(Worker* self);
  bool NextJobLocked(Worker* self, std::function<void()>* job);
  void Release();
  void ParkCurrent();
  void UnparkCurrent();
  // A place just became free: a job coming back from Park gets it first, else a queued job.
  void HandOnLocked();
  // False when no thread could be started; job is then left with the caller.
  bool SpawnLocked(std::function<void()>& job);
  void ReapLocked();
  void QueueLocked(std::function<void()> job);
  bool PopLocked(std::function<void()>* job);
  // Jobs, or parked jobs coming back, wait for a place.
  bool WaitingLocked() const { return !jobs_.empty() || unparking_ > 0; }
  void WatchLocked();
  void Watch();
  // The running jobs keep the processors busy: as many as there are processors are on one
  // or waiting for one, rather than asleep. Unlocks meanwhile.
  bool ProcessorsBusy(std::unique_lock<std::mutex>& lock);
  // The process used at least half of the processors' time since wall_from.
  bool ProcessBusy(std::chrono::steady_clock::time_point wall_from,
                   std::chrono::nanoseconds cpu_from) const;

  const size_t max_threads_;
  const size_t running_threads_;
  const std::chrono::milliseconds stall_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds extra_idle_;
  const size_t keep_idle_;
  const size_t processors_;
  const std::function<bool(pid_t)> runnable_;
  std::mutex mu_;
  // The places now: running_threads_, raised by the watch while waiting jobs do not move.
  size_t bound_;
  uint64_t moved_ = 0;  // jobs given a place, ever
  std::condition_variable watch_cv_;
  bool watch_asleep_ = false;
  bool watch_started_ = false;
  std::jthread watch_;
  std::condition_variable done_cv_;
  std::condition_variable unpark_cv_;
  size_t unparking_ = 0;  // parked jobs waiting for a place
  std::deque<std::function<void()>> jobs_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the most recently idle last: its caches are warm
  size_t counted_ = 0;         // threads that count against the bound
  size_t running_ = 0;
  size_t exited_ = 0;  // workers that left their loop and wait to be joined
  std::atomic<bool> pressured_{false};
  bool shutdown_ = false;
  bool joined_ = false;
};

}  // namespace pluvo::httpserver::internal
