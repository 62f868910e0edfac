#include "services/server/internal/service/workspacestate/stray_write_files.h"

#include <sys/stat.h>

#include <string>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"

namespace pluvo::service::workspacestate {
namespace {

constexpr std::string_view kPrefix = ".quorvel-write-";
constexpr size_t kMkstempSuffixLength = 6;
constexpr size_t kHexSuffixLength = 16;

// Dynamic initialisation runs while the executable is loaded, before main.
const Time kProcessStart = Time::Now();

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsLowerHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

template <typename Pred>
bool All(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

Time ModifiedAt(const struct stat& st) {
  return Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec);
}

}  // namespace

bool IsStrayWriteFileName(std::string_view name) {
  if (!strings::HasPrefix(name, kPrefix)) return false;
  std::string_view suffix = name.substr(kPrefix.size());
  if (suffix.size() == kMkstempSuffixLength) return All(suffix, IsAlnum);
  if (suffix.size() == kHexSuffixLength) return All(suffix, IsLowerHex);
  return false;
}

Time ProcessStartTime() { return kProcessStart; }

int RemoveStrayWriteFiles(const ConfinedRoot& root, std::string_view dir,
                          const std::vector<DirEntry>& entries, Time cutoff) {
  int removed = 0;
  for (const DirEntry& entry : entries) {
    if (entry.type != FileType::kRegular || !IsStrayWriteFileName(entry.name)) continue;
    const std::string name = filepath::Join(dir, entry.name);
    // Stat refuses a link, so a link that replaced the file since the listing stays.
    Result<struct stat> st = root.Stat(name);
    if (!st.ok()) {
      if (!IsNotExist(st.error())) {
        Log().Warn("stray temporary file could not be examined",
                   {{"path", filepath::Join(root.Name(), name)}, {"error", st.error()}});
      }
      continue;
    }
    if (!S_ISREG(st->st_mode) || !ModifiedAt(*st).Before(cutoff)) continue;
    if (Error err = root.Remove(name); err && !IsNotExist(err)) {
      Log().Warn("stray temporary file could not be removed",
                 {{"path", filepath::Join(root.Name(), name)}, {"error", err}});
      continue;
    }
    ++removed;
  }
  return removed;
}

int RemoveStrayWriteFilesIn(std::string_view path, Time cutoff) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(path);
  Result<std::vector<DirEntry>> entries =
      root.ok() ? root->ReadDir(".") : Result<std::vector<DirEntry>>(root.error());
  if (!entries.ok()) {
    if (!IsNotExist(entries.error())) {
      Log().Warn("directory could not be searched for stray temporary files",
                 {{"path", path}, {"error", entries.error()}});
    }
    return 0;
  }
  return RemoveStrayWriteFiles(*root, ".", *entries, cutoff);
}

}  // namespace pluvo::service::workspacestate
