/*
 * Three nested entry points narrow a sweep for leftovers: the outermost opens a path as a confined
 * root, the next lists a directory below that root, and the innermost filters the listing and
 * deletes. The listing is only a first sieve, since type and modification time come from a fresh
 * stat just before each removal. Failures are logged or passed over and never returned, so a
 * result of 0 can mean that nothing matched or that nothing could be read.
 */
#include "services/server/internal/platform/fsutil/interrupted_writes.h"

#include <sys/stat.h>

#include <string>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/sys_error.h"

namespace pluvo::platform::fsutil {
namespace {

// Dynamic initialisation runs while the executable is loaded, before main.
const Time kProcessStart = Time::Now();

Time ModifiedAt(const struct stat& st) {
  // The cast comes before the product, so the multiplication is done in 64 bits whatever the width
  // of time_t. 2 s and 5 ns give 2000000005.
  return Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec);
}

}  // namespace

Time ProcessStartTime() { return kProcessStart; }

int RemoveInterruptedWrites(const ConfinedRoot& root, std::string_view dir,
                            const std::vector<DirEntry>& entries, Time cutoff,
                            const TempNameRule& rule, TempEntryKind kind) {
  const FileType type =
      kind == TempEntryKind::kDirectories ? FileType::kDirectory : FileType::kRegular;
  int removed = 0;
  for (const DirEntry& entry : entries) {
    // Type and name are tested from the listing alone, so only plausible entries cost a stat.
    if (entry.type != type || !rule(entry.name)) continue;
    const std::string name = filepath::Join(dir, entry.name);
    // Stat refuses a link, so a link that replaced the entry since the listing stays.
    Result<struct stat> st = root.Stat(name);
    if (!st.ok()) {
      // An entry renamed or deleted since the listing is no failure and gets no warning.
      if (!IsNotExist(st.error())) {
        Log().Warn("interrupted write could not be examined",
                   {{"path", filepath::Join(root.Name(), name)}, {"error", st.error()}});
      }
      continue;
    }
    const bool right_type =
        type == FileType::kDirectory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
    // The type is tested again because the name may have been reused for something else since the
    // listing.
    if (!right_type || !ModifiedAt(*st).Before(cutoff)) continue;
    Error err = type == FileType::kDirectory ? root.RemoveAll(name) : root.Remove(name);
    // An entry that vanished after the stat still reaches the count below: it is gone either way.
    if (err && !IsNotExist(err)) {
      Log().Warn("interrupted write could not be removed",
                 {{"path", filepath::Join(root.Name(), name)}, {"error", err}});
      continue;
    }
    ++removed;
  }
  return removed;
}

int RemoveInterruptedWritesBelow(const ConfinedRoot& root, std::string_view dir, Time cutoff,
                                 const TempNameRule& rule, TempEntryKind kind) {
  Result<std::vector<DirEntry>> entries = root.ReadDir(dir);
  if (!entries.ok()) {
    if (!IsNotExist(entries.error())) {
      Log().Warn("directory could not be searched for interrupted writes",
                 {{"path", filepath::Join(root.Name(), dir)}, {"error", entries.error()}});
    }
    return 0;
  }
  return RemoveInterruptedWrites(root, dir, *entries, cutoff, rule, kind);
}

int RemoveInterruptedWritesIn(std::string_view path, Time cutoff, const TempNameRule& rule,
                              TempEntryKind kind) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(path);
  if (!root.ok()) {
    if (!IsNotExist(root.error())) {
      Log().Warn("directory could not be searched for interrupted writes",
                 {{"path", path}, {"error", root.error()}});
    }
    return 0;
  }
  return RemoveInterruptedWritesBelow(*root, ".", cutoff, rule, kind);
}

}  // namespace pluvo::platform::fsutil
