// SharedRunLeases: the run leases of one server instance among several on one database. The
// instance holds a lease on every run it admits and renews them all every renew interval,
// far inside their time to live; a run whose instance stopped renewing (killed, or cut off
// from the database) can be claimed by another instance once the lease has run out.
//
//   auto leases = SharedRunLeases::Start(std::make_shared<RunLeaseRepository>(db));
//   coordinator options: agent::WithRunLeases(leases)
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "packages/agent/run_leases.h"
#include "services/server/internal/repository/agents/run_lease_repository.h"

namespace pluvo::service::agent {

struct SharedRunLeaseOptions {
  std::chrono::seconds ttl{15};
  std::chrono::seconds renew_every{5};
  std::string owner;  // empty: "<host>-<pid>-<random>"
};

class SharedRunLeases final : public ::pluvo::agent::RunLeases {
 public:
  static std::shared_ptr<SharedRunLeases> Start(
      std::shared_ptr<repository::agents::RunLeaseRepository> repo,
      SharedRunLeaseOptions options = {});
  ~SharedRunLeases() override;  // stops renewing; the leases then run out

  Error Acquire(const Context& ctx, const ::pluvo::agent::Run& run) override;
  void Release(const ::pluvo::agent::Run& run) override;
  Result<bool> ClaimForRecovery(const Context& ctx, const ::pluvo::agent::Run& run) override;

  // Leases of this instance's other work, kept beside the runs' under keys of their own and
  // renewed with them: the same rules as a run's.
  Error AcquireKey(const Context& ctx, const std::string& key);
  Result<bool> ClaimKey(const Context& ctx, const std::string& key);
  void ReleaseKey(const std::string& key);

  const std::string& owner() const { return options_.owner; }

 private:
  SharedRunLeases(std::shared_ptr<repository::agents::RunLeaseRepository> repo,
                  SharedRunLeaseOptions options);
  void RenewLoop(std::stop_token stop);

  const std::shared_ptr<repository::agents::RunLeaseRepository> repo_;
  const SharedRunLeaseOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread renewer_;
};

}  // namespace pluvo::service::agent
