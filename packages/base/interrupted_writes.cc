/*
 * Finds what temp-then-rename writers left behind and deletes it through a ConfinedRoot.
 * RemoveInterruptedWritesIn opens the root and hands over to RemoveInterruptedWritesBelow, which
 * goes down depth levels and passes each listing found there to RemoveInterruptedWrites, where
 * entries are tested and removed. An entry that cannot be handled does not stop the sweep.
 * MatchDirectories is a separate walk whose results are paths relative to the root, so they can
 * serve as dir in the other calls.
 */
#include "packages/base/interrupted_writes.h"

#include <sys/stat.h>

#include <string>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/sys_error.h"

namespace pluvo {
namespace {

// Dynamic initialisation runs while the executable is loaded, before main.
const Time kProcessStart = Time::Now();

// The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
Time ModifiedAt(const struct stat& st) {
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
    // Listed type and name are tested first, so Stat is spent on likely leftovers alone.
    if (entry.type != type || !rule(entry.name)) continue;
    const std::string name = filepath::Join(dir, entry.name);
    // Stat refuses a link, so a link that replaced the entry since the listing stays.
    Result<struct stat> st = root.Stat(name);
    if (!st.ok()) {
      // An entry may vanish between listing and Stat, for instance when its writer completes the
      // rename; that is no fault and is not logged.
      if (!IsNotExist(st.error())) {
        Log().Warn("interrupted write could not be examined",
                   {{"path", filepath::Join(root.Name(), name)}, {"error", st.error()}});
      }
      continue;
    }
    // The type is tested again on the fresh Stat, because the name may have passed to something
    // else since the listing.
    const bool right_type =
        type == FileType::kDirectory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
    if (!right_type || !ModifiedAt(*st).Before(cutoff)) continue;
    Error err = type == FileType::kDirectory ? root.RemoveAll(name) : root.Remove(name);
    // An entry that is gone by now passes this test as a success and still adds to the count.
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
                                 const TempNameRule& rule, TempEntryKind kind, int depth) {
  Result<std::vector<DirEntry>> entries = root.ReadDir(dir);
  if (!entries.ok()) {
    if (!IsNotExist(entries.error())) {
      Log().Warn("directory could not be searched for interrupted writes",
                 {{"path", filepath::Join(root.Name(), dir)}, {"error", entries.error()}});
    }
    return 0;
  }
  // Depth counts down to 0, the one value at which entries are swept, so it must not start
  // negative. Matching names met at higher levels are left alone.
  if (depth == 0) return RemoveInterruptedWrites(root, dir, *entries, cutoff, rule, kind);
  int removed = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kDirectory) continue;
    removed += RemoveInterruptedWritesBelow(root, filepath::Join(dir, entry.name), cutoff, rule,
                                            kind, depth - 1);
  }
  return removed;
}

namespace {

// Extends at by one segment per call and stores it once the segments run out, so a branch that
// ends early adds nothing. For {"d", "*", "y"} the walk goes from "." to d, then to each directory
// in d, and keeps those that hold a directory y.
void Match(const ConfinedRoot& root, const std::string& at,
           const std::vector<std::string_view>& path, size_t next, std::vector<std::string>* out) {
  if (next == path.size()) {
    out->push_back(at);
    return;
  }
  if (path[next] != "*") {
    const std::string name = filepath::Join(at, path[next]);
    // Stat refuses a link.
    if (Result<struct stat> st = root.Stat(name); st.ok() && S_ISDIR(st->st_mode)) {
      Match(root, name, path, next + 1, out);
    }
    return;
  }
  Result<std::vector<DirEntry>> entries = root.ReadDir(at);
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    if (entry.type == FileType::kDirectory) {
      Match(root, filepath::Join(at, entry.name), path, next + 1, out);
    }
  }
}

}  // namespace

// An empty path gives the root itself, as ".".
std::vector<std::string> MatchDirectories(const ConfinedRoot& root,
                                          const std::vector<std::string_view>& path) {
  std::vector<std::string> out;
  Match(root, ".", path, 0, &out);
  return out;
}

int RemoveInterruptedWritesIn(std::string_view path, Time cutoff, const TempNameRule& rule,
                              TempEntryKind kind, int depth) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(path);
  if (!root.ok()) {
    if (!IsNotExist(root.error())) {
      Log().Warn("directory could not be searched for interrupted writes",
                 {{"path", path}, {"error", root.error()}});
    }
    return 0;
  }
  return RemoveInterruptedWritesBelow(*root, ".", cutoff, rule, kind, depth);
}

}  // namespace pluvo
