// The records of the storage service: its options, the inventory answered to the settings
// page, cleanup previews and their results, and the errors callers test by identity.
//
//   Inventory inv = service.Inspect(ctx).value();
//   for (const Category& c : inv.categories) Show(c.id, c.bytes, c.pending);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::service::storage {

// The cache budget when none is configured: 2 GiB.
inline constexpr int64_t kDefaultCacheMaxBytes = int64_t{2} << 30;

// Category ids, in inventory order.
inline constexpr char kCategoryWorkspace[] = "workspace";
inline constexpr char kCategoryDatabase[] = "database";
inline constexpr char kCategoryBrowser[] = "browser";
inline constexpr char kCategoryDiagnostics[] = "diagnostics";
inline constexpr char kCategoryImageThumbnails[] = "image-thumbnails";
inline constexpr char kCategoryMediaPosters[] = "media-posters";
inline constexpr char kCategoryRuntime[] = "runtime";
inline constexpr char kCategoryProjects[] = "projects";
inline constexpr char kCategoryApplicationUpdates[] = "application-updates";

// Clean of a plan that is unknown, already used or past its expiry.
inline const Error ErrCleanupPreviewExpired =
    Sentinel("cleanup preview expired or does not belong to this workspace", ErrorKind::kConflict);

struct Options {
  std::string workspace_root;
  // The local runtime directory, asked anew on every inventory; may be absent.
  std::function<std::string()> runtime_root;
  // The folders of every registered project of any status; may be absent.
  std::function<Result<std::vector<std::string>>()> project_roots;
  std::string shell_updates_root;  // may be empty
  int64_t cache_max_bytes = 0;     // 0 or less: kDefaultCacheMaxBytes
  // The wall clock; tests move it. Absent: Time::Now.
  std::function<Time()> now;
};

// One category as configured.
struct Source {
  bool partial = false;
  std::string id;
  std::vector<std::string> roots;
  bool cleanable = false;
};

// Times below are RFC 3339 in the server's local time with its offset; empty when absent.
struct Category {
  std::string id;
  std::vector<std::string> paths;
  int64_t bytes = 0;
  int64_t reclaimable_bytes = 0;
  int64_t files = 0;
  bool cleanable = false;
  bool partial = false;
  bool pending = false;
  bool scanning = false;
  std::string scanned_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Category::id), json::Field("paths", &Category::paths),
      json::Field("bytes", &Category::bytes),
      json::Field("reclaimableBytes", &Category::reclaimable_bytes),
      json::Field("files", &Category::files), json::Field("cleanable", &Category::cleanable),
      json::Field("partial", &Category::partial), json::Field("pending", &Category::pending),
      json::Field("scanning", &Category::scanning),
      json::Field("scannedAt", &Category::scanned_at, json::kOmitEmpty));
};

struct Inventory {
  std::string workspace_root;
  std::string scope;
  std::string scanned_at;
  bool refreshing = false;
  int64_t cache_max_bytes = 0;
  std::vector<Category> categories;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("workspaceRoot", &Inventory::workspace_root),
                      json::Field("scope", &Inventory::scope),
                      json::Field("scannedAt", &Inventory::scanned_at, json::kOmitEmpty),
                      json::Field("refreshing", &Inventory::refreshing),
                      json::Field("cacheMaxBytes", &Inventory::cache_max_bytes),
                      json::Field("categories", &Inventory::categories));
};

// A cleanup plan as the client sees it.
struct Preview {
  std::string id;
  std::string expires_at;
  int64_t bytes = 0;
  int64_t files = 0;
  std::vector<std::string> categories;
  bool partial = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Preview::id), json::Field("expiresAt", &Preview::expires_at),
      json::Field("bytes", &Preview::bytes), json::Field("files", &Preview::files),
      json::Field("categories", &Preview::categories), json::Field("partial", &Preview::partial));
};

struct CleanupResult {
  int64_t removed_bytes = 0;
  int64_t removed_files = 0;
  int64_t skipped_files = 0;
  std::vector<std::string> reasons;  // distinct, sorted

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("removedBytes", &CleanupResult::removed_bytes),
                      json::Field("removedFiles", &CleanupResult::removed_files),
                      json::Field("skippedFiles", &CleanupResult::skipped_files),
                      json::Field("reasons", &CleanupResult::reasons));
};

}  // namespace pluvo::service::storage
