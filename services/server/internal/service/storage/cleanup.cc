// Cleanup plans and their execution. A plan names files as they were when planned (size,
// modification time, device and inode); execution deletes a file only while it is still
// that file, through a confined handle of its category root, and under the lock that
// keeps the file's users out (a cache's use lock, a log instance's activity lock).
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/filecache/filecache.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/logging/diagnostics.h"
#include "services/server/internal/service/storage/local_time.h"
#include "services/server/internal/service/storage/managed_file.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::service::storage {
namespace {

// These strings reach the caller through CleanupResult::reasons and are compared literally by the
// tests, so changing one changes the result callers see.
constexpr char kReasonCancelled[] = "cancelled";
constexpr char kReasonDirectoryChanged[] = "directory-changed";
constexpr char kReasonInUse[] = "in-use-or-unavailable";
constexpr char kReasonUnavailable[] = "unavailable";
constexpr char kReasonChanged[] = "changed-or-missing";
constexpr char kReasonRemoveFailed[] = "remove-failed";

// The use marker that tells when a cache entry was last used: a palette file shares its
// thumbnail's marker, and a marker is its own.
std::string MarkerOf(std::string_view rel) {
  // For example "a.jpg", "a.jpg.palette.json" and "a.jpg.used" all give "a.jpg.used". TrimSuffix
  // leaves a name without the suffix as it is, so the two trims can run one after the other.
  std::string_view base = strings::TrimSuffix(rel, ".palette.json");
  base = strings::TrimSuffix(base, ".used");
  return std::string(base) + ".used";
}

// The locks one cleanup takes, each tried once: a success is kept to the end, a failure
// skips every later file under the same lock.
class CleanupLocks {
 public:
  bool Take(const std::string& category, const std::string& root, const std::string& rel) {
    const bool diagnostic = category == kCategoryDiagnostics;
    // A cache has one lock for its whole root, while diagnostics have one for each instance:
    // "instance-x/server.log" gives the key root + "/instance-x". A live instance therefore blocks
    // only its own logs.
    const std::string key = diagnostic ? root + "/" + rel.substr(0, rel.find('/')) : root;
    auto it = held_.find(key);
    // A remembered failure is an empty optional, so it answers false again without a second
    // attempt.
    if (it != held_.end()) return it->second.has_value();
    Result<platform::filelock::Lock> lock =
        diagnostic ? platform::logging::BorrowInactiveDiagnostic(root, rel)
                   : platform::filecache::TryCleanup(root);
    std::optional<platform::filelock::Lock> kept;
    if (lock.ok()) kept = std::move(lock).value();
    return held_.emplace(key, std::move(kept)).first->second.has_value();
  }

 private:
  // Lock key to the held lock, or to nullopt when the one attempt failed. The locks are released
  // when this object is destroyed, at the end of Clean.
  std::map<std::string, std::optional<platform::filelock::Lock>> held_;
};

}  // namespace

// Builds a plan and stores it under a random id for Clean; nothing is deleted here. With a budget
// of zero or less every managed file is planned, with a positive one only the least recently used
// files needed to get down to it.
Result<storage::Preview> Service::Preview(const Context& ctx,
                                          const std::vector<std::string>& categories,
                                          int64_t budget) {
  if (categories.empty()) return Error("select a cache or diagnostic category");
  const std::vector<Source> sources = Sources();
  std::set<std::string> wanted;
  // Every id is checked before any directory is read, so one unknown or uncleanable category
  // refuses the whole request. The set folds an id given twice into one.
  for (const std::string& id : categories) {
    auto found = std::find_if(sources.begin(), sources.end(),
                              [&](const Source& s) { return s.id == id && s.cleanable; });
    if (found == sources.end()) return Errorf("category cannot be cleaned: %s", id);
    wanted.insert(id);
  }

  auto [pctx, cancel] = WithTimeout(ctx, kPreviewTimeout);
  OnExit cancel_on_exit([cancel] { cancel(); });

  // Taken before the walk, so the time spent scanning counts against the plan's validity.
  const Time created = Now();
  CleanupPlan plan;
  plan.preview.id = platform::id::MustRandomID("cleanup");
  plan.expires_at = created.Add(kPreviewValidity);
  plan.preview.expires_at = FormatLocalRFC3339Nano(plan.expires_at);
  int64_t entries = 0;
  int64_t total = 0;
  std::vector<Candidate> candidates;

  for (const Source& source : sources) {
    if (wanted.count(source.id) == 0) continue;
    plan.preview.categories.push_back(source.id);
    for (const std::string& root : source.roots) {
      // A root that now resolves to another path, for instance through a symbolic link, is
      // refused: the plan would otherwise name files outside the category's own directory.
      PLUVO_ASSIGN_OR_RETURN(std::string canonical, platform::fsutil::CanonicalPath(root));
      if (canonical != filepath::Clean(root)) {
        return Error("storage directory was replaced; reopen the workspace");
      }
      struct Found {
        std::string rel;
        FileInfo info;
      };
      // Files are collected first and judged after the walk, because a marker may be visited later
      // than the file whose last use it tells.
      std::vector<Found> found;
      std::unordered_map<std::string, Time> markers;
      WalkOutcome walked =
          Walk(pctx, root, entries, {}, [&](std::string_view rel, const FileInfo& info) {
            found.push_back({std::string(rel), info});
            if (strings::HasSuffix(rel, ".used")) markers.emplace(rel, info.modified);
          });
      // A root that does not exist counts as empty. A walk cut short still yields a plan, flagged
      // as partial.
      if (walked.err && !IsNotExist(walked.err)) return walked.err;
      if (walked.partial) plan.preview.partial = true;
      for (Found& f : found) {
        // Unmanaged files count towards the total too, although they can never become candidates;
        // this sum must stay ahead of the filter below.
        total += f.info.size;
        if (!ManagedFile(source.id, f.rel)) continue;
        auto marker = markers.find(MarkerOf(f.rel));
        // Without a marker, the file's own modification time stands in for its last use.
        const Time last_use = marker != markers.end() ? marker->second : f.info.modified;
        candidates.push_back({.category = source.id,
                              .root = root,
                              .rel = std::move(f.rel),
                              .info = f.info,
                              .last_use = last_use});
      }
    }
  }

  // Oldest use first, over all chosen categories together. Files with an equal last use, such as a
  // thumbnail and its marker, keep the order of the walk.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });
  // With five 50-byte files and a budget of 100, the total goes 250, 200, 150, 100 and the loop
  // stops with three taken; a total equal to the budget is within it.
  if (budget > 0) {
    size_t taken = 0;
    while (taken < candidates.size() && total > budget) {
      total -= candidates[taken].info.size;
      ++taken;
    }
    candidates.resize(taken);
  }
  for (const Candidate& c : candidates) {
    plan.preview.bytes += c.info.size;
    ++plan.preview.files;
  }
  plan.candidates = std::move(candidates);

  // The mutex is taken only now, so a slow walk does not block other callers of Preview and Clean.
  std::lock_guard lock(mu_);
  const Time now = Now();
  // Expired plans go before the count, so they do not use up places under the limit.
  std::erase_if(plans_, [&](const auto& entry) { return entry.second.expires_at.Before(now); });
  if (plans_.size() >= kMaxOutstandingPreviews) {
    return Error("too many outstanding cleanup previews");
  }
  // Copied before the plan is moved into the map, since the plan must not be read after that.
  storage::Preview answer = plan.preview;
  plans_.emplace(answer.id, std::move(plan));
  return answer;
}

Result<CleanupResult> Service::Clean(const Context& ctx, std::string_view plan_id) {
  CleanupPlan plan;
  {
    std::lock_guard lock(mu_);
    auto it = plans_.find(std::string(plan_id));
    if (it == plans_.end()) return ErrCleanupPreviewExpired;
    // The plan leaves the map under the lock and before any deletion, so two calls with the same
    // id cannot both run it. An unknown, used or expired id gives the same error.
    plan = std::move(it->second);
    plans_.erase(it);
  }
  if (plan.expires_at.Before(Now())) return ErrCleanupPreviewExpired;

  CleanupResult result;
  std::set<std::string> reasons;
  CleanupLocks locks;
  auto skip = [&](const char* reason) {
    ++result.skipped_files;
    reasons.insert(reason);
  };
  for (const Candidate& c : plan.candidates) {
    // Goes on instead of leaving the loop, so that each remaining file is still counted as
    // skipped.
    if (ctx.Done()) {
      skip(kReasonCancelled);
      continue;
    }
    // Checked again for each file, as the root may be replaced after planning or while the cleanup
    // runs.
    Result<std::string> canonical = platform::fsutil::CanonicalPath(c.root);
    if (!canonical.ok() || *canonical != filepath::Clean(c.root)) {
      skip(kReasonDirectoryChanged);
      continue;
    }
    if (!locks.Take(c.category, c.root, c.rel)) {
      skip(kReasonInUse);
      continue;
    }
    Result<ConfinedRoot> root = ConfinedRoot::Open(c.root);
    if (!root.ok()) {
      skip(kReasonUnavailable);
      continue;
    }
    Result<struct stat> st = root->Stat(c.rel);
    // All of these must match the plan: a file replaced under the same name differs in inode, one
    // rewritten in place in size or modification time. The result is tested first, as the other
    // terms read it.
    if (!st.ok() || !S_ISREG(st->st_mode) || st->st_dev != c.info.device ||
        st->st_ino != c.info.inode || st->st_size != c.info.size ||
        ModifiedTime(*st) != c.info.modified) {
      skip(kReasonChanged);
      continue;
    }
    // Remove returns an error, so a true value means that the file was not removed.
    if (root->Remove(c.rel)) {
      skip(kReasonRemoveFailed);
      continue;
    }
    result.removed_bytes += st->st_size;
    ++result.removed_files;
  }
  // The set gives each reason once and in alphabetical order, however many files share it.
  result.reasons.assign(reasons.begin(), reasons.end());
  InvalidateInventory();
  return result;
}

// Both caches go into one plan, so they share a single limit and the older files go first
// whichever cache holds them. The plan takes a place among the outstanding ones, so the pass fails
// when that limit is reached.
Result<CleanupResult> Service::EnforceCacheBudget(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(
      storage::Preview plan,
      Preview(ctx, {kCategoryImageThumbnails, kCategoryMediaPosters}, options_.cache_max_bytes));
  return Clean(ctx, plan.id);
}

void Service::Run(const Context& ctx) {
  // The first budget pass comes one full interval after the start, not at once.
  auto next_pass = std::chrono::steady_clock::now() + kMaintenanceInterval;
  for (;;) {
    std::unique_lock lock(cache_.mu);
    // False means either that the time is up or that a stop was requested, which is why the
    // context is checked before a pass begins.
    const bool woken =
        cache_.wake_cv.wait_until(lock, ctx.StopToken(), next_pass, [&] { return cache_.wake; });
    if (ctx.Done()) break;
    if (woken) {
      // Cleared under the lock and before the scan, so a request arriving during the scan is kept
      // and leads to another one. The time of the next pass is left alone.
      cache_.wake = false;
      lock.unlock();
      ScanInventory(ctx);
      continue;
    }
    lock.unlock();
    next_pass = std::chrono::steady_clock::now() + kMaintenanceInterval;
    auto [pass_ctx, cancel] = WithTimeout(ctx, kBudgetPassTimeout);
    Result<CleanupResult> pass = EnforceCacheBudget(pass_ctx);
    cancel();
    // A pass that fails because the service is stopping is not worth a warning. After any other
    // failure the loop carries on and tries again at the next interval.
    if (!pass.ok() && !ctx.Done()) {
      Log().Warn("preview cache maintenance incomplete", {{"error", pass.error().Message()}});
    }
  }
  // Reached only through the break above, so no scan or pass of this loop is still running.
  CloseInventory();
}

}  // namespace pluvo::service::storage
