/*
 * Answers from per-provider entries and refreshes those that are due on background threads. A read
 * groups the routes by provider, resets entries whose scope or routes differ, creates jobs for due
 * entries under mu_ and starts their threads after unlocking. A job's workers publish route by
 * route, then Finish frees the entry and gives back the runtime call. An entry's job pointer acts
 * as its claim: while it is set no second job starts, and a result counts only if it still names
 * the publishing job.
 */
#include "services/server/internal/service/generationplugins/route_availability.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace pluvo::service::generationplugins {
namespace {

using generationengine::ModelRoute;

// The routes of one provider in the order the caller gave them, not yet copied. When every
// given route has the same provider (the common case) the group views the caller's vector
// itself, so a read allocates nothing for grouping.
struct ProviderRoutes {
  // Only the provider name is copied. The span and the pointers refer to the caller's vector, so a
  // group must not outlive it or see it resized.
  std::string provider;
  std::span<const ModelRoute> all;        // every given route, when they share one provider
  std::vector<const ModelRoute*> picked;  // otherwise

  size_t size() const { return all.empty() ? picked.size() : all.size(); }
  const ModelRoute& operator[](size_t i) const { return all.empty() ? *picked[i] : all[i]; }
};

// A read lists few providers, so a linear search beats hashing.
std::vector<ProviderRoutes> GroupByProvider(const std::vector<ModelRoute>& routes) {
  std::vector<ProviderRoutes> groups;
  if (routes.empty()) return groups;
  const std::string& first = routes.front().provider;
  if (std::all_of(routes.begin(), routes.end(),
                  [&](const ModelRoute& route) { return route.provider == first; })) {
    groups.push_back({.provider = first, .all = routes, .picked = {}});
    return groups;
  }
  // Index of the group used last, so runs of one provider skip the search. For p, p, q, p the
  // second p reuses index 0, q adds group 1, and the last p searches and finds 0 again.
  size_t last = 0;
  for (const ModelRoute& route : routes) {
    if (groups.empty() || groups[last].provider != route.provider) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const ProviderRoutes& group) {
        return group.provider == route.provider;
      });
      if (it == groups.end()) {
        groups.push_back({.provider = route.provider, .all = {}, .picked = {}});
        groups.back().picked.reserve(routes.size());
        it = std::prev(groups.end());
      }
      last = static_cast<size_t>(it - groups.begin());
    }
    groups[last].picked.push_back(&route);
  }
  return groups;
}

// Order counts: the same routes in another order are a difference. The size test comes first
// because std::equal is given no end for the second range.
bool SameRoutes(const std::vector<ModelRoute>& stored, const ProviderRoutes& given) {
  if (stored.size() != given.size()) return false;
  if (!given.all.empty()) return std::equal(stored.begin(), stored.end(), given.all.begin());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!(stored[i] == given[i])) return false;
  }
  return true;
}

Error CheckOnce(const AvailabilityCheckFunc& check, const Context& ctx, const ModelRoute& route) {
  try {
    return check(ctx, route);
  } catch (...) {
    // A plug-in's check must not take the job (or the server) down with it.
    return Error(kAvailabilityCheckFailed);
  }
}

}  // namespace

std::chrono::seconds AvailabilityJobDeadline(size_t routes) {
  // Integer division rounds the routes up to rounds of four, and one spare round is added: 5
  // routes give (5 + 3) / 4 = 2, plus 1, times 3 s = 9 s. Zero routes give 3 s. The 4 and 3 match
  // kAvailabilityChecksPerJob and kAvailabilityCheckTimeout, so they have to change together.
  return std::chrono::seconds(((static_cast<int64_t>(routes) + 3) / 4 + 1) * 3);
}

// Job threads use this object's mutexes and entries, so they must end before any member is
// destroyed.
AvailabilityCache::~AvailabilityCache() { JoinJobs(); }

// Takes no lock, so it must not overlap a read or a running job.
void AvailabilityCache::Bind(BeginAvailabilityCall begin, Context runtime_ctx) {
  begin_ = std::move(begin);
  runtime_ctx_ = std::move(runtime_ctx);
}

// Without a revision function the revision stays 0, and credentials then never reset an entry.
// Callers here invoke it before taking mu_, so the supplied function does not run under the lock.
uint64_t AvailabilityCache::RevisionOf(const CredentialRevisionFunc& revision) {
  return revision ? revision() : 0;
}

CachedRouteAvailability AvailabilityCache::Read(const std::vector<ModelRoute>& routes,
                                                const CredentialRevisionFunc& credential_revision,
                                                const AvailabilityCheckFunc& check) {
  return ReadRoutes(routes, nullptr, credential_revision, check);
}

CachedRouteAvailability AvailabilityCache::Read(const SharedCatalog& catalog,
                                                const CredentialRevisionFunc& credential_revision,
                                                const AvailabilityCheckFunc& check) {
  // An empty list matches no provider, so this read also drops or cancels every entry.
  if (!catalog) return ReadRoutes({}, nullptr, credential_revision, check);
  return ReadRoutes(catalog->routes, catalog, credential_revision, check);
}

CachedRouteAvailability AvailabilityCache::ReadRoutes(
    const std::vector<ModelRoute>& routes, const SharedCatalog& source,
    const CredentialRevisionFunc& credential_revision, const AvailabilityCheckFunc& check) {
  CachedRouteAvailability out;
  // Returns before the entries are touched, so a read without a check forgets nothing.
  if (!check) return out;
  const uint64_t revision = RevisionOf(credential_revision);
  const std::vector<ProviderRoutes> groups = GroupByProvider(routes);

  // Threads start only after mu_ is released: if one cannot be started, Abandon locks mu_ itself
  // and would deadlock.
  std::vector<std::shared_ptr<Job>> started;
  {
    std::lock_guard lock(mu_);
    const Scope scope{.epoch = epoch_, .credential_revision = revision};
    // Providers the caller no longer asks about: a running job is cancelled and its entry
    // goes on a later read, once the job has ended.
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool asked = std::any_of(groups.begin(), groups.end(), [&](const ProviderRoutes& g) {
        return g.provider == it->first;
      });
      if (asked) {
        ++it;
        continue;
      }
      // Clearing source along with routes matters: if the provider returns with the same catalog
      // object, the emptied entry must not pass as unchanged.
      Entry& entry = *it->second;
      entry.routes.clear();
      entry.source.reset();
      entry.values.clear();
      if (entry.job) {
        entry.job->cancel();
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }

    const Clock::time_point now = time_.Now();
    for (const ProviderRoutes& group : groups) {
      std::shared_ptr<Entry>& slot = entries_[group.provider];
      if (!slot) slot = std::make_shared<Entry>();
      Entry& entry = *slot;
      // The same catalog object held by the entry cannot have changed; any other list is
      // compared in full.
      const bool same_source = source != nullptr && entry.source == source;
      if (!(entry.scope == scope) || (!same_source && !SameRoutes(entry.routes, group))) {
        entry.scope = scope;
        entry.routes.clear();
        entry.routes.reserve(group.size());
        for (size_t i = 0; i < group.size(); ++i) entry.routes.push_back(group[i]);
        entry.values.clear();
        entry.next = {};
        // The entry keeps the cancelled job until it ends, so no second job starts meanwhile.
        if (entry.job) entry.job->cancel();
      }
      // Also done when the routes compared equal, so the next read of this new catalog object can
      // skip the comparison.
      if (entry.source != source) entry.source = source;
      // begin_ runs with mu_ held, so it must not call back into this cache. When it yields
      // nothing the entry stays due and a later read tries again.
      if (!entry.job && now >= entry.next && begin_) {
        if (std::optional<AvailabilityCall> call = begin_()) {
          auto [job_ctx, cancel] =
              WithTimeout(call->ctx, AvailabilityJobDeadline(entry.routes.size()));
          // Job and entry hold each other through shared pointers. Finish or Abandon breaks that
          // cycle by resetting the entry's job.
          auto job = std::make_shared<Job>(Job{.provider = group.provider,
                                               .entry = slot,
                                               .scope = scope,
                                               .routes = entry.routes,
                                               .ctx = job_ctx,
                                               .cancel = cancel,
                                               .done = std::move(call->release),
                                               .credential_revision = credential_revision,
                                               .check = check});
          entry.job = job;
          started.push_back(std::move(job));
        }
      }
      // With several groups the answers merge by route id, so if two providers share an id the
      // later group wins.
      if (groups.size() == 1) {
        out.routes = entry.values;  // a whole-tree copy, cheaper than inserting each answer
      } else {
        for (const auto& [route_id, value] : entry.values) {
          out.routes.insert_or_assign(route_id, value);
        }
      }
      // A cancelled job can still occupy the entry, but its results will be dropped. A read just
      // after Invalidate may therefore return no routes with pending false.
      if (entry.job && !entry.job->ctx.Done()) out.pending = true;
    }
  }
  StartThreads(std::move(started));

  // The answer must not mix two credential states.
  if (RevisionOf(credential_revision) != revision) return {.routes = {}, .pending = true};
  return out;
}

void AvailabilityCache::StartThreads(std::vector<std::shared_ptr<Job>> jobs) {
  if (jobs.empty()) return;
  std::lock_guard lock(threads_mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    // The flag is set after Run returns, so this join waits for no check.
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::shared_ptr<Job>& job : jobs) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back(JobThread{.thread = std::thread([this, job, finished] {
                                     Run(job);
                                     finished->store(true);
                                   }),
                                   .finished = finished});
    } catch (const std::system_error&) {
      // Without a thread the job never runs: it must not keep its entry or runtime call.
      Abandon(job);
    }
  }
}

// Call without mu_ held. The entry's next time is left as it was, already due, so a later read can
// try again.
void AvailabilityCache::Abandon(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mu_);
    if (job->entry->job == job) job->entry->job.reset();
  }
  job->cancel();
  if (job->done) job->done();
}

void AvailabilityCache::JoinJobs() {
  std::list<JobThread> threads;
  {
    std::lock_guard lock(threads_mu_);
    // Swapping the list out lets the joins run without threads_mu_, so a slow check does not block
    // a read that is starting threads.
    threads.swap(threads_);
  }
  for (JobThread& job : threads) job.thread.join();
}

void AvailabilityCache::Run(const std::shared_ptr<Job>& job) {
  // Returns only after every helper is joined, so no Publish of this job can follow its Finish.
  CheckRoutes(*job);
  Finish(job);
}

void AvailabilityCache::CheckRoutes(const Job& job) {
  const size_t count = job.routes.size();
  // Shared ticket counter: fetch_add hands each index to exactly one worker. The workers capture
  // locals by reference, which holds because the helpers are joined before this function returns.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Once the job is cancelled or past its deadline, the remaining routes are left without a
      // new result.
      if (job.ctx.Done()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      const ModelRoute& route = job.routes[i];
      auto [check_ctx, cancel] = WithTimeout(job.ctx, kAvailabilityCheckTimeout);
      Error err = CheckOnce(job.check, check_ctx, route);
      RouteAvailability value;
      if (!err && !check_ctx.Done()) {
        value.configured = true;
      } else {
        // A check that succeeded too late reports why its time ran out.
        value.reason = err ? err.Message() : check_ctx.Err().Message();
      }
      // Must stay after the Done and Err reads above, since cancelling ends check_ctx and would
      // make a success look late.
      cancel();
      Publish(job, route.id, std::move(value));
    }
  };
  // This thread is one of the workers: 9 routes give 4 workers, so 3 helpers, while a single route
  // needs no helper.
  const size_t workers = std::min<size_t>(count, kAvailabilityChecksPerJob);
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer checks at once, but every route is still checked
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

bool AvailabilityCache::JobCurrent(const Job& job, uint64_t credential_revision) const {
  auto it = entries_.find(job.provider);
  if (it == entries_.end() || it->second != job.entry || it->second->job.get() != &job) {
    return false;
  }
  const Entry& entry = *it->second;
  // The job is compared with epoch_ as well as with the entry because Invalidate raises only
  // epoch_. With job and entry both at 0 and epoch_ at 1, only the first comparison rejects the
  // job.
  return job.scope.epoch == epoch_ && job.scope.epoch == entry.scope.epoch &&
         job.scope.credential_revision == entry.scope.credential_revision &&
         job.scope.credential_revision == credential_revision;
}

void AvailabilityCache::Publish(const Job& job, const std::string& route_id,
                                RouteAvailability value) {
  const uint64_t revision = RevisionOf(job.credential_revision);
  std::lock_guard lock(mu_);
  if (!JobCurrent(job, revision) || runtime_ctx_.Done() || job.ctx.Done()) return;
  // Results become visible one by one, so a read during the job can return some routes with
  // pending still true.
  job.entry->values.insert_or_assign(route_id, std::move(value));
}

void AvailabilityCache::Finish(const std::shared_ptr<Job>& job) {
  const uint64_t revision = RevisionOf(job->credential_revision);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(job->provider);
    if (it != entries_.end() && it->second == job->entry && it->second->job == job) {
      Entry& entry = *it->second;
      // Evaluated before the reset below, because JobCurrent needs the entry to still name this
      // job. The routes comparison catches an entry emptied when its provider was no longer asked
      // about, whose scope is unchanged.
      const bool clean =
          JobCurrent(*job, revision) && !runtime_ctx_.Done() && entry.routes == job->routes;
      entry.job.reset();
      // Otherwise next is kept, so an entry that was reset or invalidated is due at the next read.
      if (clean) entry.next = time_.Now() + kAvailabilityFreshFor;
    }
  }
  // Runs after the entry is freed and outside mu_, so whoever sees the call released can already
  // get a new job from a read.
  job->cancel();
  if (job->done) job->done();
}

void AvailabilityCache::Invalidate() {
  std::lock_guard lock(mu_);
  // The new epoch makes the next read reset each entry, and keeps a cancelled job from finishing
  // as clean and giving an emptied entry its 30 s rest.
  ++epoch_;
  for (auto& [provider, entry] : entries_) {
    entry->values.clear();
    entry->next = {};
    if (entry->job) entry->job->cancel();
  }
}

// The epoch stays the same, so values survive and a running job may still publish.
void AvailabilityCache::MakeDue() {
  std::lock_guard lock(mu_);
  for (auto& [provider, entry] : entries_) entry->next = {};
}

}  // namespace pluvo::service::generationplugins
