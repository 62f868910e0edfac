/*
 * Writes each lease to the database first and enters it in held_ only when that succeeds; from
 * then on two threads look after it. The renewing thread extends the owner's rows in one call,
 * while the fencing thread measures ages on the local steady clock, so it can act even when the
 * database does not answer. Both drop leases through Lose, which queues the keys in releasing_ for
 * the renewing thread to remove. mu_ guards this shared state and is not held across repository
 * calls or lost callbacks.
 */
#include "services/server/internal/service/agentapp/shared_run_leases.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/log.h"

namespace pluvo::service::agentapp {

namespace {

// How often the fence looks at the leases' ages; small beside any margin.
constexpr std::chrono::milliseconds kFenceTick{250};

// The buffer is zeroed and gethostname gets one byte less than its size, so even a cut-off name
// ends in a zero. The random part separates instances that share a host name and pid, as
// containers can.
std::string InstanceOwner() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  Result<std::string> random = crypto::RandomHex(8);
  return std::string(host) + "-" + std::to_string(::getpid()) + "-" +
         (random.ok() ? *random : std::string("0"));
}

}  // namespace

// Does not return null when a thread fails to start: the object then stays with running_ false and
// refuses every lease through Renewed. The threads capture a plain pointer, since a shared one
// would keep the object alive and its destructor would never run.
std::shared_ptr<SharedRunLeases> SharedRunLeases::Start(
    std::shared_ptr<repository::agents::RunLeaseRepository> repo, SharedRunLeaseOptions options) {
  if (options.owner.empty()) options.owner = InstanceOwner();
  std::shared_ptr<SharedRunLeases> leases(new SharedRunLeases(std::move(repo), std::move(options)));
  try {
    leases->renewer_ =
        std::jthread([l = leases.get()](std::stop_token stop) { l->RenewLoop(stop); });
    leases->fencer_ =
        std::jthread([l = leases.get()](std::stop_token stop) { l->FenceLoop(stop); });
    // Set last, under the lock, because both threads may already be running here.
    std::lock_guard lock(leases->mu_);
    leases->running_ = true;
  } catch (const std::system_error& e) {
    // Without both, no lease is taken: work that cannot be fenced is not leased at all.
    Log().Error("run leases cannot be kept: a thread could not start", {{"error", e.what()}});
  }
  return leases;
}

SharedRunLeases::SharedRunLeases(std::shared_ptr<repository::agents::RunLeaseRepository> repo,
                                 SharedRunLeaseOptions options)
    : repo_(std::move(repo)), options_(std::move(options)) {}

// Asks both threads to stop before either is joined, so they wind down together. The jthreads are
// the last members declared and so the first destroyed: their joins finish while the mutex,
// condition variable and maps still exist. Keep that order.
SharedRunLeases::~SharedRunLeases() {
  renewer_.request_stop();
  fencer_.request_stop();
  cv_.notify_all();
}

// Expects the database write to have succeeded already. Dropping the key from releasing_ keeps an
// older, failed release from deleting the row just taken. An entry already held under the key is
// replaced without its lost callback being called.
void SharedRunLeases::Hold(const std::string& key, SteadyTime confirmed, bool run, LostFunc lost) {
  std::lock_guard lock(mu_);
  releasing_.erase(key);
  held_[key] = Held{.confirmed = confirmed, .run = run, .lost = std::move(lost), .order = ++taken_};
}

// The key leaves held_ before the database call, so neither thread can report a loss for work that
// ended by itself; lost is not called.
void SharedRunLeases::Give(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  if (Error err = repo_->Release(Context::Background(), key, options_.owner)) {
    // Removed before the next renewal, which would otherwise keep it alive.
    Log().Warn("releasing lease failed; trying again", {{"key", key}, {"error", err.Message()}});
    std::lock_guard lock(mu_);
    releasing_.insert(key);
  }
}

Error SharedRunLeases::Renewed() const {
  std::lock_guard lock(mu_);
  if (!running_) return Error("run leases are not renewed", ErrorKind::kUnavailable);
  return Error();
}

Error SharedRunLeases::Acquire(const Context& ctx, const agent::Run& run) {
  PLUVO_TRY(Renewed());
  // Read before the write, so the local age is never younger than the row's. If the write takes 2
  // s, the row's 15 s begin up to 2 s after this point, and the fence errs on the early side.
  const SteadyTime start = std::chrono::steady_clock::now();
  PLUVO_TRY(
      repo_->Acquire(ctx, run.id.String(), run.session_id.String(), options_.owner, options_.ttl));
  Hold(run.id.String(), start, true, nullptr);
  return Error();
}

void SharedRunLeases::Release(const agent::Run& run) { Give(run.id.String()); }

Result<bool> SharedRunLeases::ClaimForRecovery(const Context& ctx, const agent::Run& run) {
  PLUVO_TRY(Renewed());
  const SteadyTime start = std::chrono::steady_clock::now();
  PLUVO_ASSIGN_OR_RETURN(bool claimed, repo_->Claim(ctx, run.id.String(), run.session_id.String(),
                                                    options_.owner, options_.ttl));
  // A recovery writes only the run's end; it is not stopped, only no longer renewed.
  if (claimed) Hold(run.id.String(), start, false, nullptr);
  return claimed;
}

// handler_mu_ is also held while the handler runs, so this waits for a running call to return, and
// the old handler is not called afterwards. It must not be called from inside the handler.
void SharedRunLeases::OnLost(std::function<void(const agent::RunID&)> handler) {
  std::lock_guard lock(handler_mu_);
  run_lost_ = std::move(handler);
}

Error SharedRunLeases::AcquireKey(const Context& ctx, const std::string& key, LostFunc lost) {
  PLUVO_TRY(Renewed());
  const SteadyTime start = std::chrono::steady_clock::now();
  PLUVO_TRY(repo_->Acquire(ctx, key, "", options_.owner, options_.ttl));
  Hold(key, start, false, std::move(lost));
  return Error();
}

Result<bool> SharedRunLeases::ClaimKey(const Context& ctx, const std::string& key, LostFunc lost) {
  PLUVO_TRY(Renewed());
  const SteadyTime start = std::chrono::steady_clock::now();
  PLUVO_ASSIGN_OR_RETURN(bool claimed, repo_->Claim(ctx, key, "", options_.owner, options_.ttl));
  if (claimed) Hold(key, start, false, std::move(lost));
  return claimed;
}

Result<bool> SharedRunLeases::ReclaimKey(const Context& ctx, const std::string& key,
                                         LostFunc lost) {
  PLUVO_TRY(Renewed());
  const SteadyTime start = std::chrono::steady_clock::now();
  PLUVO_ASSIGN_OR_RETURN(bool claimed, repo_->Reclaim(ctx, key, "", options_.owner, options_.ttl));
  if (claimed) Hold(key, start, false, std::move(lost));
  return claimed;
}

void SharedRunLeases::ReleaseKey(const std::string& key) { Give(key); }

bool SharedRunLeases::Holds(const std::string& key) const {
  std::lock_guard lock(mu_);
  return held_.contains(key);
}

// The caller holds lock on entry and again on return, but not in between, so it must not rely on
// iterators into held_ afterwards. Because entries are moved out under the lock, the two threads
// cannot both report the same loss. Callbacks run on the calling thread, and a slow one delays its
// next round.
void SharedRunLeases::Lose(std::unique_lock<std::mutex>& lock, const std::set<std::string>& keys) {
  std::vector<std::pair<std::string, Held>> lost;
  for (const std::string& key : keys) {
    auto it = held_.find(key);
    if (it == held_.end()) continue;
    lost.emplace_back(key, std::move(it->second));
    held_.erase(it);
    releasing_.insert(key);
  }
  lock.unlock();
  for (auto& [key, held] : lost) {
    Log().Warn("lease lost: its work stops here", {{"key", key}});
    if (held.lost) held.lost();
    if (held.run) {
      std::lock_guard handler(handler_mu_);
      if (run_lost_) run_lost_(agent::RunID(key));
    }
  }
  lock.lock();
}

// Each round first removes the leases given up and only then renews. The renewal names just the
// owner, not single keys, so when a release fails the round ends without renewing.
void SharedRunLeases::RenewLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // After a failed renewal the next comes soon, doubling its wait up to the usual one: one
  // failure must not leave the leases a whole period closer to their fence.
  constexpr std::chrono::milliseconds kFirstRetry{250};
  std::chrono::milliseconds wait = options_.renew_every;
  std::chrono::milliseconds failed_wait{0};
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) return;
    wait = options_.renew_every;
    std::set<std::string> releasing = releasing_;
    lock.unlock();
    bool released_all = true;
    for (const std::string& key : releasing) {
      if (repo_->Release(Context::Background(), key, options_.owner)) {
        released_all = false;
        break;
      }
      std::lock_guard erase(mu_);
      releasing_.erase(key);
    }
    if (!released_all) {
      lock.lock();
      continue;
    }
    uint64_t taken_before = 0;
    {
      // A lease taken while the renewal runs may be missing from its answer.
      std::lock_guard count(mu_);
      // With taken_before at 7, a lease of order 8 that is missing from the answer is left alone;
      // one of order 7 or less counts as gone.
      taken_before = taken_;
    }
    const SteadyTime start = std::chrono::steady_clock::now();
    auto [renew_ctx, cancel] = WithTimeout(Context::Background(), options_.renew_every);
    Result<std::vector<std::string>> renewed =
        repo_->Renew(renew_ctx, options_.owner, options_.ttl);
    cancel();
    lock.lock();
    if (!renewed.ok()) {
      Log().Warn("renewing leases failed", {{"error", renewed.error().Message()}});
      // With a 5 s period the waits after repeated failures are 250 ms, 500 ms, 1 s, 2 s, 4 s and
      // then 5 s.
      wait = std::min<std::chrono::milliseconds>(options_.renew_every,
                                                 std::max(kFirstRetry, failed_wait * 2));
      failed_wait = wait;
      continue;
    }
    failed_wait = std::chrono::milliseconds{0};
    const std::set<std::string> kept(renewed->begin(), renewed->end());
    std::set<std::string> gone;
    for (auto& [key, held] : held_) {
      if (kept.contains(key)) {
        // Moves only forward: a lease taken while the renewal ran can carry a later time than
        // start.
        if (held.confirmed < start) held.confirmed = start;
      } else if (held.order <= taken_before) {
        gone.insert(key);  // another instance has it, or its row is gone
      }
    }
    if (!gone.empty()) Lose(lock, gone);
  }
}

// With the default options the limit is 15 - 4 = 11 s. An age is seen at most about one tick late,
// which leaves some 3.75 s for the work to stop before the lease can run out.
void SharedRunLeases::FenceLoop(std::stop_token stop) {
  const auto limit = options_.ttl - options_.fence_margin;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, kFenceTick, [] { return false; });
    if (stop.stop_requested()) return;
    const SteadyTime now = std::chrono::steady_clock::now();
    std::set<std::string> expiring;
    for (const auto& [key, held] : held_) {
      if (now - held.confirmed >= limit) expiring.insert(key);
    }
    if (!expiring.empty()) Lose(lock, expiring);
  }
}

}  // namespace pluvo::service::agentapp
