// The inventory cache: a snapshot answered at once, and the scans that refresh it on the
// maintenance loop's thread. A generation counter, raised on every scheduled scan, lets a
// running scan notice between categories that its results are no longer wanted.
#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/service/storage/local_time.h"
#include "services/server/internal/service/storage/managed_file.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::service::storage {
namespace {

// Roots are compared position by position, so the same roots in another order count as a change
// and lead to a forced rescan.
bool SameSources(const std::vector<Source>& a, const std::vector<Source>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].cleanable != b[i].cleanable || a[i].partial != b[i].partial ||
        a[i].roots != b[i].roots) {
      return false;
    }
  }
  return true;
}

// other lies strictly inside root; both are canonical.
bool IsWithin(const std::string& root, const std::string& other) {
  // The length test rejects root itself, and the separator test rejects siblings that share a
  // prefix: for root "/w/a", "/w/a/x" passes, while "/w/ab" fails because its character at index 4
  // is 'b'. A root that ends in '/' has matched its separator already.
  if (other.size() <= root.size() || other.compare(0, root.size(), root) != 0) return false;
  return root.back() == '/' || other[root.size()] == '/';
}

}  // namespace

Result<Inventory> Service::Inspect(const Context& ctx, bool refresh) {
  if (ctx.Done()) return ctx.Err();
  std::vector<Source> sources = Sources();
  // Checked again because Sources() runs the configured callbacks, during which ctx may have
  // ended. They run before the lock is taken, so a slow callback does not hold up a scan that
  // wants to store its figures.
  if (ctx.Done()) return ctx.Err();

  std::lock_guard lock(cache_.mu);
  if (cache_.closed) return ErrCanceled();
  if (cache_.sources && SameSources(*cache_.sources, sources)) {
    // A scan that is already requested or running absorbs this request, even with refresh set,
    // because ScheduleLocked(false) then returns without effect.
    if (refresh || cache_.completed_at.IsZero() ||
        Now().Sub(cache_.completed_at) >= kInventoryMaxAge) {
      ScheduleLocked(false);
    }
    return cache_.snapshot;
  }

  Inventory next{.workspace_root = paths_.root,
                 .scope = paths_.StorageScope(),
                 .scanned_at = cache_.snapshot.scanned_at,
                 .cache_max_bytes = options_.cache_max_bytes};
  for (const Source& source : sources) {
    // Figures survive a configuration change only where id, cleanable and paths all still match;
    // partial is left out of the match and merged below, so it can be raised here but is lowered
    // only by a new scan. A category never scanned keeps its pending flag through the copy.
    auto kept = std::find_if(cache_.snapshot.categories.begin(), cache_.snapshot.categories.end(),
                             [&](const Category& old) {
                               return old.id == source.id && old.cleanable == source.cleanable &&
                                      old.paths == source.roots;
                             });
    if (kept != cache_.snapshot.categories.end()) {
      Category category = *kept;
      category.scanning = false;
      category.partial = category.partial || source.partial;
      next.categories.push_back(std::move(category));
      continue;
    }
    next.categories.push_back(Category{.id = source.id,
                                       .paths = source.roots,
                                       .cleanable = source.cleanable,
                                       .partial = source.partial,
                                       .pending = true});
  }
  // Snapshot and sources are replaced under one lock, because entry i of the one describes entry i
  // of the other and scans store results by index. The forced schedule then raises the generation,
  // so a scan still using the old indexes cannot write into the new list.
  cache_.snapshot = std::move(next);
  cache_.sources = std::move(sources);
  ScheduleLocked(true);
  return cache_.snapshot;
}

// The caller holds cache_.mu. Unforced calls merge into a pending or running scan; forced ones
// cancel the running scan and queue another.
void Service::ScheduleLocked(bool force) {
  if (cache_.closed) return;
  if (!force && (cache_.requested || cache_.running)) return;
  if (force && cache_.cancel) (*cache_.cancel)();
  // Cancellation alone is not enough: a category may finish just before it is noticed, and the
  // changed generation is what keeps that result out of the snapshot.
  ++cache_.generation;
  cache_.requested = true;
  cache_.snapshot.refreshing = true;
  for (Category& c : cache_.snapshot.categories) c.scanning = false;
  cache_.wake = true;
  cache_.wake_cv.notify_all();
}

void Service::InvalidateInventory() {
  std::lock_guard lock(cache_.mu);
  // Before the first Inspect there are no sources, and ScanInventory dereferences them, so nothing
  // may be requested yet.
  if (cache_.sources) ScheduleLocked(true);
}

// Closing is final: later schedules return at once, Inspect answers the cancellation error, and a
// request still queued is ignored by ScanInventory.
void Service::CloseInventory() {
  std::lock_guard lock(cache_.mu);
  cache_.closed = true;
  if (cache_.cancel) (*cache_.cancel)();
  cache_.snapshot.refreshing = false;
  for (Category& c : cache_.snapshot.categories) c.scanning = false;
}

// Holds the lock only to take the request and to publish, never while walking the disk, so Inspect
// can answer during a scan.
void Service::ScanInventory(const Context& ctx) {
  std::unique_lock lock(cache_.mu);
  if (!cache_.requested || cache_.closed || ctx.Done()) return;
  auto [scan_ctx, cancel] = WithCancel(ctx);
  cache_.cancel = cancel;
  cache_.requested = false;
  cache_.running = true;
  // Generation and sources are copied under the same lock, so a matching generation later proves
  // that the indexes still fit the snapshot.
  const uint64_t generation = cache_.generation;
  const std::vector<Source> sources = *cache_.sources;
  lock.unlock();

  const std::vector<ResolvedSource> resolved = ResolveInventorySources(scan_ctx, sources);
  std::vector<size_t> order;
  for (size_t i = 0; i < resolved.size(); ++i) order.push_back(i);
  // Cleanable categories are sized first, and the stable sort keeps the configured order
  // otherwise: the six fixed sources are visited as 3, 4, 5, 0, 1, 2. If resolving was cancelled,
  // the list is empty and the loop does nothing.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return resolved[a].source.cleanable && !resolved[b].source.cleanable;
  });
  for (size_t index : order) {
    if (scan_ctx.Done()) break;
    {
      std::lock_guard relock(cache_.mu);
      // This must come before the index is used, since a replaced snapshot may hold fewer or other
      // categories.
      if (cache_.generation != generation) break;
      cache_.snapshot.categories[index].scanning = true;
    }
    Category result = ScanInventoryCategory(scan_ctx, resolved, index);
    // Figures of a cancelled walk are dropped. A category that merely hits its own timeout leaves
    // scan_ctx alive, so its figures are still stored.
    if (scan_ctx.Done()) break;
    std::lock_guard relock(cache_.mu);
    if (cache_.generation == generation) {
      cache_.snapshot.scanned_at = result.scanned_at;
      // The fresh result has pending and scanning at their default of false, so storing it clears
      // both flags.
      cache_.snapshot.categories[index] = std::move(result);
    }
  }

  cancel();
  lock.lock();
  cache_.cancel.reset();
  cache_.running = false;
  // If the generation moved on, another scan is already requested, so refreshing stays true and
  // completed_at keeps its old value.
  if (cache_.generation == generation) {
    cache_.snapshot.refreshing = false;
    for (Category& c : cache_.snapshot.categories) c.scanning = false;
    if (!ctx.Done()) cache_.completed_at = Now();
  }
}

// Gives each canonical root to the first source that names it, so listing order decides who counts
// a shared directory. The result lines up with sources index by index, except that cancellation
// returns an empty list.
std::vector<Service::ResolvedSource> Service::ResolveInventorySources(
    const Context& ctx, const std::vector<Source>& sources) const {
  std::vector<ResolvedSource> out;
  std::set<std::string> taken;
  for (const Source& source : sources) {
    ResolvedSource r{.source = source, .partial = source.partial};
    for (const std::string& root : source.roots) {
      if (ctx.Done()) return {};
      Result<std::string> canonical = platform::fsutil::CanonicalPath(root);
      if (!canonical.ok()) {
        r.partial = true;
        continue;
      }
      if (!taken.insert(*canonical).second) continue;
      r.roots.push_back(std::move(canonical).value());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Category Service::ScanInventoryCategory(const Context& ctx, const std::vector<ResolvedSource>& all,
                                        size_t index) const {
  const ResolvedSource& mine = all[index];
  // One timeout covers all roots of the category together, not each root separately.
  auto [cctx, cancel] = WithTimeout(ctx, kInventoryScanTimeout);
  int64_t entries = 0;
  Category result{.id = mine.source.id,
                  .paths = mine.source.roots,
                  .cleanable = mine.source.cleanable,
                  .partial = mine.partial};
  for (const std::string& root : mine.roots) {
    std::unordered_set<std::string> skip;
    for (const ResolvedSource& other : all) {
      for (const std::string& r : other.roots) {
        // Every configured root nested below this one is left to its own walk, whichever category
        // it belongs to. With the workspace at "/w" and a project at "/w/projects/a", the
        // project's files count under projects and not under workspace as well.
        if (IsWithin(root, r)) skip.insert(r);
      }
    }
    const bool cleanable = mine.source.cleanable;
    const std::string& id = mine.source.id;
    WalkOutcome walked =
        Walk(cctx, root, entries, skip, [&](std::string_view rel, const FileInfo& info) {
          result.bytes += info.size;
          ++result.files;
          if (cleanable && ManagedFile(id, rel)) result.reclaimable_bytes += info.size;
        });
    // One incomplete root marks the whole category partial, while the sizes gathered so far are
    // kept.
    if (walked.partial || walked.err) result.partial = true;
  }
  cancel();
  result.scanned_at = FormatLocalRFC3339Nano(Now());
  return result;
}

}  // namespace pluvo::service::storage
