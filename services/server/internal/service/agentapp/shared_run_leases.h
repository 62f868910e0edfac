// SharedRunLeases: the run leases of one server instance among several on one database. The
// instance holds a lease on every run it admits and renews them all every renew interval,
// far inside their time to live; a run whose instance stopped renewing (killed, or cut off
// from the database) can be claimed by another instance once the lease has run out.
//
// The holder is fenced: a lease counts as held only until its time to live, less a margin,
// has passed since the start of the last renewal that reached the database. Past that (or
// as soon as a renewal shows another instance has it) the work it leases is told to stop,
// before another instance can claim it, and the lease is never renewed again. A release
// that fails is tried again before every later renewal, so a lease given up is never
// renewed by the instance-wide renewal either.
//
//   auto leases = SharedRunLeases::Start(std::make_shared<RunLeaseRepository>(db));
//   coordinator options: agentapp::WithRunLeases(leases)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "packages/agent/run_leases.h"
#include "services/server/internal/repository/agents/run_lease_repository.h"

namespace pluvo::service::agentapp {

struct SharedRunLeaseOptions {
  std::chrono::seconds ttl{15};
  std::chrono::seconds renew_every{5};
  // How long before a lease could run out this instance gives its work up.
  std::chrono::seconds fence_margin{4};
  std::string owner;  // empty: "<host>-<pid>-<random>"
};

class SharedRunLeases final : public agent::RunLeases {
 public:
  // What a key's holder does when its lease is lost: stop the work, store nothing more.
  using LostFunc = std::function<void()>;

  static std::shared_ptr<SharedRunLeases> Start(
      std::shared_ptr<repository::agents::RunLeaseRepository> repo,
      SharedRunLeaseOptions options = {});
  ~SharedRunLeases() override;  // stops renewing; the leases then run out

  Error Acquire(const Context& ctx, const agent::Run& run) override;
  void Release(const agent::Run& run) override;
  Result<bool> ClaimForRecovery(const Context& ctx, const agent::Run& run) override;
  void OnLost(std::function<void(const agent::RunID& run)> handler) override;

  // Leases of this instance's other work, kept beside the runs' under keys of their own and
  // renewed and fenced with them: the same rules as a run's. lost may be empty.
  Error AcquireKey(const Context& ctx, const std::string& key, LostFunc lost = nullptr);
  Result<bool> ClaimKey(const Context& ctx, const std::string& key, LostFunc lost = nullptr);
  // A key this instance lost, taken back while its row is still this instance's or free.
  Result<bool> ReclaimKey(const Context& ctx, const std::string& key, LostFunc lost = nullptr);
  void ReleaseKey(const std::string& key);
  // Whether this instance still counts the key's lease as its own.
  bool Holds(const std::string& key) const;

  const std::string& owner() const { return options_.owner; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Held {
    SteadyTime confirmed;  // the start of the last write that reached the database
    bool run = false;      // a run's lease: its loss goes to the run handler
    LostFunc lost;
    uint64_t order = 0;  // of its taking among all: a renewal judges only those before it
  };

  SharedRunLeases(std::shared_ptr<repository::agents::RunLeaseRepository> repo,
                  SharedRunLeaseOptions options);
  // Refuses a lease while nobody would renew or fence it.
  Error Renewed() const;
  void Hold(const std::string& key, SteadyTime confirmed, bool run, LostFunc lost);
  void Give(const std::string& key);
  void RenewLoop(std::stop_token stop);
  void FenceLoop(std::stop_token stop);
  // Takes the keys out of held_ (under mu_) and tells their holders (without it).
  void Lose(std::unique_lock<std::mutex>& lock, const std::set<std::string>& keys);

  const std::shared_ptr<repository::agents::RunLeaseRepository> repo_;
  const SharedRunLeaseOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Held> held_;
  std::set<std::string> releasing_;  // given up, not yet removed from the database
  uint64_t taken_ = 0;               // leases taken so far
  bool running_ = false;             // both threads started
  std::mutex handler_mu_;            // held while the run handler runs
  std::function<void(const agent::RunID&)> run_lost_;
  std::jthread renewer_;
  std::jthread fencer_;
};

}  // namespace pluvo::service::agentapp
