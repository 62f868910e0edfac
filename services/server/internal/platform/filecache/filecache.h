// Cache directories that many users read while a cleanup may prune them. A user borrows
// the directory (a shared lock on its ".use.lock"); a cleanup takes the same lock
// exclusively and so runs only while nobody borrows, and borrowers wait while it runs.
// Cached files carry a use marker ("<file>.used") whose time tells cleanup what was used
// recently.
//
//   PLUVO_ASSIGN_OR_RETURN(filecache::Release release, filecache::Borrow(ctx, cache_dir));
//   ... read or add files in cache_dir; filecache::Touch(file) for each one used ...
//   release();
//
//   auto lock = filecache::TryCleanup(cache_dir);   // ErrDirectoryInUse: skip this one
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/platform/filelock/filelock.h"

namespace pluvo::platform::filecache {

inline constexpr char kUseLockName[] = ".use.lock";
inline constexpr char kUseMarkerSuffix[] = ".used";

// Ends a borrow. Calling it more than once, from any thread, releases only once.
using Release = std::function<void()>;

// The pause between tries while a cleanup holds the directory.
inline constexpr std::chrono::milliseconds kBorrowRetry{10};

// Creates dir (and its parents, mode 0700) when missing and takes a shared use lock on
// it, trying again every kBorrowRetry (measured on time) while a cleanup holds it. Fails
// with the context's error when ctx ends first, or with any file-system failure at once.
[[nodiscard]] Result<Release> Borrow(const Context& ctx, const std::string& dir,
                                     const TimeSource& time = RealTime());

// The exclusive use lock of dir, for pruning it: ErrDirectoryInUse while anyone borrows
// it, the open error when dir does not exist.
[[nodiscard]] Result<filelock::Lock> TryCleanup(const std::string& dir);

// Marks a cached file as used now. The marker is rewritten at most about once an hour;
// every failure is ignored.
void Touch(const std::string& path);

}  // namespace pluvo::platform::filecache
