#include "services/server/internal/platform/fsutil/interrupted_writes.h"

#include <sys/stat.h>

#include <string>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"

namespace pluvo::platform::fsutil {
namespace {

// Dynamic initialisation runs while the executable is loaded, before main.
const Time kProcessStart = Time::Now();

bool IsLowerHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

Time ModifiedAt(const struct stat& st) {
  return Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec);
}

}  // namespace

Time ProcessStartTime() { return kProcessStart; }

bool IsHexTempName(std::string_view name, std::string_view prefix, size_t hex_digits,
                   std::string_view suffix) {
  if (name.size() != prefix.size() + hex_digits + suffix.size()) return false;
  if (!strings::HasPrefix(name, prefix) || !strings::HasSuffix(name, suffix)) return false;
  for (char c : name.substr(prefix.size(), hex_digits)) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

bool IsMkstempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr size_t kDrawn = 6;
  if (name.size() != prefix.size() + kDrawn + suffix.size()) return false;
  if (!strings::HasPrefix(name, prefix) || !strings::HasSuffix(name, suffix)) return false;
  for (char c : name.substr(prefix.size(), kDrawn)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

int RemoveInterruptedWrites(const ConfinedRoot& root, std::string_view dir,
                            const std::vector<DirEntry>& entries, Time cutoff,
                            const TempNameRule& rule, TempEntryKind kind) {
  const FileType type =
      kind == TempEntryKind::kDirectories ? FileType::kDirectory : FileType::kRegular;
  int removed = 0;
  for (const DirEntry& entry : entries) {
    if (entry.type != type || !rule(entry.name)) continue;
    const std::string name = filepath::Join(dir, entry.name);
    // Stat refuses a link, so a link that replaced the entry since the listing stays.
    Result<struct stat> st = root.Stat(name);
    if (!st.ok()) {
      if (!IsNotExist(st.error())) {
        Log().Warn("interrupted write could not be examined",
                   {{"path", filepath::Join(root.Name(), name)}, {"error", st.error()}});
      }
      continue;
    }
    const bool right_type =
        type == FileType::kDirectory ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
    if (!right_type || !ModifiedAt(*st).Before(cutoff)) continue;
    Error err = type == FileType::kDirectory ? root.RemoveAll(name) : root.Remove(name);
    if (err && !IsNotExist(err)) {
      Log().Warn("interrupted write could not be removed",
                 {{"path", filepath::Join(root.Name(), name)}, {"error", err}});
      continue;
    }
    ++removed;
  }
  return removed;
}

int RemoveInterruptedWritesIn(std::string_view path, Time cutoff, const TempNameRule& rule,
                              TempEntryKind kind) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(path);
  Result<std::vector<DirEntry>> entries =
      root.ok() ? root->ReadDir(".") : Result<std::vector<DirEntry>>(root.error());
  if (!entries.ok()) {
    if (!IsNotExist(entries.error())) {
      Log().Warn("directory could not be searched for interrupted writes",
                 {{"path", path}, {"error", entries.error()}});
    }
    return 0;
  }
  return RemoveInterruptedWrites(*root, ".", *entries, cutoff, rule, kind);
}

}  // namespace pluvo::platform::fsutil
