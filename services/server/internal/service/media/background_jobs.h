// A small runner of work nobody waits for, owned by the service that hands it work. One
// thread, started with the first job, runs the jobs in turn; a job whose key is queued or
// running, or that finds the runner full or closed, is skipped, so a submitter never waits.
// Each job runs with a context of its own that ends when the runner closes; Close (and the
// destructor) ends them, drops what is queued and joins the thread.
//
//   BackgroundJobs jobs(4);
//   jobs.TrySubmit(path, [previews, path](const Context& ctx) { Render(ctx, *previews, path); });
//   jobs.Close();  // before anything the jobs use goes away
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "packages/base/context.h"

namespace pluvo::service::media {

class BackgroundJobs {
 public:
  using Job = std::function<void(const Context& ctx)>;

  // At most capacity jobs running and queued together.
  explicit BackgroundJobs(size_t capacity);
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // False when the job was skipped: its key is queued or running, the runner is full, or it
  // is closed.
  bool TrySubmit(std::string key, Job job);
  // Ends the running job's context, drops the queued ones and returns once the thread has
  // ended; later jobs are skipped. Safe to call more than once, from any thread but a job's.
  void Close();

 private:
  void Run();

  const size_t capacity_;
  const std::pair<Context, CancelFunc> root_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, Job>> queue_;
  std::set<std::string, std::less<>> keys_;  // queued and running
  bool closed_ = false;
  std::mutex join_mu_;  // held while Close joins, so that every caller returns after it
  std::thread thread_;
};

}  // namespace pluvo::service::media
