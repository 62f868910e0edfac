// RunLeaseRepository: the leases of agent runs in a database shared by several server
// instances (agent_run_leases, PostgreSQL only). Times come from the database's own clock,
// so instances with skewed clocks still agree on which leases have expired.
//
//   RunLeaseRepository leases(db);
//   PLUVO_TRY(leases.Acquire(ctx, "run-1", "session-1", owner, std::chrono::seconds(15)));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> kept, leases.Renew(ctx, owner, 15s));
//   PLUVO_ASSIGN_OR_RETURN(bool mine, leases.Claim(ctx, "run-1", "session-1", other, 15s));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::agents {

class RunLeaseRepository {
 public:
  explicit RunLeaseRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}

  // Records the new run as owner's until now + ttl; fails when the run is leased already.
  [[nodiscard]] Error Acquire(const Context& ctx, std::string_view run_id,
                              std::string_view session_id, std::string_view owner,
                              std::chrono::seconds ttl) const;
  // Moves the end of every lease owner holds to now + ttl; the runs (or keys) renewed.
  [[nodiscard]] Result<std::vector<std::string>> Renew(const Context& ctx, std::string_view owner,
                                                       std::chrono::seconds ttl) const;
  // Removes the run's lease while owner holds it.
  [[nodiscard]] Error Release(const Context& ctx, std::string_view run_id,
                              std::string_view owner) const;
  // Takes the run's lease for owner when it has none or it has expired: true for exactly one
  // of several callers racing for it.
  [[nodiscard]] Result<bool> Claim(const Context& ctx, std::string_view run_id,
                                   std::string_view session_id, std::string_view owner,
                                   std::chrono::seconds ttl) const;
  // As Claim, and also when owner holds it still: a lease owner stopped keeping takes it back
  // unless another took it since.
  [[nodiscard]] Result<bool> Reclaim(const Context& ctx, std::string_view run_id,
                                     std::string_view session_id, std::string_view owner,
                                     std::chrono::seconds ttl) const;
  // The owner of the run's lease while it is in force; empty when it has none or it expired.
  [[nodiscard]] Result<std::string> Holder(const Context& ctx, std::string_view run_id) const;

 private:
  // Inserts the lease for owner, or takes the row over where when (SQL over the row l and
  // the EXCLUDED one) holds.
  Result<bool> Take(const Context& ctx, std::string_view run_id, std::string_view session_id,
                    std::string_view owner, std::chrono::seconds ttl, std::string_view when) const;

  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
