#include "services/server/internal/app/database_watch.h"

#include <utility>

#include "packages/base/log.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::app {

namespace {

// A server that has not answered by then is as good as gone for requests.
constexpr std::chrono::seconds kProbeTimeout{5};

}  // namespace

DatabaseWatch::DatabaseWatch(std::shared_ptr<sqldb::DB> probe,
                             std::vector<std::shared_ptr<sqldb::DB>> pools,
                             std::chrono::milliseconds interval)
    : probe_(std::move(probe)), pools_(std::move(pools)), interval_(interval) {}

Error DatabaseWatch::Outage() const {
  std::lock_guard lock(mu_);
  return outage_;
}

void DatabaseWatch::Probe(const Context& ctx) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  // On a connection made for it: a database that still answers on the connections held but
  // takes no new one (its slots all taken) fails the requests that need one, and so the
  // probe.
  probe_->CloseIdle();
  Error failed = probe_->Ping(probe_ctx);
  const bool timed_out = failed && probe_ctx.Done();
  cancel();
  if (ctx.Done()) return;
  // A connection that broke is given up by the pool, so the next probe connects anew.
  const bool down = failed && (timed_out || repository::IsDatabaseUnavailable(failed));
  bool came_back = false;
  {
    std::lock_guard lock(mu_);
    if (down && !outage_) {
      outage_ = repository::NewDatabaseUnavailableError(failed);
      Log().Error("database unavailable", {{"error", failed}});
    } else if (!failed && outage_) {
      outage_ = Error();
      came_back = true;
    }
  }
  if (came_back) {
    for (const std::shared_ptr<sqldb::DB>& pool : pools_) pool->CloseIdle();
    Log().Info("database available again");
  }
}

void DatabaseWatch::Report(const Error& err) {
  if (!repository::IsDatabaseUnavailable(err)) return;
  std::lock_guard lock(mu_);
  if (outage_) return;
  outage_ =
      Is(err, domain::ErrDatabaseUnavailable) ? err : repository::NewDatabaseUnavailableError(err);
  Log().Error("database unavailable", {{"error", err}});
}

void DatabaseWatch::Run(const Context& ctx) {
  while (!ctx.Done()) {
    Probe(ctx);
    if (ctx.WaitFor(interval_)) return;
  }
}

}  // namespace pluvo::app
