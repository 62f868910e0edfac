// The bounded directory walk that both the inventory and the cleanup planning use. It
// reads below one root through directory descriptors, one plain entry name at a time and
// never through a symbolic link, so nothing it opens or stats lies outside the root, and
// it stops at 100,000 entries (one counter shared by a whole category or plan), at depth
// 64 and when its context ends; then the walk is partial, not failed.
//
//   int64_t entries = 0;
//   WalkOutcome out = Walk(ctx, root, entries, {}, [&](std::string_view rel, const FileInfo& f) {
//     bytes += f.size;
//   });
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/time_text.h"

namespace pluvo::service::storage {

inline constexpr int64_t kMaxWalkEntries = 100000;
inline constexpr int kMaxWalkDepth = 64;
inline constexpr int kWalkBatch = 128;

// What the walk saw of a regular file.
struct FileInfo {
  int64_t size = 0;
  Time modified;
  dev_t device = 0;
  ino_t inode = 0;
};

struct WalkOutcome {
  bool partial = false;
  Error err;  // a directory read failure below the root, or the root's opening failure
};

// rel is "/"-separated below the root.
using WalkVisit = std::function<void(std::string_view rel, const FileInfo& info)>;

// Visits every regular file below root. A root that does not exist is an empty walk.
// Paths in skip (root joined with the relative path) are passed over with all they hold.
[[nodiscard]] WalkOutcome Walk(const Context& ctx, const std::string& root, int64_t& entries,
                               const std::unordered_set<std::string>& skip, const WalkVisit& visit);

Time ModifiedTime(const struct stat& st);

}  // namespace pluvo::service::storage
