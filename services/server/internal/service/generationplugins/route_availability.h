// Route availability: whether each catalog route is configured (its check, normally the
// plug-in's credential and connectivity check, succeeds) and why not. Reads answer at once
// from a cache kept per provider; entries that are new or due are recomputed by one
// background job per provider, at most 4 checks at a time, 3 s per check, and an entry whose
// job finished cleanly rests for 30 s. Results of a job that an invalidation, a change of
// routes or of credentials superseded are dropped, so late answers never overwrite newer ones.
//
//   AvailabilityCache cache;
//   cache.Bind(begin_background_call, runtime_ctx);
//   CachedRouteAvailability got = cache.Read(routes, credential_revision, check);
//   if (got.pending) { /* a recomputation is still running: ask again later */ }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/catalog.h"

namespace pluvo::service::generationplugins {

// The answer for one route: configured, or the check's error text as the reason.
struct RouteAvailability {
  bool configured = false;
  std::string reason;

  bool operator==(const RouteAvailability&) const = default;
};

using RouteAvailabilityMap = std::map<std::string, RouteAvailability>;

struct CachedRouteAvailability {
  RouteAvailabilityMap routes;  // routes without a known result are absent
  bool pending = false;         // a check run that can still change the answer is running
};

// An immutable catalog shared by its readers; a changed catalog is a new object, so a cache
// entry taken from the very object it is given again needs no comparison of its routes.
using SharedCatalog = std::shared_ptr<const generationengine::ModelCatalog>;

// Changes whenever any credential changes.
using CredentialRevisionFunc = std::function<uint64_t()>;
using AvailabilityCheckFunc =
    std::function<Error(const Context&, const generationengine::ModelRoute&)>;

inline constexpr int kAvailabilityChecksPerJob = 4;
inline constexpr std::chrono::seconds kAvailabilityCheckTimeout{3};
inline constexpr std::chrono::seconds kAvailabilityFreshFor{30};

// ((routes + 3) / 4 + 1) x 3 s: 6 s for 1 to 4 routes, 9 s for 5 to 8, 12 s for 9 to 12.
std::chrono::seconds AvailabilityJobDeadline(size_t routes);

// The reason of a check that threw.
inline constexpr char kAvailabilityCheckFailed[] = "provider availability check failed";

// A runtime call held by a background job: its context and its release.
struct AvailabilityCall {
  Context ctx;
  std::function<void()> release;
};
// Begins a runtime call with a background context; nothing while the runtime is not running.
using BeginAvailabilityCall = std::function<std::optional<AvailabilityCall>()>;

class AvailabilityCache {
 public:
  explicit AvailabilityCache(const TimeSource& time = RealTime()) : time_(time) {}
  // Waits for every job thread; the jobs must have been cancelled (their runtime closed).
  ~AvailabilityCache();
  AvailabilityCache(const AvailabilityCache&) = delete;
  AvailabilityCache& operator=(const AvailabilityCache&) = delete;

  // Before the first Read: where jobs get their runtime call, and the runtime context whose
  // end drops every result still to come.
  void Bind(BeginAvailabilityCall begin, Context runtime_ctx);

  // Never waits for a check. Without a check function nothing is known and nothing starts.
  CachedRouteAvailability Read(const std::vector<generationengine::ModelRoute>& routes,
                               const CredentialRevisionFunc& credential_revision,
                               const AvailabilityCheckFunc& check);
  // The same for the routes of catalog (none when null); entries taken from this very
  // catalog skip comparing their routes.
  CachedRouteAvailability Read(const SharedCatalog& catalog,
                               const CredentialRevisionFunc& credential_revision,
                               const AvailabilityCheckFunc& check);
  // Forgets every result and cancels every running job.
  void Invalidate();
  // Makes every entry due now; results stay until new ones arrive.
  void MakeDue();
  // Waits until every job thread has ended.
  void JoinJobs();

 private:
  struct Scope {
    uint64_t epoch = 0;
    uint64_t credential_revision = 0;
    bool operator==(const Scope&) const = default;
  };
  struct Entry;
  struct Job {
    std::string provider;
    std::shared_ptr<Entry> entry;
    Scope scope;
    std::vector<generationengine::ModelRoute> routes;
    Context ctx;
    CancelFunc cancel;
    std::function<void()> done;  // releases the runtime call
    CredentialRevisionFunc credential_revision;
    AvailabilityCheckFunc check;
  };
  struct Entry {
    Scope scope;
    std::vector<generationengine::ModelRoute> routes;
    // The catalog routes equals a part of, held so that its address names it alone; null when
    // routes came from a plain list.
    SharedCatalog source;
    RouteAvailabilityMap values;
    Clock::time_point next{};  // due from then on; the zero time: due now
    std::shared_ptr<Job> job;
  };
  struct JobThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  CachedRouteAvailability ReadRoutes(const std::vector<generationengine::ModelRoute>& routes,
                                     const SharedCatalog& source,
                                     const CredentialRevisionFunc& credential_revision,
                                     const AvailabilityCheckFunc& check);
  static uint64_t RevisionOf(const CredentialRevisionFunc& revision);
  bool JobCurrent(const Job& job, uint64_t credential_revision) const;  // under mu_
  void Run(const std::shared_ptr<Job>& job);
  void CheckRoutes(const Job& job);
  void Publish(const Job& job, const std::string& route_id, RouteAvailability value);
  void Finish(const std::shared_ptr<Job>& job);
  void StartThreads(std::vector<std::shared_ptr<Job>> jobs);
  void Abandon(const std::shared_ptr<Job>& job);

  const TimeSource& time_;
  BeginAvailabilityCall begin_;
  Context runtime_ctx_;

  std::mutex mu_;  // held for bookkeeping only, never during a check
  uint64_t epoch_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;

  std::mutex threads_mu_;
  std::list<JobThread> threads_;
};

}  // namespace pluvo::service::generationplugins
