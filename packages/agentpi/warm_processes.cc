/*
 * Keeps idle pi processes by session, so that a run can take one over instead of starting its own.
 * A process comes in through Park after a run, or through StartAhead, whose thread starts it and
 * hands it to FinishStart; Take removes it again, and one that no longer fits its run is closed.
 * Whatever is displaced, deleted or idle too long goes through CloseLater to the reaper thread,
 * which does the slow closing without the lock. The pool's state is under mu_ and the starter
 * threads are under starters_mu_; cv_ tells waiting takers, starters and the reaper that the state
 * changed.
 */
#include "packages/agentpi/warm_processes.h"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/thread_start.h"

namespace pluvo::agentpi {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Device and inode are part of the stamp so that a file swapped in under the same path differs
  // even with equal size and time. A time of 1 s and 500,000,000 ns becomes 1,500,000,000.
  return FileStamp{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = static_cast<int64_t>(st.st_size),
      .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

// Why the kept process cannot take a run with this launch key; "" when it can.
std::string_view Misfit(const WarmProcess& process, const std::string& launch_key) {
  if (process.launch_key != launch_key) return "the run's command line or environment differs";
  if (process.client->Done().Fired()) return "it had ended";
  // The file is looked at last, after the checks that need no system call. Two empty stamps
  // compare equal, so a session that had no file when its process was kept, and still has none,
  // fits.
  if (StampOf(process.session_file) != process.session_stamp) return "its session file changed";
  return "";
}

}  // namespace

std::shared_ptr<WarmProcesses> WarmProcesses::New(Options options) {
  return std::shared_ptr<WarmProcesses>(new WarmProcesses(options));
}

// Starts run under a context of the pool's own, not a caller's, so the end of the run that asked
// for one does not cancel it; the destructor does.
WarmProcesses::WarmProcesses(Options options) : options_(options) {
  std::tie(starts_ctx_, cancel_starts_) = WithCancel(Context::Background());
  Result<std::thread> reaper = StartThread<std::thread>([this] { ReapLoop(); });
  if (reaper.ok()) {
    reaper_ = std::move(*reaper);
  } else {
    // Nobody would close what waits: nothing is kept warm, and every pi closes at once.
    options_.max_idle = 0;
  }
}

WarmProcesses::~WarmProcesses() {
  // The starts end first: what they still give goes to the reaper, which is stopped after.
  {
    std::lock_guard lock(mu_);
    starts_closed_ = true;
  }
  cancel_starts_();
  cv_.notify_all();
  // The threads are moved out before they are joined: FinishStart takes starters_mu_ as its last
  // step, so joining with that lock held would never return.
  std::map<uint64_t, std::thread> starters;
  {
    std::lock_guard lock(starters_mu_);
    starters.swap(starters_);
  }
  for (auto& [id, starter] : starters) {
    // A start's own thread may hold the last owner of these processes; it ends on its own
    // right after, touching nothing of them.
    if (starter.get_id() == std::this_thread::get_id()) {
      starter.detach();
    } else {
      starter.join();
    }
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

std::optional<WarmProcess> WarmProcesses::Take(const Context& ctx, const std::string& pi_session,
                                               const std::string& launch_key) {
  // The callback takes and drops mu_ before it notifies. Otherwise a cancel could fall between the
  // waiter's check of ctx and its sleep, and the wakeup would be lost.
  CancelRegistration on_cancel = ctx.AfterCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The pi started ahead for this very run is nearly there: waiting beats starting another.
  cv_.wait(lock, [&] { return !starting_.contains(pi_session) || ctx.Done(); });
  auto it = parked_.find(pi_session);
  if (it == parked_.end()) return std::nullopt;
  // The process leaves the pool before it is checked, so no other caller can get it, and the file
  // check runs without the lock. A misfit is closed, not put back.
  WarmProcess process = std::move(it->second.process);
  parked_.erase(it);
  lock.unlock();
  const std::string_view misfit = Misfit(process, launch_key);
  if (misfit.empty()) return process;
  CloseLater({{.client = std::move(process.client), .pi_session = pi_session, .why = misfit}});
  return std::nullopt;
}

void WarmProcesses::Park(const std::string& pi_session, WarmProcess process) {
  std::vector<Closing> evicted;
  {
    std::lock_guard lock(mu_);
    if (options_.max_idle == 0 || stopping_) {
      evicted.push_back({std::move(process.client), pi_session, "none are kept"});
    } else {
      auto [it, inserted] = parked_.try_emplace(pi_session);
      // The old client is moved out before the assignment below overwrites its entry, so that it
      // is closed by the reaper like the others.
      if (!inserted) {
        evicted.push_back({std::move(it->second.process.client), pi_session, "replaced"});
      }
      it->second = Parked{.process = std::move(process), .since = std::chrono::steady_clock::now()};
      EvictOverBound(&evicted);
    }
  }
  CloseLater(std::move(evicted));
}

// Needs mu_ held. It only collects, since CloseLater takes mu_ itself and must run after the
// caller has let go of it. With max_idle 3, three parked and one starting make 4, so the one
// parked earliest goes.
void WarmProcesses::EvictOverBound(std::vector<Closing>* evicted) {
  // A pi starting ahead counts as one kept: the bound holds for every pi of the pool.
  while (!parked_.empty() && parked_.size() + starting_.size() > options_.max_idle) {
    auto oldest = std::min_element(
        parked_.begin(), parked_.end(),
        [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    evicted->push_back({std::move(oldest->second.process.client), oldest->first,
                        "the longest idle over the bound"});
    parked_.erase(oldest);
  }
}

bool WarmProcesses::StartAhead(const std::string& pi_session, StartFunc start) {
  JoinFinishedStarters();
  std::vector<Closing> evicted;
  {
    std::lock_guard lock(mu_);
    if (starts_closed_ || stopping_ || options_.max_idle == 0 || parked_.contains(pi_session) ||
        starting_.contains(pi_session) || starting_.size() >= options_.max_idle) {
      return false;
    }
    // The session about to be used displaces the longest idle one; its start waits until
    // that one has left (WaitForRoom), so that no more pi live than the bound.
    starting_.emplace(pi_session, Starting{});
    EvictOverBound(&evicted);
  }
  CloseLater(std::move(evicted));
  // Held until the thread is in starters_: a start that ends at once blocks at the end of
  // FinishStart, so its id is never listed as finished before its thread can be found.
  std::lock_guard lock(starters_mu_);
  const uint64_t id = next_starter_++;
  Result<std::thread> starter =
      StartThread<std::thread>([this, id, pi_session, start = std::move(start)] {
        if (!WaitForRoom()) {
          FinishStart(id, pi_session, Error("the kept processes close"));
          return;
        }
        FinishStart(id, pi_session, start(starts_ctx_));
      });
  if (!starter.ok()) {
    {
      std::lock_guard state(mu_);
      // Without this a Take for the session would wait for a start that never finishes, and the
      // entry would go on using up a place.
      starting_.erase(pi_session);
    }
    cv_.notify_all();
    Log().Warn("starting a pi ahead of its session's run failed",
               {{"pi_session", pi_session}, {"error", starter.error()}});
    return false;
  }
  starters_.emplace(id, std::move(*starter));
  return true;
}

void WarmProcesses::FinishStart(uint64_t id, const std::string& pi_session,
                                Result<WarmProcess> started) {
  std::vector<Closing> unused;
  pid_t waiting = -1;
  {
    std::lock_guard lock(mu_);
    auto it = starting_.find(pi_session);
    const bool discarded = it == starting_.end() || it->second.discarded;
    // Erased under the same lock that parks the process, so a Take woken by this finds the process
    // parked, and EvictOverBound does not count it twice.
    if (it != starting_.end()) starting_.erase(it);
    if (started.ok()) {
      // A run of the session that finished meanwhile parked a pi with its history: that one
      // serves the next run.
      if (discarded) {
        unused.push_back({std::move(started->client), pi_session, "its session was deleted"});
      } else if (starts_closed_ || stopping_) {
        unused.push_back({std::move(started->client), pi_session, "the kept processes close"});
      } else if (parked_.contains(pi_session)) {
        unused.push_back({std::move(started->client), pi_session, "its session's run kept one"});
      } else {
        // The session about to be used displaces the longest idle one, as a run's pi does.
        started->started_ahead = true;
        // Read before the move below empties started; it stays -1 when nothing was parked.
        waiting = started->client->pid();
        parked_[pi_session] =
            Parked{.process = std::move(*started), .since = std::chrono::steady_clock::now()};
        EvictOverBound(&unused);
      }
    }
  }
  cv_.notify_all();
  // Once the starts are cancelled, a failed start is part of closing down and is not logged.
  if (!started.ok() && !starts_ctx_.Done()) {
    Log().Warn("starting a pi ahead of its session's run failed",
               {{"pi_session", pi_session}, {"error", started.error()}});
  }
  if (waiting > 0) {
    Log().Info("a pi started ahead waits for its session's first run",
               {{"pi_session", pi_session}, {"pid", waiting}});
  }
  CloseLater(std::move(unused));
  std::lock_guard lock(starters_mu_);
  finished_starters_.push_back(id);
}

// The caller's own start is already in starting_. With max_idle 2, one parked, one starting and
// one still closing make 3, so it waits; when the reaper has closed that one, 2 fits.
bool WarmProcesses::WaitForRoom() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return starts_closed_ || stopping_ ||
           parked_.size() + starting_.size() + closing_alive_ <= options_.max_idle;
  });
  return !starts_closed_ && !stopping_;
}

// An id is listed as its thread's last act, so these joins are short. They reclaim ended threads
// while the pool lives on.
void WarmProcesses::JoinFinishedStarters() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(starters_mu_);
    for (uint64_t id : finished_starters_) {
      auto it = starters_.find(id);
      if (it == starters_.end()) continue;
      finished.push_back(std::move(it->second));
      starters_.erase(it);
    }
    finished_starters_.clear();
  }
  for (std::thread& t : finished) t.join();
}

void WarmProcesses::Discard(const std::string& pi_session) {
  Closing closing{.pi_session = pi_session, .why = "its session was deleted"};
  {
    std::lock_guard lock(mu_);
    if (auto starting = starting_.find(pi_session); starting != starting_.end()) {
      // The start is not interrupted: its entry stays and counts against the bound until
      // FinishStart sees the mark and closes the new pi.
      starting->second.discarded = true;
    }
    auto it = parked_.find(pi_session);
    if (it == parked_.end()) return;
    closing.client = std::move(it->second.process.client);
    parked_.erase(it);
  }
  CloseLater({std::move(closing)});
}

size_t WarmProcesses::Idle() {
  std::lock_guard lock(mu_);
  return parked_.size();
}

// Must be called without mu_. With no reaper thread the closing happens here, and the caller waits
// for it.
void WarmProcesses::CloseLater(std::vector<Closing> closing) {
  std::erase_if(closing, [](const Closing& c) { return !c.client; });
  if (closing.empty()) return;
  if (!reaper_.joinable()) {
    for (const Closing& c : closing) CloseNow(c);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Counted from here until the close is done, not just until the reaper picks it up, because
    // the pi is alive all that time.
    closing_alive_ += closing.size();
    for (Closing& c : closing) closing_.push_back(std::move(c));
  }
  cv_.notify_all();
}

void WarmProcesses::CloseNow(const Closing& closing) {
  Log().Info(
      "a kept pi is closed",
      {{"pi_session", closing.pi_session}, {"pid", closing.client->pid()}, {"why", closing.why}});
  closing.client->Close().Ignore();
}

void WarmProcesses::ReapLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (stopping_ || now - it->second.since >= options_.idle_timeout) {
        closing_.push_back({std::move(it->second.process.client), it->first,
                            stopping_ ? "the kept processes close" : "idle too long"});
        ++closing_alive_;
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    if (!closing_.empty()) {
      // Taken as a batch so that the lock is free during the closes, and Take and Park need not
      // wait for a slow pi.
      std::vector<Closing> batch = std::move(closing_);
      closing_.clear();
      lock.unlock();
      // Each close waits for its pi to leave; side by side, a stop waits for the slowest only.
      std::vector<std::thread> closers;
      closers.reserve(batch.size());
      for (Closing& c : batch) {
        auto close = [c = std::move(c)] { CloseNow(c); };
        // The closure is passed as a copy and stays usable here, so that it can run on this thread
        // when no new one starts.
        Result<std::thread> closer = StartThread<std::thread>(close);
        if (closer.ok()) {
          closers.push_back(std::move(*closer));
        } else {
          close();
        }
      }
      for (std::thread& t : closers) t.join();
      lock.lock();
      // Only the batch is subtracted: what was queued meanwhile is still alive. The loop then
      // scans again before it sleeps, as more may have been queued or become overdue.
      closing_alive_ -= batch.size();
      // A start that waits for room may go on.
      cv_.notify_all();
      continue;
    }
    // Reached only with closing_ empty, and stopping_ has moved every parked process there, so
    // none is left behind.
    if (stopping_) return;
    // Sleeps until the earliest deadline. With a timeout of 10 minutes and the oldest parked 7
    // minutes ago, that is 3 minutes from now; waking early only costs another scan.
    auto next = now + options_.idle_timeout;
    for (const auto& [session, parked] : parked_) {
      next = std::min(next, parked.since + options_.idle_timeout);
    }
    cv_.wait_until(lock, next);
  }
}

}  // namespace pluvo::agentpi
