/*
 * Keeps at most one row per run in agent_run_leases, naming the owner and the time its lease ends.
 * Acquire accepts only a run without a row, while Claim and Reclaim may also take over an existing
 * row, on a condition they hand to the shared Take. Renew moves the end forward and Release
 * deletes the row. Expiry by itself removes nothing: a lapsed row keeps its old owner's name until
 * it is renewed, taken over or released, which is why Holder compares lease_until with the clock.
 */
#include "services/server/internal/repository/agents/run_lease_repository.h"

#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/sqldb/lost_race.h"

namespace pluvo::repository::agents {

namespace {
// make_interval takes its secs argument as a double.
double Seconds(std::chrono::seconds ttl) { return static_cast<double>(ttl.count()); }
}  // namespace

Error RunLeaseRepository::Acquire(const Context& ctx, std::string_view run_id,
                                  std::string_view session_id, std::string_view owner,
                                  std::chrono::seconds ttl) const {
  // Any existing row conflicts here, even an expired one or one of the same owner. DO NOTHING then
  // reports zero rows, which becomes the error below; taking over a lapsed lease is the work of
  // Claim.
  Result<sqldb::ExecResult> done =
      db_->Exec(ctx,
                "INSERT INTO agent_run_leases (run_id, session_id, owner, lease_until) "
                "VALUES (?, ?, ?, now() + make_interval(secs => ?)) "
                "ON CONFLICT (run_id) DO NOTHING",
                std::string(run_id), std::string(session_id), std::string(owner), Seconds(ttl));
  if (!done.ok()) return Errorf("leasing agent run: %w", done.error());
  if (done->rows_affected != 1) {
    return Errorf("agent run %s is leased already", std::string(run_id));
  }
  return Error();
}

Result<std::vector<std::string>> RunLeaseRepository::Renew(const Context& ctx,
                                                           std::string_view owner,
                                                           std::chrono::seconds ttl) const {
  // A serializable update that met another instance's claim or release only lost a race:
  // run it again rather than let the leases run out.
  Result<std::vector<std::string>> renewed = std::vector<std::string>{};
  // The retry helper sees only the Error, so the rows travel through the captured variable, which
  // each attempt overwrites.
  Error err = sqldb::RetryLostRaces(ctx, [&] {
    // There is no test of lease_until, so an expired lease that nobody took is revived. A lease
    // that another owner took no longer matches, and its absence from the returned ids tells the
    // caller it was lost.
    renewed = db_->Select<std::string>(
        ctx,
        "UPDATE agent_run_leases SET lease_until = now() + make_interval(secs => ?) "
        "WHERE owner = ? RETURNING run_id",
        Seconds(ttl), std::string(owner));
    return renewed.ok() ? Error() : renewed.error();
  });
  if (err) return Errorf("renewing agent run leases: %w", err);
  return renewed;
}

Error RunLeaseRepository::Release(const Context& ctx, std::string_view run_id,
                                  std::string_view owner) const {
  // Matching the owner keeps a late release by a former holder from deleting its successor's row.
  // Matching nothing is no error.
  return db_
      ->Exec(ctx, "DELETE FROM agent_run_leases WHERE run_id = ? AND owner = ?",
             std::string(run_id), std::string(owner))
      .error();
}

Result<bool> RunLeaseRepository::Claim(const Context& ctx, std::string_view run_id,
                                       std::string_view session_id, std::string_view owner,
                                       std::chrono::seconds ttl) const {
  // The comparison is strict, so a lease ending exactly now is still in force, in agreement with
  // the >= in Holder.
  Result<bool> taken = Take(ctx, run_id, session_id, owner, ttl, "l.lease_until < now()");
  if (!taken.ok()) return Errorf("claiming agent run lease: %w", taken.error());
  return taken;
}

Result<bool> RunLeaseRepository::Reclaim(const Context& ctx, std::string_view run_id,
                                         std::string_view session_id, std::string_view owner,
                                         std::chrono::seconds ttl) const {
  // Here l is the stored row and EXCLUDED the proposed one. If "a" calls, a row of "a" is taken
  // back even while live, but a live row of "b" gives false.
  Result<bool> taken = Take(ctx, run_id, session_id, owner, ttl,
                            "l.owner = EXCLUDED.owner OR l.lease_until < now()");
  if (!taken.ok()) return Errorf("reclaiming agent run lease: %w", taken.error());
  return taken;
}

Result<bool> RunLeaseRepository::Take(const Context& ctx, std::string_view run_id,
                                      std::string_view session_id, std::string_view owner,
                                      std::chrono::seconds ttl, std::string_view when) const {
  // The condition is pasted into the SQL rather than bound, so it must stay fixed text from the
  // callers in this class and never carry input. A takeover changes owner and lease_until only;
  // the stored session_id remains.
  PLUVO_ASSIGN_OR_RETURN(
      sqldb::ExecResult done,
      db_->Exec(ctx,
                "INSERT INTO agent_run_leases AS l (run_id, session_id, owner, lease_until) "
                "VALUES (?, ?, ?, now() + make_interval(secs => ?)) "
                "ON CONFLICT (run_id) DO UPDATE SET owner = EXCLUDED.owner, "
                "lease_until = EXCLUDED.lease_until WHERE " +
                    std::string(when),
                std::string(run_id), std::string(session_id), std::string(owner), Seconds(ttl)));
  // An insert or a takeover counts one row, and a conflict whose condition fails counts zero. With
  // a positive ttl, the winner's new lease_until makes the expiry test fail for those who come
  // after.
  return done.rows_affected == 1;
}

Result<std::string> RunLeaseRepository::Holder(const Context& ctx, std::string_view run_id) const {
  Result<std::vector<std::string>> owners =
      db_->Select<std::string>(ctx,
                               "SELECT owner FROM agent_run_leases "
                               "WHERE run_id = ? AND lease_until >= now()",
                               std::string(run_id));
  if (!owners.ok()) return Errorf("reading agent run lease: %w", owners.error());
  return owners->empty() ? std::string() : owners->front();
}

}  // namespace pluvo::repository::agents
