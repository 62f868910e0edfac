// Service: how much disk the workspace takes, by category, and the cleanup of the
// cleanable categories (diagnostics logs, image thumbnails, media posters).
//
// The inventory is a cached snapshot: Inspect answers it at once and only schedules a
// scan, which the maintenance loop (Run) performs; no request walks the disk. Cleanup
// works in two steps: Preview plans the deletion of managed files and returns a plan
// valid for 10 minutes, Clean executes a plan once, checking every file again just
// before deleting it. Run also keeps the two caches within the cache budget every 15
// minutes, least recently used entries first.
//
//   auto storage = std::make_shared<Service>(Options{.workspace_root = root});
//   app.RunBackground([storage](const Context& ctx) { storage->Run(ctx); });
//   PLUVO_ASSIGN_OR_RETURN(Inventory inv, storage->Inspect(ctx));          // pending at first
//   PLUVO_ASSIGN_OR_RETURN(storage::Preview plan, storage->Preview(ctx, {"image-thumbnails"}));
//   PLUVO_ASSIGN_OR_RETURN(CleanupResult done, storage->Clean(ctx, plan.id));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/storage/records.h"
#include "services/server/internal/service/storage/walk.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::storage {

inline constexpr auto kInventoryScanTimeout = std::chrono::seconds(10);
inline constexpr auto kInventoryMaxAge = std::chrono::seconds(60);
inline constexpr auto kPreviewTimeout = std::chrono::seconds(10);
inline constexpr auto kPreviewValidity = std::chrono::minutes(10);
inline constexpr size_t kMaxOutstandingPreviews = 8;
inline constexpr auto kMaintenanceInterval = std::chrono::minutes(15);
inline constexpr auto kBudgetPassTimeout = std::chrono::seconds(30);

class Service {
 public:
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The snapshot; schedules a scan before the first one completed or once it is 60
  // seconds old, and with refresh whenever none is requested or running. Fails only with
  // ctx's error or, after the maintenance loop ended, the cancellation error.
  [[nodiscard]] Result<Inventory> Inspect(const Context& ctx, bool refresh);
  [[nodiscard]] Result<Inventory> Inspect(const Context& ctx) { return Inspect(ctx, false); }
  [[nodiscard]] Result<Inventory> Refresh(const Context& ctx) { return Inspect(ctx, true); }

  // Plans the deletion of the managed files of the given cleanable categories. With a
  // budget above 0 it plans only the least recently used files whose removal brings the
  // categories' total within the budget.
  [[nodiscard]] Result<storage::Preview> Preview(const Context& ctx,
                                                 const std::vector<std::string>& categories,
                                                 int64_t budget);
  [[nodiscard]] Result<storage::Preview> Preview(const Context& ctx,
                                                 const std::vector<std::string>& categories) {
    return Preview(ctx, categories, 0);
  }
  // Executes a plan once; ErrCleanupPreviewExpired for an unknown, used or expired one.
  // Files that changed, vanished or are in use are skipped with their reason.
  [[nodiscard]] Result<CleanupResult> Clean(const Context& ctx, std::string_view plan_id);
  // Preview of both caches with the cache budget, cleaned at once.
  [[nodiscard]] Result<CleanupResult> EnforceCacheBudget(const Context& ctx);

  // The maintenance loop: inventory scans when asked, the budget pass every 15 minutes;
  // returns when ctx ends, after which the inventory scans no more.
  void Run(const Context& ctx);

  // Steps of the loop, for callers that drive it themselves (tests).
  void ScanInventory(const Context& ctx);
  void InvalidateInventory();
  void CloseInventory();

  int64_t CacheMaxBytes() const { return options_.cache_max_bytes; }

 private:
  struct Candidate {
    std::string category;
    std::string root;  // the configured category root
    std::string rel;
    FileInfo info;
    Time last_use;
  };
  struct CleanupPlan {
    storage::Preview preview;
    Time expires_at;
    std::vector<Candidate> candidates;
  };
  struct ResolvedSource {
    Source source;
    std::vector<std::string> roots;  // canonical, each counted by one category only
    bool partial = false;
  };
  struct InventoryCache {
    std::mutex mu;
    std::condition_variable_any wake_cv;
    bool wake = false;  // a scan waits for the maintenance loop
    std::optional<std::vector<Source>> sources;
    Inventory snapshot;
    Time completed_at;
    uint64_t generation = 0;
    bool requested = false;
    bool running = false;
    bool closed = false;
    std::optional<CancelFunc> cancel;
  };

  Time Now() const { return options_.now ? options_.now() : Time::Now(); }
  std::vector<Source> Sources() const;
  void ScheduleLocked(bool force);
  std::vector<ResolvedSource> ResolveInventorySources(const Context& ctx,
                                                      const std::vector<Source>& sources) const;
  Category ScanInventoryCategory(const Context& ctx, const std::vector<ResolvedSource>& all,
                                 size_t index) const;

  Options options_;
  workspacepaths::WorkspacePaths paths_;

  std::mutex mu_;  // guards plans_
  std::map<std::string, CleanupPlan> plans_;

  InventoryCache cache_;
};

}  // namespace pluvo::service::storage
